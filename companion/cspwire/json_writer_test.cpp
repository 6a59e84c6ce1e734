#include "companion/cspwire/json_writer.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/bytes.h"

namespace cspwire {
namespace {

// Made by testdata/json_writer_vectors.py from Python's json module.
const std::string kVectors =
    std::string(QS_SOURCE_ROOT) + "/companion/cspwire/testdata/json_writer_vectors.txt";

struct Vector {
  std::string kind;
  std::string input;
  std::string expected;
};

std::string fromHex(const std::string& hex) {
  if (hex == "-") return {};
  std::optional<base::Bytes> bytes = base::FromHex(hex);
  EXPECT_TRUE(bytes.has_value()) << hex;
  return bytes ? std::string(base::AsString(*bytes)) : std::string();
}

std::vector<Vector> readVectors() {
  std::ifstream in(kVectors);
  EXPECT_TRUE(in.good()) << kVectors;
  std::vector<Vector> vectors;
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    Vector v;
    fields >> v.kind;
    if (v.kind == "string") {
      std::string input, expected;
      fields >> input >> expected;
      v.input = fromHex(input);
      v.expected = fromHex(expected);
    } else {
      std::string expected;
      fields >> expected;
      v.expected = fromHex(expected);
    }
    vectors.push_back(std::move(v));
  }
  return vectors;
}

TEST(JSONWriter, StringsMatchPythonReference) {
  int strings = 0;
  for (const Vector& v : readVectors()) {
    if (v.kind != "string") continue;
    ++strings;
    std::string out;
    AppendJSONString(out, v.input);
    EXPECT_EQ(out, v.expected) << "input hex " << base::ToHex(base::AsBytes(v.input));
  }
  EXPECT_GT(strings, 20);
}

TEST(JSONWriter, DocumentMatchesPythonReference) {
  std::string expected;
  for (const Vector& v : readVectors()) {
    if (v.kind == "object") expected = v.expected;
  }
  ASSERT_FALSE(expected.empty());

  std::string out;
  JSONWriter w(out);
  w.BeginObject();
  w.Key("kind");
  w.String("offer");
  w.Key("seq");
  w.Uint(18446744073709551615u);
  w.Key("neg");
  w.Int(INT64_MIN);
  w.Key("zero");
  w.Int(0);
  w.Key("ok");
  w.Bool(true);
  w.Key("no");
  w.Bool(false);
  w.Key("none");
  w.Null();
  w.Key("names");
  const std::vector<std::string> names = {"a<b", "\xE2\x80\xA8", ""};
  w.StringArray(names);
  w.Key("inner");
  w.BeginObject();
  w.Key("x");
  w.Uint(1);
  w.Key("y");
  w.BeginObject();
  w.Key("z");
  w.BeginArray();
  w.EndArray();
  w.EndObject();
  w.EndObject();
  w.Key("empty_array");
  w.BeginArray();
  w.EndArray();
  w.Key("empty_object");
  w.BeginObject();
  w.EndObject();
  w.Key("\xC3\xA9&");
  w.String("last");
  w.EndObject();
  EXPECT_EQ(out, expected);
}

TEST(JSONWriter, ArraysOfContainersAreSeparated) {
  std::string out;
  JSONWriter w(out);
  w.BeginArray();
  w.BeginObject();
  w.EndObject();
  w.BeginArray();
  w.Int(-1);
  w.EndArray();
  w.String("\b");
  w.EndArray();
  EXPECT_EQ(out, R"([{},[-1],"\b"])");
}

TEST(JSONWriter, RawValuesTakeTheirPlaceAmongMembers) {
  std::string out;
  JSONWriter w(out);
  w.BeginObject();
  w.Key("a");
  w.Raw(R"({"x":[1,2]})");
  w.Key("b");
  w.BeginArray();
  w.Raw("true");
  w.Raw("null");
  w.EndArray();
  w.EndObject();
  EXPECT_EQ(out, R"({"a":{"x":[1,2]},"b":[true,null]})");
}

}  // namespace
}  // namespace cspwire
