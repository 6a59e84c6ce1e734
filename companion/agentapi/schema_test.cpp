#include "companion/agentapi/schema.h"

#include <iostream>
#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "companion/agentapi/registry.h"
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

// The inner text of checking `value` against `schema` with `defs`; "" when it
// passes, "read: ..." when either text does not read.
std::string check(std::string_view value, std::string_view schema,
                  const std::map<std::string, std::string>& defs = {}) {
  auto v = decodeSchemaJSON(value);
  if (!v) return "read value: " + messageOf(v.error());
  auto s = decodeSchemaJSON(schema);
  if (!s) return "read schema: " + messageOf(s.error());
  SchemaDefinitions lookup = [&](std::string_view name) -> const std::string* {
    auto it = defs.find(std::string(name));
    return it == defs.end() ? nullptr : &it->second;
  };
  return messageOf(validateSchemaValue(*v, *s, lookup, 0));
}

TEST(SchemaChecker, Edges) {
  const std::map<std::string, std::string> defs = {
      {"self", R"({"$ref":"#/$defs/self"})"},
      {"n", R"({"type":"integer"})"},
  };
  struct Row {
    const char* value;
    const char* schema;
    const char* want;
  };
  const std::vector<Row> rows = {
      {"3.0", R"({"type":"integer"})", ""},
      {"3e0", R"({"type":"integer"})", ""},
      {"-0", R"({"type":"integer"})", ""},
      {"3.5", R"({"type":"integer"})", "schema number required"},
      {"1e-1", R"({"type":"integer"})", "schema number required"},
      {"9007199254740991", R"({"type":"integer"})", ""},
      {"-9007199254740991", R"({"type":"integer"})", ""},
      {"9007199254740992", R"({"type":"integer"})", "schema integer outside safe I-JSON range"},
      {"1e300", R"({"type":"number"})", ""},
      {"0.9999999999999999999", R"({"type":"number","minimum":0,"maximum":1})", ""},
      {"1.0000000000000000001", R"({"type":"number","maximum":1})", "schema number above maximum"},
      {"-1e-30", R"({"type":"number","minimum":0})", "schema number below minimum"},
      {"1.0", R"({"const":1})", ""},
      {"2", R"({"const":1})", "schema constant rejected"},
      {"[1.0]", R"({"enum":[[1]]})", "schema enum rejected"},
      {"[1]", R"({"enum":[[1]]})", ""},
      {R"({"b":1,"a":2})", R"({"enum":[{"a":2,"b":1}]})", ""},
      {"1", R"({"enum":[]})", "schema enum rejected"},
      {"1", R"({"$ref":"#/$defs/self"})", "schema nesting rejected"},
      {"1", R"({"$ref":"#/$defs/missing"})", "schema reference unavailable"},
      {"1", R"({"$ref":"https://example.org/s.json"})", "external schema reference rejected"},
      {"1.5", R"({"$ref":"#/$defs/n","type":"number"})", "schema number required"},
      {"1", "true", "schema node rejected"},
      {"1", R"({"type":"null"})", "unsupported schema type"},
      {"1", R"({"type":["number"]})", ""},
      {R"("2026-01-02T03:04:05Z")", R"({"type":"string","format":"date-time"})", ""},
      {R"("2026-01-02T03:04:05.25+01:00")", R"({"format":"date-time"})", ""},
      {R"("2026-01-02 03:04:05Z")", R"({"format":"date-time"})", "schema date-time rejected"},
      {R"("2026-01-02t03:04:05Z")", R"({"format":"date-time"})", "schema date-time rejected"},
      {R"("2026-02-30T03:04:05Z")", R"({"format":"date-time"})", "schema date-time rejected"},
      {R"("2026-01-02T03:04:05+0100")", R"({"format":"date-time"})", "schema date-time rejected"},
      // A leap second stands only at the end of a UTC day.
      {R"("2016-12-31T23:59:60Z")", R"({"format":"date-time"})", ""},
      {R"("2016-12-31T15:59:60.5-08:00")", R"({"format":"date-time"})", ""},
      {R"("2016-12-31T23:58:60Z")", R"({"format":"date-time"})", "schema date-time rejected"},
      {R"("2016-12-31T23:59:60+01:00")", R"({"format":"date-time"})", "schema date-time rejected"},
      {R"("2016-12-31T23:59:61Z")", R"({"format":"date-time"})", "schema date-time rejected"},
      {R"("x")", R"({"format":"email"})", "schema string format unsupported"},
      {"1", R"({"format":"email"})", ""},
      {R"("abcdef")", R"({"maxLength":5.0})", ""},
      {R"("abcdef")", R"({"maxLength":5})", "schema string too long"},
      {R"("\u00e9\u00e9")", R"({"maxLength":2,"minLength":2})", ""},
      {R"("a")", R"({"minLength":1e0})", ""},
      {R"("xaby")", R"({"pattern":"ab"})", ""},
      {R"("xy")", R"({"pattern":"ab"})", "schema string pattern rejected"},
      {R"("ab")", R"({"pattern":"(a"})", "schema string pattern rejected"},
      {R"("aa")", R"({"pattern":"(a)\\1"})", "schema string pattern rejected"},
      {R"({"a":1})", R"({"type":"object","properties":{"a":{"type":"string"}}})",
       "schema string required"},
      {R"({"a":1})", R"({"type":"object","additionalProperties":false})",
       "schema additional property rejected"},
      {R"({"a":1})", R"({"type":"object","additionalProperties":1})",
       "schema additionalProperties rejected"},
      {R"({"a":1})", R"({"type":"object","additionalProperties":{"type":"integer"}})", ""},
      {R"({"a":1})", R"({"type":"object","required":["b"]})", "schema required property missing"},
      {R"({"a":1})", R"({"type":"object","required":[1]})", "schema required property rejected"},
      {R"({"a":1,"b":2})", R"({"type":"object","maxProperties":1})", "schema object too large"},
      {R"({})", R"({"type":"object","minProperties":1})", "schema object too small"},
      {R"({"A":1})", R"({"type":"object","propertyNames":{"pattern":"^[a-z]+$"}})",
       "schema string pattern rejected"},
      {R"({"a":1})", R"({"properties":{"a":{"type":"string"}}})",
       ""},  // no "type": not an object check
      {"[1,1.0]", R"({"type":"array","uniqueItems":true})", "schema array item repeated"},
      {"[[1],[1.0]]", R"({"type":"array","uniqueItems":true})", ""},
      {"[1,2,3]", R"({"type":"array","maxItems":2})", "schema array too large"},
      {"[]", R"({"type":"array","minItems":1})", "schema array too small"},
      {"[1]", R"({"type":"array","items":true})", "schema node rejected"},
      {"[]", R"({"type":"array","items":true})", ""},
      {"1", R"({"oneOf":[{"type":"integer"},{"type":"number"}]})", "schema alternative rejected"},
      {"1.5", R"({"oneOf":[{"type":"integer"},{"type":"number"}]})", ""},
      {"1", R"({"type":"string"})", "schema string required"},
      {"1", R"({"type":"boolean"})", "schema boolean required"},
      {"1", R"({"type":"object"})", "schema object required"},
      {"1", R"({"type":"array"})", "schema array required"},
      {"1", R"({"multipleOf":7,"readOnly":true,"default":2,"description":"x"})", ""},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(check(row.value, row.schema, defs), row.want) << row.value << " vs " << row.schema;
  }
}

TEST(SchemaChecker, ReaderBounds) {
  struct Row {
    std::string text;
    bool reads;
  };
  std::string big = "\"" + std::string(59998, 'a') + "\"";
  const std::vector<Row> rows = {
      {big, true},
      {"\"" + std::string(59999, 'a') + "\"", false},
      {"", false},
      {std::string(16, '[') + std::string(16, ']'), true},
      {std::string(17, '[') + std::string(17, ']'), false},
      {R"("\ud83d\ude00")", true},
      {R"("\ud83d")", false},
      {R"("\ude00")", false},
      {R"("\ud83d\u0041")", false},
      {R"("\u00zz")", false},
      {"1e309", false},
      {"-0", true},
      {"1E2", true},
      {"0.1", true},
      {R"({"a":1,"a":2})", false},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(static_cast<bool>(decodeSchemaJSON(row.text)), row.reads) << row.text.substr(0, 40);
  }
  auto array = [](std::size_t n) {
    std::string s = "[";
    for (std::size_t i = 0; i < n; ++i) s += i ? ",0" : "0";
    return s + "]";
  };
  auto object = [](std::size_t n) {
    std::string s = "{";
    for (std::size_t i = 0; i < n; ++i) s += (i ? ",\"" : "\"") + std::to_string(i) + "\":0";
    return s + "}";
  };
  EXPECT_TRUE(decodeSchemaJSON(array(1024)));
  EXPECT_FALSE(decodeSchemaJSON(array(1025)));
  EXPECT_TRUE(decodeSchemaJSON(object(128)));
  EXPECT_FALSE(decodeSchemaJSON(object(129)));
}

TEST(RegistryArguments, ExecRunAndOthers) {
  struct Row {
    const char* operation;
    const char* arguments;
    const char* want;
  };
  std::string longCommand = R"({"mode":"argv","command":[)";
  for (int i = 0; i < 257; ++i) longCommand += i ? ",\"x\"" : "\"x\"";
  longCommand += "]}";
  const std::vector<Row> rows = {
      {"companion_exec_run", R"({"mode":"shell","command":"ls -l"})", ""},
      {"companion_exec_run", R"({"mode":"shell","mode":"argv"})",
       "agent operation arguments rejected"},
      {"companion_exec_run", R"({})", "agent operation arguments rejected"},
      {"companion_exec_run", R"({"command":"ls"})", "agent operation arguments rejected"},
      {"companion_exec_run", R"({"mode":"shell","timeout_ms":300001})",
       "agent operation arguments rejected"},
      {"companion_exec_run", R"({"mode":"argv","command":[]})",
       "agent operation arguments rejected"},
      {"companion_exec_run", longCommand.c_str(), "agent operation arguments rejected"},
      {"companion_exec_run", R"({"mode":"shell","stdout":{"overflow":"artifact"}})", ""},
      {"companion_exec_run", R"({"mode":"shell","stdout":{"overflow":"pipe"}})",
       "agent operation arguments rejected"},
      {"mobile_media_create_disk",
       R"({"media_id":"disk-1","display_name":"Disk","size_bytes":67108865})", ""},
      {"companion_transfer_upload",
       R"({"local_path":"/a","path":"/b","transfer_ref":"t","size":1,"sha256":"00000000000000000000000000000000000000000000000000000000000000ff"})",
       ""},
      {"session_status", "{}", ""},
      {"session_status", R"({"a":1})", "agent operation arguments rejected"},
      {"session_status", "", "agent operation arguments rejected"},
      {"no_such_operation", "{}", "agent operation unavailable"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(messageOf(builtIn().ValidateArguments(row.operation, row.arguments)), row.want)
        << row.operation << " " << std::string_view(row.arguments).substr(0, 60);
  }

  Registry broken = builtIn();
  broken.Definitions["empty"].Text = "{";
  EXPECT_EQ(messageOf(broken.ValidateArguments("session_status", "{}")),
            "agent operation schema rejected");
  broken.Definitions.erase("empty");
  EXPECT_EQ(messageOf(broken.ValidateArguments("session_status", "{}")),
            "agent operation schema unavailable");
}

TEST(RegistryArguments, EveryDefinitionReadsAndEveryReferenceResolves) {
  for (const auto& [name, raw] : builtIn().Definitions) {
    auto v = decodeSchemaJSON(raw.Text);
    ASSERT_TRUE(v) << name << ": " << v.error();
    std::string text = raw.Text;
    for (std::size_t at = text.find("#/$defs/"); at != std::string::npos;
         at = text.find("#/$defs/", at + 1)) {
      const std::size_t end = text.find('"', at);
      const std::string target = text.substr(at + 8, end - at - 8);
      EXPECT_TRUE(builtIn().Schema(target)) << name << " -> " << target;
    }
  }
}

TEST(CompletedResponse, EndpointContract) {
  const std::string ok =
      R"({"request_id":"r-1","state":"completed","result":{"confirmation_epoch":"sha256:)" +
      std::string(64, 'a') +
      R"(","acknowledged_confirmation_sequence":1},"evidence":{"kind":"endpoint_catalog","observed_at":"2026-01-02T03:04:05Z"},"context_delta":{"state_revision":0,"observed_at":"2026-01-02T03:04:05.5+01:00"}})";
  EXPECT_EQ(messageOf(builtIn().ValidateCompletedResponse("endpoint_confirmation_ack", ok)), "");
  std::string extra = ok;
  extra.insert(extra.size() - 1, R"(,"more":1)");
  EXPECT_EQ(messageOf(builtIn().ValidateCompletedResponse("endpoint_confirmation_ack", extra)),
            "agent operation response rejected");
  EXPECT_EQ(messageOf(builtIn().ValidateCompletedResponse("session_status", ok)),
            "agent operation response schema unavailable");
  EXPECT_EQ(messageOf(builtIn().ValidateCompletedResponse("no_such", ok)),
            "agent operation response schema unavailable");
}

TEST(Contract, DocumentsOfTheBuiltInRegistryMeetIt) {
  const std::string delta = R"({"state_revision":0,"observed_at":"2026-01-02T03:04:05Z"})";
  // The largest document written; the bounded reader stops at 60000 bytes.
  std::size_t largest = 0;
  for (const char* endpoint : {"mobile", "companion", "hybrid"}) {
    auto d = builtIn().Discovery(endpoint, "ep-1", "s-1", "2026-01-02T03:04:05Z", 1, std::nullopt);
    ASSERT_TRUE(d) << d.error();
    d->ContextDelta = delta;
    const std::string json = WriteDiscovery(*d);
    largest = std::max(largest, json.size());
    EXPECT_EQ(messageOf(ValidateContract("discovery", json)), "") << endpoint;
    d->ContextDelta.clear();  // written as null
    EXPECT_EQ(messageOf(ValidateContract("discovery", WriteDiscovery(*d))),
              "agent contract payload rejected");

    auto catalogs = builtIn().EndpointCatalogs(endpoint);
    ASSERT_TRUE(catalogs) << catalogs.error();
    for (const auto& c : *catalogs) {
      auto doc = builtIn().CatalogDocument(c.ID, endpoint, std::nullopt);
      if (!doc) {
        // Outside the projection, or holding only an incomplete operation.
        EXPECT_THAT(c.ID, testing::AnyOf("chat.visual", "companion.observe")) << doc.error();
        continue;
      }
      const std::string json = WriteCatalogDocument(*doc);
      largest = std::max(largest, json.size());
      EXPECT_EQ(messageOf(ValidateContract("catalog_document", json)), "") << c.ID;
    }
  }
  EXPECT_LT(largest, 60000u);
  RecordProperty("largest_document_bytes", static_cast<int>(largest));
  std::cout << "largest discovery or catalog document: " << largest << " bytes, margin "
            << 60000 - largest << "\n";
  EXPECT_EQ(messageOf(ValidateContract("nope", "{}")), "agent contract definition unavailable");
}

TEST(Contract, CallAndResultForms) {
  struct Row {
    const char* definition;
    const char* payload;
    bool ok;
  };
  const std::vector<Row> rows = {
      {"call", R"({"request_id":"r-1","operation":"session_status","arguments":{}})", true},
      {"call", R"({"request_id":"r 1","operation":"session_status","arguments":{}})", false},
      {"call",
       R"({"request_id":"r","operation":"s","arguments":{},"deadline":"2026-01-02T03:04:05Z"})",
       true},
      {"response",
       R"({"request_id":"r","state":"failed","error":{"code":"X","message":"m","retryable":false,"effect":"unknown"},"context_delta":{"state_revision":1,"observed_at":"2026-01-02T03:04:05Z"}})",
       true},
      {"response",
       R"({"request_id":"r","state":"failed","error":{"code":"X","message":"m","effect":"unknown"},"context_delta":{"state_revision":1,"observed_at":"2026-01-02T03:04:05Z"}})",
       false},
      {"link_deadline", R"({"kind":"execute_by","unix_ms":9007199254740992})", false},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(!ValidateContract(row.definition, row.payload), row.ok) << row.payload;
  }
}

}  // namespace
}  // namespace agentapi
