#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "companion/agentapi/registry.h"
#include "companion/cspapplication/json.h"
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

std::string messageOf(const base::Error& err) { return err ? std::string(err.Message()) : ""; }

ProjectionRequest standardRequest(std::string endpoint) {
  return {
      std::move(endpoint), "extended", {"external-maintenance-tools"}, std::nullopt, std::nullopt};
}

TEST(Projection, CountsPerEndpointType) {
  struct Row {
    const char* endpoint;
    std::size_t operations, entries, fastStart;
  };
  for (const Row& row :
       {Row{"mobile", 64, 18, 13}, Row{"companion", 49, 15, 12}, Row{"hybrid", 94, 26, 17}}) {
    auto ops = builtIn().Project(standardRequest(row.endpoint));
    ASSERT_TRUE(ops) << ops.error();
    EXPECT_EQ(ops->size(), row.operations) << row.endpoint;
    auto d = builtIn().Discovery(row.endpoint, "ep", "s", "2026-01-01T00:00:00Z", 1, std::nullopt);
    ASSERT_TRUE(d) << d.error();
    EXPECT_EQ(d->Catalogs.size(), row.entries) << row.endpoint;
    EXPECT_EQ(d->FastStart.size(), row.fastStart) << row.endpoint;
    for (const auto& e : d->Catalogs) {
      EXPECT_EQ(e.Version, 7);
      EXPECT_EQ(e.SchemaURL, "/v1/catalogs/" + e.ID);
      EXPECT_NE(e.ID, "chat.visual");
      const bool companion = e.ID.starts_with("companion.");
      EXPECT_EQ(e.Route, std::string(row.endpoint) == "hybrid" && companion ? "via_mobile" : "")
          << e.ID;
    }
  }
}

TEST(Projection, CompanionFastStartOrderAndDefs) {
  auto d = builtIn().Discovery("companion", "ep", "s", "t", 1, std::nullopt);
  ASSERT_TRUE(d) << d.error();
  std::vector<std::string> names;
  for (const auto& f : d->FastStart) names.push_back(f.Operation.Name);
  EXPECT_EQ(names, (std::vector<std::string>{
                       "catalog_get", "catalog_list", "companion_desktop_capture",
                       "companion_desktop_ocr", "companion_exec_run", "companion_system_info",
                       "context_snapshot", "endpoint_catalog_snapshot", "input_release_all",
                       "operation_cancel", "session_end", "session_status"}));
  for (const auto& f : d->FastStart) {
    EXPECT_EQ(f.Arguments, builtIn().Schema(f.Operation.Schema).value_or("?"));
    if (f.Operation.Name == "companion_exec_run") {
      ASSERT_EQ(f.Defs.size(), 1u);
      EXPECT_EQ(f.Defs.begin()->first, "stdout_policy");
    }
    if (f.Operation.Name == "session_status") {
      EXPECT_TRUE(f.Defs.empty());
    }
  }
  const std::string json = WriteDiscovery(*d);
  EXPECT_THAT(json, testing::Not(testing::HasSubstr("\"route\"")));
  EXPECT_THAT(json,
              testing::HasSubstr(R"("session":{"expires_at":"t","grant_version":1,"id":"s"})"));
  EXPECT_TRUE(cspapplication::parseJSON(json)) << json;
}

TEST(Projection, CatalogDocuments) {
  auto endpoint = builtIn().CatalogDocument("endpoint", "companion", std::nullopt);
  ASSERT_TRUE(endpoint) << endpoint.error();
  EXPECT_EQ(endpoint->Operations.size(), 4u);
  EXPECT_EQ(endpoint->Schemas.size(), 27u);
  EXPECT_EQ(endpoint->Catalog.ID, "endpoint");
  for (const auto& [name, raw] : endpoint->Schemas) {
    EXPECT_EQ(raw, builtIn().Schema(name).value_or("?")) << name;
  }
  EXPECT_TRUE(cspapplication::parseJSON(WriteCatalogDocument(*endpoint)));

  struct Row {
    const char* catalog;
    const char* endpoint;
    std::optional<std::map<std::string, bool>> grants;
    const char* want;
  };
  const std::vector<Row> rows = {
      {"chat.visual", "hybrid", std::nullopt, "catalog has no granted operations"},
      {"companion.exec", "mobile", std::nullopt, "catalog is unavailable for endpoint"},
      {"companion.exec", "companion", std::map<std::string, bool>{},
       "catalog has no granted operations"},
      {"session", "mobile", std::map<std::string, bool>{}, "catalog has no granted operations"},
      {"companion.exec", "common", std::nullopt, "endpoint type rejected"},
      {"companion.exec", "companion", std::map<std::string, bool>{{"companion.exec", true}}, ""},
  };
  for (const auto& row : rows) {
    auto doc = builtIn().CatalogDocument(row.catalog, row.endpoint, row.grants);
    EXPECT_EQ(doc ? "" : messageOf(doc.error()), row.want) << row.catalog << " " << row.endpoint;
  }
}

