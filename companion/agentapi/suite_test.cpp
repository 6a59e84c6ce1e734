// The checker against a filtered subset of the public JSON Schema test suite
// (testdata/json-schema-suite). Cases where the checker's subset differs on
// purpose are listed, each with its reason, in skips.txt.
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "companion/agentapi/schema.h"

namespace agentapi {
namespace {

using cspapplication::jsonKind;
using cspapplication::jsonValue;

const std::string kDir =
    std::string(QS_SOURCE_ROOT) + "/companion/agentapi/testdata/json-schema-suite/";

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

const jsonValue* member(const jsonValue& v, std::string_view name) {
  for (const auto& m : v.members) {
    if (m.name == name) return &m.value;
  }
  return nullptr;
}

// "file|group|test" lines; "*" as the test skips the whole group. Text after
// " # " is the reason.
std::set<std::string> readSkips() {
  std::set<std::string> skips;
  std::istringstream lines(readFile(kDir + "skips.txt"));
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line[0] == '#') continue;
    skips.insert(line.substr(0, line.find(" # ")));
  }
  return skips;
}

TEST(JSONSchemaSuite, SupportedKeywords) {
  const std::set<std::string> skips = readSkips();
  std::set<std::string> usedSkips;
  int ran = 0;
  for (const auto& entry : std::filesystem::directory_iterator(kDir)) {
    if (entry.path().extension() != ".json") continue;
    const std::string file = entry.path().filename().string();
    auto groups = cspapplication::parseJSON(readFile(entry.path().string()));
    ASSERT_TRUE(groups) << file << ": " << groups.error();
    for (const auto& group : groups->elements) {
      const std::string groupName = member(group, "description")->text;
      const jsonValue& schema = *member(group, "schema");
      const jsonValue* defsValue = member(schema, "$defs");
      std::map<std::string, std::string> defs;
      if (defsValue) {
        for (const auto& d : defsValue->members) defs[d.name] = "";
      }
      // Definitions are looked up as text; the suite's schemas are already
      // trees, so the lookup re-reads the member written back canonically.
      SchemaDefinitions lookup = [&](std::string_view name) -> const std::string* {
        if (!defsValue) return nullptr;
        for (const auto& d : defsValue->members) {
          if (d.name == name) {
            std::string& text = defs[d.name];
            if (text.empty()) text = writeSchemaJSON(d.value);
            return &text;
          }
        }
        return nullptr;
      };
      for (const auto& t : member(group, "tests")->elements) {
        const std::string testName = member(t, "description")->text;
        const std::string key = file + "|" + groupName + "|" + testName;
        const std::string groupKey = file + "|" + groupName + "|*";
        if (skips.contains(key) || skips.contains(groupKey)) {
          usedSkips.insert(skips.contains(key) ? key : groupKey);
          continue;
        }
        const bool valid = member(t, "valid")->boolean;
        const base::Error err = validateSchemaValue(*member(t, "data"), schema, lookup, 0);
        EXPECT_EQ(!err, valid) << key << (err ? ": " + std::string(err.Message()) : "");
        ++ran;
      }
    }
  }
  for (const auto& s : skips) EXPECT_TRUE(usedSkips.contains(s)) << "stale skip: " << s;
  EXPECT_GT(ran, 0);
}

}  // namespace
}  // namespace agentapi
