#include "companion/agentapi/registry.h"

#include <algorithm>
#include <functional>
#include <set>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "base/bytes.h"
#include "companion/agentapi/embedded.h"
#include "testkit/error_assert.h"

namespace agentapi {
namespace {

const Registry& builtIn() {
  static const Registry reg = [] {
    auto r = Load();
    if (!r) ADD_FAILURE() << r.error();
    return r.value_or(Registry{});
  }();
  return reg;
}

std::string readTestdata(const std::string& name) {
  std::ifstream in(std::string(QS_SOURCE_ROOT) + "/companion/agentapi/testdata/" + name,
                   std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string messageOf(const base::Error& err) { return err ? std::string(err.Message()) : ""; }

TEST(RegistryLoad, BuiltInDocumentHasTheCatalogContent) {
  auto a = Load();
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(a->Catalogs.size(), 28u);
  EXPECT_EQ(a->ProjectionModules.size(), 6u);
  EXPECT_EQ(a->ProjectionProfiles.size(), 3u);
  EXPECT_EQ(a->Operations.size(), 111u);
  EXPECT_EQ(a->OperationStatus.Incomplete.size(), 15u);
  EXPECT_TRUE(a->OperationStatus.Announced.empty());
  EXPECT_EQ(a->Definitions.size(), 94u);
  int fastStart = 0;
  for (const auto& op : a->Operations) fastStart += op.Bootstrap == 10;
  EXPECT_EQ(fastStart, 18);
  std::map<std::string, int> endpoints;
  for (const auto& c : a->Catalogs) ++endpoints[c.Endpoint];
  EXPECT_EQ(endpoints,
            (std::map<std::string, int>{{"common", 8}, {"mobile", 11}, {"companion", 9}}));

  for (const auto& op : a->Operations) {
    // One or two sentences: long enough to say what the call does, short
    // enough for a compact catalog.
    EXPECT_GE(op.Description.size(), 28u) << op.Name;
    EXPECT_LE(op.Description.size(), 241u) << op.Name;
  }
  for (const auto& c : a->Catalogs) {
    if (c.ID == "mobile.dongle") {
      EXPECT_EQ(c.Purpose, "Dongle status, storage and locally approved Internet requests");
    }
  }
  const std::string_view doc = RegistryDocument();
  EXPECT_TRUE(std::all_of(doc.begin(), doc.end(),
                          [](char c) { return static_cast<unsigned char>(c) < 0x80; }));

  // Two loads are equal and share nothing.
  auto b = Load();
  ASSERT_TRUE(b) << b.error();
  EXPECT_EQ(*a, *b);
  a->Operations[0].Name = "changed";
  EXPECT_EQ(b->Operations[0].Name, "session_status");
}

TEST(RegistryLoad, DefinitionsKeepTheirExactBytes) {
  const std::string doc(RegistryDocument());
  for (const auto& [name, raw] : builtIn().Definitions) {
    const std::string member = "\"" + name + "\":" + raw.Text;
    EXPECT_NE(doc.find(member), std::string::npos) << name;
  }
  EXPECT_EQ(builtIn().Schema("sha256").value_or(""),
            R"({"type":"string","pattern":"^[0-9a-f]{64}$"})");
}

TEST(RegistryLoad, UnknownMemberIsADecodeError) {
  std::string doc(RegistryDocument());
  const std::string from = R"({"id":"session","endpoint":"common",)";
  auto at = doc.find(from);
  ASSERT_NE(at, std::string::npos);
  doc.replace(at, from.size(), R"({"id":"session","endpoint":"common","extra":1,)");
  auto r = LoadDocument(doc);
  ASSERT_FALSE(r);
  EXPECT_THAT(messageOf(testkit::ErrorOf(r)), testing::StartsWith("decode agent registry: "));
  EXPECT_TRUE(base::Is(testkit::ErrorOf(r), cspwire::ErrJSONObjectRequired));
}

struct Mutation {
  const char* name;
  std::function<void(Registry&)> mutate;
  const char* want;  // empty: still valid
};

Operation* op(Registry& r, std::string_view name) {
  for (auto& o : r.Operations) {
    if (o.Name == name) return &o;
  }
  return nullptr;
}

TEST(RegistryValidate, EachRuleHasItsText) {
  const std::vector<Mutation> cases = {
      {"api version", [](Registry& r) { r.APIVersion = "v2"; }, "agent registry version rejected"},
      {"registry version 0", [](Registry& r) { r.RegistryVersion = 0; },
       "agent registry version rejected"},
      {"dialect", [](Registry& r) { r.SchemaDialect += "#"; },
       "agent registry schema dialect rejected"},
      {"catalog slash", [](Registry& r) { r.Catalogs[0].ID = "a/b"; }, R"(invalid catalog "a/b")"},
      {"catalog space", [](Registry& r) { r.Catalogs[0].ID = "a b"; }, R"(invalid catalog "a b")"},
      {"catalog backslash", [](Registry& r) { r.Catalogs[0].ID = "a\\b"; },
       R"(invalid catalog "a\\b")"},
      {"catalog purpose", [](Registry& r) { r.Catalogs[1].Purpose.clear(); },
       R"(invalid catalog "operation")"},
      {"catalog endpoint", [](Registry& r) { r.Catalogs[1].Endpoint = "hybrid"; },
       R"(invalid endpoint "hybrid")"},
      {"duplicate catalog", [](Registry& r) { r.Catalogs.push_back(r.Catalogs[2]); },
       R"(duplicate catalog "catalog")"},
      {"operation name", [](Registry& r) { r.Operations[0].Name = "Session"; },
       R"(invalid operation "Session")"},
      {"operation description", [](Registry& r) { r.Operations[1].Description.clear(); },
       R"(invalid operation "session_pause")"},
      {"operation safety", [](Registry& r) { r.Operations[1].Safety.clear(); },
       R"(invalid operation "session_pause")"},
      {"duplicate operation", [](Registry& r) { r.Operations.push_back(r.Operations[3]); },
       R"(duplicate operation "session_end")"},
      {"unknown catalog", [](Registry& r) { r.Operations[0].Catalog = "nope"; },
       R"(operation "session_status" references unknown catalog "nope")"},
      {"unknown schema", [](Registry& r) { r.Operations[0].Schema = "nope"; },
       R"(operation "session_status" references unknown schema "nope")"},
      {"unknown response schema", [](Registry& r) { r.Operations[0].ResponseSchema = "nope"; },
       R"(operation "session_status" references unknown response schema "nope")"},
      {"endpoint without codes",
       [](Registry& r) { op(r, "endpoint_events_poll")->ErrorCodes.clear(); },
       R"(endpoint operation "endpoint_events_poll" lacks a closed response contract)"},
      {"endpoint without response schema",
       [](Registry& r) { op(r, "endpoint_events_poll")->ResponseSchema.clear(); },
       R"(endpoint operation "endpoint_events_poll" lacks a closed response contract)"},
      {"lower-case code",
       [](Registry& r) { op(r, "endpoint_events_poll")->ErrorCodes.push_back("busy"); },
       R"(operation "endpoint_events_poll" has invalid error code "busy")"},
      {"repeated code",
       [](Registry& r) { op(r, "endpoint_events_poll")->ErrorCodes.push_back("ENDPOINT_BUSY"); },
       R"(operation "endpoint_events_poll" repeats error code "ENDPOINT_BUSY")"},
      {"bootstrap 5", [](Registry& r) { r.Operations[0].Bootstrap = 5; },
       R"(operation "session_status" has invalid bootstrap priority)"},
      {"no operations",
       [](Registry& r) {
         r.Operations.clear();
         r.ProjectionModules.clear();
         r.ProjectionProfiles.clear();
         r.OperationStatus.Incomplete.clear();
         r.FeatureRequirements.clear();
       },
       "empty operation registry"},
      {"module id", [](Registry& r) { r.ProjectionModules[0].ID = "Core"; },
       R"(invalid projection module "Core")"},
      {"module with dashes is valid",
       [](Registry& r) {
         r.ProjectionModules[0].ID = "core-x";
         r.ProjectionProfiles.clear();
       },
       ""},
      {"empty module", [](Registry& r) { r.ProjectionModules[4].Catalogs.clear(); },
       R"(invalid projection module "internal-chat-tools")"},
      {"module with operations only",
       [](Registry& r) {
         r.ProjectionModules[4].Catalogs.clear();
         r.ProjectionModules[4].Operations = {"chat_visual_list"};
       },
       ""},
      {"duplicate module",
       [](Registry& r) { r.ProjectionModules.push_back(r.ProjectionModules[0]); },
       R"(duplicate projection module "core")"},
      {"module unknown catalog",
       [](Registry& r) { r.ProjectionModules[0].Catalogs.push_back("nope"); },
       R"(projection module "core" references unknown catalog "nope")"},
      {"module unknown operation",
       [](Registry& r) { r.ProjectionModules[0].Operations.push_back("nope"); },
       R"(projection module "core" references unknown operation "nope")"},
      {"profile with dash", [](Registry& r) { r.ProjectionProfiles[0].ID = "sim-ple"; },
       R"(invalid or duplicate projection profile "sim-ple")"},
      {"profile without modules", [](Registry& r) { r.ProjectionProfiles[0].Modules.clear(); },
       R"(invalid or duplicate projection profile "simple")"},
      {"duplicate profile",
       [](Registry& r) { r.ProjectionProfiles.push_back(r.ProjectionProfiles[1]); },
       R"(invalid or duplicate projection profile "standard")"},
      {"profile unknown module",
       [](Registry& r) { r.ProjectionProfiles[0].Modules.push_back("nope"); },
       R"(projection profile "simple" references unknown module "nope")"},
      {"status default", [](Registry& r) { r.OperationStatus.Default = "incomplete"; },
       "operation status default must be functional"},
      {"unknown incomplete", [](Registry& r) { r.OperationStatus.Incomplete.push_back("nope"); },
       R"(invalid or repeated incomplete operation "nope")"},
      {"unknown announced", [](Registry& r) { r.OperationStatus.Announced.push_back("nope"); },
       R"(invalid or repeated announced operation "nope")"},
      {"feature name", [](Registry& r) { r.FeatureRequirements["Images"] = {}; },
       R"(invalid consumer feature "Images")"},
      {"feature unknown operation",
       [](Registry& r) { r.FeatureRequirements["images"].push_back("nope"); },
       R"(consumer feature "images" references unknown operation "nope")"},
      {"feature with empty list", [](Registry& r) { r.FeatureRequirements["audio"] = {}; }, ""},
  };
  for (const auto& c : cases) {
    Registry r = builtIn();
    c.mutate(r);
    EXPECT_EQ(messageOf(r.Validate()), c.want) << c.name;
  }
}

TEST(RegistryValidate, NameInBothStatusListsIsRefusedUnderEitherWord) {
  Registry r = builtIn();
  r.OperationStatus.Announced.push_back("companion_files_mkdir");
  EXPECT_THAT(messageOf(r.Validate()),
              testing::AnyOf(R"(invalid or repeated incomplete operation "companion_files_mkdir")",
                             R"(invalid or repeated announced operation "companion_files_mkdir")"));
}

TEST(RegistryLookups, EndpointCatalogsErrorCodesAndStatus) {
  const Registry& r = builtIn();
  EXPECT_EQ(messageOf(testkit::ErrorOf(r.EndpointCatalogs("common"))), "endpoint type rejected");
  for (auto [type, want] : {std::pair{"mobile", 19u}, {"companion", 17u}, {"hybrid", 28u}}) {
    auto cats = r.EndpointCatalogs(type);
    ASSERT_TRUE(cats) << cats.error();
    EXPECT_EQ(cats->size(), want) << type;
    // Registry order is kept.
    std::size_t at = 0;
    for (const auto& c : *cats) {
      while (at < r.Catalogs.size() && r.Catalogs[at].ID != c.ID) ++at;
      EXPECT_LT(at, r.Catalogs.size()) << c.ID;
    }
  }
  EXPECT_TRUE(r.AllowsErrorCode("endpoint_events_poll", "ENDPOINT_CURSOR_INVALID"));
  EXPECT_FALSE(r.AllowsErrorCode("endpoint_catalog_snapshot", "ENDPOINT_CURSOR_INVALID"));
  EXPECT_FALSE(r.AllowsErrorCode("endpoint_events_poll", "endpoint_busy"));
  EXPECT_FALSE(r.AllowsErrorCode("nope", "ENDPOINT_BUSY"));
  EXPECT_FALSE(r.AllowsErrorCode("session_status", "ENDPOINT_BUSY"));

  EXPECT_EQ(r.operationStatus("companion_files_mkdir"), "incomplete");
  EXPECT_EQ(r.operationStatus("companion_files_stat"), "functional");
  EXPECT_EQ(r.FindOperation("companion_exec_run").value_or(Operation{}).Schema, "exec_run");
  EXPECT_FALSE(r.FindOperation("Companion_exec_run"));
  EXPECT_EQ(r.CatalogOperations("companion.exec").size(), 6u);
  EXPECT_EQ(r.CatalogOperations("companion.files").size(), 7u);  // incomplete ones too
  EXPECT_TRUE(r.CatalogOperations("nope").empty());

  auto copy = r.Schema("sha256");
  ASSERT_TRUE(copy);
  copy->assign("{}");
  EXPECT_NE(r.Schema("sha256").value_or(""), "{}");
  EXPECT_FALSE(r.Schema("nope"));
}

TEST(RegistryDigestTest, KnownAnswerOverTheExactText) {
  // testdata/registry_digest.py computes the digest from the document file.
  const auto d = RegistryDigest();
  EXPECT_EQ(base::ToHex(d) + "\n", readTestdata("registry_digest.hex"));
  EXPECT_EQ(RegistryDigest(), d);
  std::string changed(RegistryDocument());
  changed.back() = ' ';
  EXPECT_NE(registryDigestOf(changed), d);
}

}  // namespace
}  // namespace agentapi