TEST(Projection, GrantsAndFeatures) {
  auto d = builtIn().Discovery("hybrid", "ep", "s", "t", 1, std::map<std::string, bool>{});
  ASSERT_TRUE(d) << d.error();
  EXPECT_TRUE(d->Catalogs.empty());
  EXPECT_TRUE(d->FastStart.empty());
  EXPECT_THAT(WriteDiscovery(*d), testing::HasSubstr(R"("catalogs":[],"fast_start":[])"));

  auto countExec = [](const std::optional<std::map<std::string, bool>>& grants) {
    auto ops = builtIn().Project({"companion", "extended", {}, grants, std::nullopt});
    int n = 0;
    for (const auto& op : ops.value_or(std::vector<Operation>{}))
      n += op.Catalog == "companion.exec";
    return n;
  };
  std::map<std::string, bool> grants;
  for (const auto& op : builtIn().Operations) grants[op.Capability] = true;
  EXPECT_EQ(countExec(grants), 6);
  grants["companion.exec"] = false;
  EXPECT_EQ(countExec(grants), 0);

  auto chat = [](std::optional<std::map<std::string, bool>> features) {
    auto ops =
        builtIn().Project({"mobile", "simple", {"internal-chat-tools"}, std::nullopt, features});
    std::vector<std::string> names;
    for (const auto& op : ops.value_or(std::vector<Operation>{})) {
      if (op.Catalog == "chat.visual") names.push_back(op.Name);
    }
    return names;
  };
  using Names = std::vector<std::string>;
  EXPECT_EQ(chat(std::map<std::string, bool>{}), Names{"chat_visual_list"});
  EXPECT_EQ(chat(std::map<std::string, bool>{{"images", false}}), Names{"chat_visual_list"});
  EXPECT_EQ(chat(std::map<std::string, bool>{{"images", true}}),
            (Names{"chat_visual_list", "chat_visual_open"}));
  EXPECT_EQ(chat(std::nullopt), (Names{"chat_visual_list", "chat_visual_open"}));
}

TEST(Projection, RequestErrors) {
  struct Row {
    ProjectionRequest request;
    const char* want;
  };
  const std::vector<Row> rows = {
      {{"common", "extended", {}, std::nullopt, std::nullopt}, "endpoint type rejected"},
      {{"mobile", "full", {}, std::nullopt, std::nullopt}, R"(unknown projection profile "full")"},
      {{"mobile", "simple", {"core", "no-such"}, std::nullopt, std::nullopt},
       R"(unknown projection module "no-such")"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(messageOf(testkit::ErrorOf(builtIn().Project(row.request))), row.want);
    EXPECT_EQ(
        messageOf(testkit::ErrorOf(builtIn().DiscoveryProjected(row.request, "e", "s", "t", 1))),
        row.want);
    EXPECT_EQ(
        messageOf(testkit::ErrorOf(builtIn().CatalogDocumentProjected("session", row.request))),
        row.want);
  }
}

TEST(Projection, ReferencedDefinitionsFollowsChainsOnce) {
  Registry r = builtIn();
  r.Definitions["a"] = {R"({"$ref":"#/$defs/b"})"};
  r.Definitions["b"] = {R"({"items":[{"$ref":"#/$defs/a"},{"$ref":"#/$defs/c"}]})"};
  r.Definitions["c"] = {R"({"$ref":"#/$defs/nope","x":{"$ref":"http://x/y"}})"};
  r.Definitions["bad"] = {R"({"$ref":)"};
  auto refs = r.referencedDefinitions(R"({"$ref":"#/$defs/a","y":{"$ref":"#/$defs/bad"}})");
  ASSERT_TRUE(refs);
  EXPECT_EQ(refs->size(), 4u);  // a, b, c and the unparseable "bad", which adds nothing
  EXPECT_TRUE(refs->contains("a") && refs->contains("b") && refs->contains("c"));
  EXPECT_FALSE(r.referencedDefinitions(R"({"type":"object"})"));
  EXPECT_FALSE(r.referencedDefinitions("not json"));
}

}  // namespace
}  // namespace agentapi
