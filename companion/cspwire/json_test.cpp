#include "companion/cspwire/json.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "companion/cspwire/json_reader.h"
#include "testkit/freedmemory/freed_memory.h"
#include "testkit/python_peer.h"

namespace cspwire {
namespace {

using namespace std::string_literals;

TEST(ParseHex4, Table) {
  struct Case {
    std::string_view text;
    int value;
  } cases[] = {
      {"0000", 0},
      {"00e9", 0xe9},
      {"D83D", 0xD83D},
      {"fFfF", 0xFFFF},
      {"12345", 0x1234},
      {"123", -1},
      {"", -1},
      {"12g4", -1},
      {"-123", -1},
      {"12 4", -1},
      {"\xC3\xA9"
       "ab",
       -1},
  };
  for (const auto& c : cases) EXPECT_EQ(jsondetail::ParseHex4(c.text), c.value) << c.text;
}

struct Inner {
  std::string Label;
  std::vector<std::int32_t> Counts;
  static constexpr auto JSONFields() {
    return JSONMembers(JSONMember<&Inner::Label>("label"), JSONMember<&Inner::Counts>("counts"));
  }
};

struct Anchor {
  std::uint64_t RegistryUnixNs = 0;
  std::string Name;
  bool Enabled = false;
  std::optional<Inner> Extra;
  JSONRaw Blob;
  std::vector<Inner> Items;
  std::map<std::string, std::int64_t> Tags;
  double Ratio = 0;
  std::optional<std::string> Note;
  static constexpr auto JSONFields() {
    return JSONMembers(JSONMember<&Anchor::RegistryUnixNs>("registry_unix_ns"),
                       JSONMember<&Anchor::Name>("name"), JSONMember<&Anchor::Enabled>("enabled"),
                       JSONMember<&Anchor::Extra>("extra"), JSONMember<&Anchor::Blob>("blob"),
                       JSONMember<&Anchor::Items>("items"), JSONMember<&Anchor::Tags>("tags"),
                       JSONMember<&Anchor::Ratio>("ratio"), JSONMember<&Anchor::Note>("note"));
  }
};

// A record that nests through a vector of itself, to reach the depth bound
// through typed members.
struct Node {
  std::vector<Node> Kids;
  static constexpr auto JSONFields() { return JSONMembers(JSONMember<&Node::Kids>("kids")); }
};

using RawMap = std::map<std::string, JSONRaw>;

template <typename T>
base::Error Decode(std::string_view json, T& target) {
  return DecodeJSONObject(json, json.size(), target);
}

// Accepted, or refused with exactly ErrJSONObjectRequired (anything else fails).
template <typename T>
bool Accepted(std::string_view json, std::size_t maximum) {
  T target{};
  base::Error err = DecodeJSONObject(json, maximum, target);
  if (err) {
    EXPECT_TRUE(base::Is(err, ErrJSONObjectRequired)) << err;
    EXPECT_EQ(err.Message(), "bounded unambiguous JSON object required");
  }
  return err.ok();
}

struct Case {
  const char* label;
  std::string json;
  bool accepted;
};

// Rules that hold whatever the target, checked through a map of raw values
// (the typed members share the same token reader).
const Case kStructureCases[] = {
    {"empty object", "{}", true},
    {"white space around", " \t\r\n{ \n}\r\n\t ", true},
    {"all value kinds", R"({"a":1,"b":[true,false,null],"c":{"d":"e"},"":"x"})", true},
    {"number forms", R"({"n":[0,-0,1.5,-1e10,2E+3,0.0e-0,10]})", true},
    {"all escapes", R"({"s":"\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00\u0000"})", true},
    {"utf-8 and DEL in strings", "{\"s\":\"\xc3\xa9\xf0\x9f\x98\x80\x7f\"}", true},
    {"names differing in case", R"({"a":1,"A":2})", true},

    {"empty data", "", false},
    {"white space only", " \n ", false},
    {"top-level array", "[]", false},
    {"bare string", R"("x")", false},
    {"bare null", "null", false},
    {"two objects", "{}{}", false},
    {"two objects with space", R"({"a":1} {"b":2})", false},
    {"garbage after object", "{}x", false},
    {"unterminated object", R"({"a":1)", false},
    {"unterminated string", R"({"a":"x})", false},
    {"duplicate name", R"({"a":1,"a":2})", false},
    {"duplicate name through escape", R"({"a":1,"\u0061":2})", false},
    {"duplicate name through surrogate pair", "{\"\xf0\x9f\x98\x80\":1,\"\\ud83d\\ude00\":2}",
     false},
    {"duplicate name in nested object", R"({"x":{"a":1,"a":2}})", false},
    {"duplicate name in array element", R"({"x":[{"a":1,"a":2}]})", false},
    {"lone high surrogate", R"({"\ud83d":1})", false},
    {"lone low surrogate", R"({"\ude00":1})", false},
    {"high surrogate then letter", R"({"\ud83d\u0041":1})", false},
    {"high surrogate then non-surrogate", R"({"\ud83d\ue000":1})", false},
    {"two high surrogates", R"({"\ud83d\ud83d":1})", false},
    {"invalid utf-8 byte", "{\"s\":\"\xff\"}", false},
    {"overlong utf-8", "{\"s\":\"\xc0\xaf\"}", false},
    {"utf-8 surrogate", "{\"s\":\"\xed\xa0\x80\"}", false},
    {"truncated utf-8", "{\"s\":\"\xe2\x82\"}", false},
    {"invalid utf-8 after object", "{} \xff", false},
    {"byte order mark", "\xef\xbb\xbf{}", false},
    {"block comment", "{/*c*/}", false},
    {"line comment after", "{} // c", false},
    {"trailing comma in object", R"({"a":1,})", false},
    {"trailing comma in array", R"({"a":[1,]})", false},
    {"leading comma", R"({,"a":1})", false},
    {"empty array element", R"({"a":[1,,2]})", false},
    {"missing colon", R"({"a" 1})", false},
    {"missing comma", R"({"a":1 "b":2})", false},
    {"missing comma in array", R"({"a":[1 2]})", false},
    {"single quotes", "{'a':1}", false},
    {"unquoted name", "{a:1}", false},
    {"number as name", "{1:1}", false},
    {"leading zero", R"({"a":01})", false},
    {"negative leading zero", R"({"a":-01})", false},
    {"double zero", R"({"a":00})", false},
    {"lone minus", R"({"a":-})", false},
    {"fraction without digits", R"({"a":1.})", false},
    {"fraction without integer", R"({"a":.5})", false},
    {"plus sign", R"({"a":+1})", false},
    {"exponent without digits", R"({"a":1e+})", false},
    {"hex number", R"({"a":0x10})", false},
    {"NaN", R"({"a":NaN})", false},
    {"Infinity", R"({"a":-Infinity})", false},
    {"short literal", R"({"a":tru})", false},
    {"capitalised literal", R"({"a":True})", false},
    {"literal with tail", R"({"a":nulls})", false},
    {"bare control character", "{\"a\":\"\x01\"}", false},
    {"bare line feed in string", "{\"a\":\"x\ny\"}", false},
    {"bare tab in string", "{\"a\":\"x\ty\"}", false},
    {"unknown escape", R"({"a":"\x41"})", false},
    {"escaped apostrophe", R"({"a":"\'"})", false},
    {"short unicode escape", R"({"a":"\u12"})", false},
    {"non-hex unicode escape", R"({"a":"\u12g4"})", false},
    {"upper-case U escape", R"({"a":"\U0041"})", false},
    {"NUL between tokens", "{\0}"s, false},
    {"form feed as white space", "\f{}", false},
    {"vertical tab after object", "{}\v", false},
    {"no-break space as white space", "\xc2\xa0{}", false},
};

TEST(DecodeJSONObject, StructureTable) {
  for (const Case& c : kStructureCases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(Accepted<RawMap>(c.json, 4096), c.accepted);
  }
}

// Rules of record targets: members must match fields, at most once each.
TEST(DecodeJSONObject, RecordTable) {
  const Case cases[] = {
      {"all members", R"({"registry_unix_ns":1,"name":"n","enabled":true,"extra":{"label":"l"},
          "blob":[1],"items":[{"counts":[1,-2]}],"tags":{"a":-1},"ratio":0.5,"note":"x"})",
       true},
      {"names ignoring case", R"({"NAME":"x","Registry_Unix_NS":5,"Extra":{"Label":"y"}})", true},
      {"map keys differing in case", R"({"tags":{"a":1,"A":2}})", true},
      {"small double", R"({"ratio":-2.5e-300})", true},

      {"unknown member", R"({"nope":1})", false},
      {"unknown member in nested record", R"({"extra":{"nope":1}})", false},
      {"unknown member in vector element", R"({"items":[{"label":"a","nope":1}]})", false},
      {"same name twice", R"({"name":"a","name":"b"})", false},
      {"same field through letter case", R"({"name":"a","Name":"b"})", false},
      {"same field through letter case, first null", R"({"name":null,"NAME":"b"})", false},
      {"same field through letter case, nested", R"({"extra":{"label":"a","LABEL":"b"}})", false},
      {"same field through letter case, in vector", R"({"items":[{"counts":[],"Counts":[]}]})",
       false},
      {"duplicate name inside raw member", R"({"blob":{"a":1,"a":2}})", false},
      {"duplicate key in map member", R"({"tags":{"a":1,"a":2}})", false},
      {"number for string", R"({"name":1})", false},
      {"string for integer", R"({"registry_unix_ns":"1"})", false},
      {"number for bool", R"({"enabled":1})", false},
      {"array for record", R"({"extra":[]})", false},
      {"object for vector", R"({"items":{}})", false},
      {"array for map", R"({"tags":[]})", false},
      {"string for map value", R"({"tags":{"a":"x"}})", false},
      {"string for double", R"({"ratio":"1"})", false},
      {"double overflow", R"({"ratio":1e400})", false},
      {"double underflow", R"({"ratio":1e-400})", false},
      {"fraction for vector element", R"({"items":[{"counts":[1.5]}]})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(Accepted<Anchor>(c.json, 4096), c.accepted);
  }
}

// The later-member mode: a repeat replaces, at any depth and through letter
// case; everything else is refused as in the strict mode, and text after the
// object has its own error.
TEST(DecodeJSONObject, LaterMemberWinsMode) {
  struct Row {
    const char* label;
    std::string json;
    base::Error want;
    std::string name;
    std::string label2;
  } rows[] = {
      {"same name twice", R"({"name":"a","name":"b"})", {}, "b", ""},
      {"through letter case", R"({"name":"a","NAME":"b"})", {}, "b", ""},
      {"nested", R"({"extra":{"label":"a","Label":"c"}})", {}, "", "c"},
      {"null after a value keeps it", R"({"name":"a","name":null})", {}, "a", ""},
      {"map keys", R"({"tags":{"a":1,"a":2}})", {}, "", ""},
      {"unknown member", R"({"name":"a","nope":1})", ErrJSONObjectRequired, "", ""},
      {"duplicate inside raw", R"({"blob":{"a":1,"a":2}})", ErrJSONObjectRequired, "", ""},
      {"wrong type on the repeat", R"({"name":"a","name":1})", ErrJSONObjectRequired, "", ""},
      {"trailing value", R"({"name":"a"} {})", ErrJSONTrailing, "", ""},
      {"trailing byte", R"({"name":"a"}x)", ErrJSONTrailing, "", ""},
      {"trailing white space", "{\"name\":\"a\"} \n", {}, "a", ""},
      {"not an object", R"([1])", ErrJSONObjectRequired, "", ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.label);
    Anchor a;
    base::Error err = DecodeJSONObject(r.json, 4096, a, JSONRepeatedMember::kLaterWins);
    if (r.want) {
      EXPECT_TRUE(base::Is(err, r.want)) << err;
      EXPECT_EQ(err.Message(), r.want.Message());
      continue;
    }
    ASSERT_TRUE(err.ok()) << err;
    EXPECT_EQ(a.Name, r.name);
    if (a.Extra) {
      EXPECT_EQ(a.Extra->Label, r.label2);
    }
  }
  Anchor a;
  ASSERT_TRUE(
      DecodeJSONObject(R"({"tags":{"a":1,"a":2}})", 4096, a, JSONRepeatedMember::kLaterWins).ok());
  EXPECT_EQ(a.Tags["a"], 2);
  // The strict mode is unchanged by the option's existence.
  EXPECT_TRUE(
      base::Is(DecodeJSONObject(R"({"name":"a"} {})", 4096, a, JSONRepeatedMember::kRefused),
               ErrJSONObjectRequired));
}

template <typename T>
struct Holder {
  T V{};
  static constexpr auto JSONFields() { return JSONMembers(JSONMember<&Holder::V>("v")); }
};

template <typename T>
void CheckIntegers(std::vector<std::pair<std::string, T>> accepted,
                   std::vector<std::string> refused) {
  for (const auto& [text, want] : accepted) {
    SCOPED_TRACE(text);
    Holder<T> h;
    std::string json = "{\"v\":" + text + "}";
    ASSERT_TRUE(Decode(json, h).ok());
    EXPECT_EQ(h.V, want);
  }
  for (const std::string& text : refused) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(Accepted<Holder<T>>("{\"v\":" + text + "}", 4096));
  }
}

TEST(DecodeJSONObject, IntegersExactAndInRange) {
  CheckIntegers<std::uint64_t>({{"0", 0}, {"-0", 0}, {"18446744073709551615", UINT64_MAX}},
                               {"18446744073709551616", "99999999999999999999999", "-1", "1.0",
                                "1e2", "0.5", "-0.0", "1E0", "true", "\"1\""});
  CheckIntegers<std::int64_t>(
      {{"-9223372036854775808", INT64_MIN}, {"9223372036854775807", INT64_MAX}, {"-0", 0}},
      {"-9223372036854775809", "9223372036854775808", "-18446744073709551616"});
  CheckIntegers<std::uint8_t>({{"255", 255}}, {"256", "-1"});
  CheckIntegers<std::int8_t>({{"127", 127}, {"-128", -128}}, {"128", "-129"});
  CheckIntegers<std::uint16_t>({{"65535", 65535}}, {"65536"});
  CheckIntegers<std::int32_t>({{"-2147483648", INT32_MIN}}, {"2147483648", "-2147483649"});
}

TEST(DecodeJSONObject, FillsRecordMembers) {
  Anchor a;
  ASSERT_TRUE(Decode(R"({"registry_unix_ns":18446744073709551615,"name":"a\u0000b\u00e9",
      "enabled":true,"extra":{"label":"l","counts":[-2147483648,7]},"blob":{"k":[1]},
      "items":[{"label":"x"},{"counts":[]}],"tags":{"Z":-9,"z":9},"ratio":-1.25e2,"note":""})",
                     a)
                  .ok());
  EXPECT_EQ(a.RegistryUnixNs, UINT64_MAX);
  EXPECT_EQ(a.Name, "a\0b\xc3\xa9"s);
  EXPECT_TRUE(a.Enabled);
  ASSERT_TRUE(a.Extra.has_value());
  EXPECT_EQ(a.Extra->Label, "l");
  EXPECT_EQ(a.Extra->Counts, (std::vector<std::int32_t>{INT32_MIN, 7}));
  EXPECT_EQ(a.Blob.Text, R"({"k":[1]})");
  ASSERT_EQ(a.Items.size(), 2u);
  EXPECT_EQ(a.Items[0].Label, "x");
  EXPECT_TRUE(a.Items[1].Label.empty());
  EXPECT_EQ(a.Tags, (std::map<std::string, std::int64_t>{{"Z", -9}, {"z", 9}}));
  EXPECT_EQ(a.Ratio, -125.0);
  EXPECT_EQ(a.Note, std::optional<std::string>(""));

  // The byte form of the data takes the same path.
  Anchor b;
  ASSERT_TRUE(DecodeJSONObject(base::AsBytes(R"({"name":"n"})"), 64, b).ok());
  EXPECT_EQ(b.Name, "n");
}

TEST(DecodeJSONObject, RawSpansAreExactValueText) {
  const std::string json =
      " {\"a\" :  -0.0E+1 ,\"b\":\"x\\\"y\\u00e9\",\"c\":null,\"d\":[ ],\n"
      "\"e\": {\"x\": [1, 2.50e3, \"\\u00e9\"] } }";
  RawMap m;
  ASSERT_TRUE(Decode(json, m).ok());
  EXPECT_EQ(m, (RawMap{{"a", {"-0.0E+1"}},
                       {"b", {R"("x\"y\u00e9")"}},
                       {"c", {"null"}},
                       {"d", {"[ ]"}},
                       {"e", {R"({"x": [1, 2.50e3, "\u00e9"] })"}}}));
  // A section can be read again under its own bound.
  RawMap inner;
  EXPECT_TRUE(DecodeJSONObject(m["e"].Text, m["e"].Text.size(), inner).ok());
  EXPECT_EQ(inner["x"].Text, R"([1, 2.50e3, "\u00e9"])");
}

TEST(DecodeJSONObject, NullAndAbsentMembers) {
  auto prefilled = [] {
    Anchor a;
    a.Name = "keep";
    a.RegistryUnixNs = 7;
    a.Extra = Inner{"old", {1}};
    a.Note = "old";
    a.Items = {Inner{"i", {}}};
    return a;
  };
  // Absent: nothing changes.
  Anchor a = prefilled();
  ASSERT_TRUE(Decode("{}", a).ok());
  EXPECT_EQ(a.Name, "keep");
  EXPECT_EQ(a.Note, "old");
  ASSERT_TRUE(a.Extra.has_value());

  // Null: optionals become empty, every other member is left as it was, a raw
  // member keeps the text.
  Anchor b = prefilled();
  ASSERT_TRUE(Decode(R"({"name":null,"registry_unix_ns":null,"extra":null,"note":null,
      "items":null,"blob":null,"tags":{"t":null}})",
                     b)
                  .ok());
  EXPECT_EQ(b.Name, "keep");
  EXPECT_EQ(b.RegistryUnixNs, 7u);
  EXPECT_FALSE(b.Extra.has_value());
  EXPECT_FALSE(b.Note.has_value());
  ASSERT_EQ(b.Items.size(), 1u);
  EXPECT_EQ(b.Blob.Text, "null");
  EXPECT_EQ(b.Tags, (std::map<std::string, std::int64_t>{{"t", 0}}));

  // Present: an optional is replaced by a fresh value, not merged.
  Anchor c = prefilled();
  ASSERT_TRUE(Decode(R"({"extra":{"label":"new"}})", c).ok());
  ASSERT_TRUE(c.Extra.has_value());
  EXPECT_EQ(c.Extra->Label, "new");
  EXPECT_TRUE(c.Extra->Counts.empty());
}

// `inner` at depth `levels` below the top-level object, reached through objects.
std::string NestedObjects(int levels, const std::string& inner) {
  std::string s = "{";
  for (int i = 0; i < levels; ++i) s += "\"a\":{";
  return s + inner + std::string(levels + 1, '}');
}

std::string NestedArrays(int levels) {
  return "{\"a\":" + std::string(levels, '[') + std::string(levels, ']') + "}";
}

// Node documents: the k-th "kids" array sits at depth 2k-1, its object at 2k.
std::string NestedNodes(int levels, const std::string& innermost) {
  std::string s = "{";
  for (int i = 0; i < levels; ++i) s += "\"kids\":[{";
  s += innermost;
  for (int i = 0; i < levels; ++i) s += "}]";
  return s + "}";
}

TEST(DecodeJSONObject, DepthBound) {
  EXPECT_TRUE(Accepted<RawMap>(NestedObjects(16, ""), 4096));
  EXPECT_FALSE(Accepted<RawMap>(NestedObjects(17, ""), 4096));
  EXPECT_FALSE(Accepted<RawMap>(NestedObjects(16, "\"b\":1"), 4096));
  EXPECT_TRUE(Accepted<RawMap>(NestedArrays(16), 4096));
  EXPECT_FALSE(Accepted<RawMap>(NestedArrays(17), 4096));
  EXPECT_FALSE(Accepted<RawMap>(NestedArrays(1000), 4096));

  EXPECT_TRUE(Accepted<Node>(NestedNodes(8, ""), 4096));              // object at 16
  EXPECT_FALSE(Accepted<Node>(NestedNodes(8, "\"kids\":[]"), 4096));  // array at 17
  EXPECT_FALSE(Accepted<Node>(NestedNodes(500, ""), 1 << 16));
}

std::string ManyMembers(int count) {
  std::string s = "{";
  for (int i = 0; i < count; ++i) s += (i ? ",\"m" : "\"m") + std::to_string(i) + "\":0";
  return s + "}";
}

std::string LongArray(int elements) {
  std::string s = "{\"a\":[";
  for (int i = 0; i < elements; ++i) s += i ? ",0" : "0";
  return s + "]}";
}

TEST(DecodeJSONObject, ValueBudgetCountsEveryValue) {
  // 2047 members and the top-level object are 2048 values.
  for (int members : {2047, 2048}) {
    std::string json = ManyMembers(members);
    bool want = members == 2047;
    EXPECT_EQ(Accepted<RawMap>(json, json.size()), want) << members;
    EXPECT_EQ((Accepted<std::map<std::string, int>>(json, json.size())), want) << members;
  }
  // The array counts too: top-level object, array and 2046 elements.
  for (int elements : {2046, 2047}) {
    std::string json = LongArray(elements);
    bool want = elements == 2046;
    EXPECT_EQ(Accepted<RawMap>(json, json.size()), want) << elements;
    EXPECT_EQ((Accepted<std::map<std::string, std::vector<int>>>(json, json.size())), want)
        << elements;
  }
}

TEST(DecodeJSONObjectWithin, ValueBudgetIsTheCallers) {
  const std::string json = LongArray(2047);  // 2049 values
  RawMap target;
  EXPECT_TRUE(cspwire::DecodeJSONObjectWithin(json, json.size(), 2048, target));
  EXPECT_FALSE(cspwire::DecodeJSONObjectWithin(json, json.size(), 2049, target));
  // The size bound stays.
  EXPECT_TRUE(cspwire::DecodeJSONObjectWithin(json, json.size() - 1, 4096, target));
}

TEST(DecodeJSONObject, SizeBound) {
  const std::string json = R"(  {"name":"n"}  )";
  EXPECT_TRUE(Accepted<Anchor>(json, json.size()));
  EXPECT_FALSE(Accepted<Anchor>(json, json.size() - 1));
  EXPECT_FALSE(Accepted<Anchor>("{}", 0));
  EXPECT_FALSE(Accepted<Anchor>("", 10));
}

TEST(RequireJSONObjectFields, ExactlyTheListedMembersNoneNull) {
  const Case cases[] = {
      {"a and b", R"({"a":1,"b":"x"})", true},
      {"b and a", R"({ "b" : [] , "a" : {} })", true},
      {"name through escape", R"({"a":1,"\u0062":false})", true},
      {"only a", R"({"a":1})", false},
      {"b null", R"({"a":1,"b":null})", false},
      {"b null with space", R"({"a":1,"b":  null  })", false},
      {"a, b and c", R"({"a":1,"b":2,"c":3})", false},
      {"a and B", R"({"a":1,"B":2})", false},
      {"a twice", R"({"a":1,"a":2})", false},
      {"not an object", R"(["a","b"])", false},
      {"broken syntax", R"({"a":1,"b":2,})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    base::Error err = RequireJSONObjectFields(c.json, 4096, {"a", "b"});
    EXPECT_EQ(err.ok(), c.accepted) << err;
    if (!c.accepted) {
      EXPECT_TRUE(base::Is(err, ErrJSONObjectRequired));
    }
  }
  // The size bound applies.
  const std::string ab = R"({"a":1,"b":2})";
  EXPECT_TRUE(RequireJSONObjectFields(ab, ab.size(), {"a", "b"}).ok());
  EXPECT_TRUE(
      base::Is(RequireJSONObjectFields(ab, ab.size() - 1, {"a", "b"}), ErrJSONObjectRequired));
  // A name listed twice does not let an unlisted member through.
  EXPECT_TRUE(base::Is(RequireJSONObjectFields(R"({"a":1,"x":2})", 4096, {"a", "a"}),
                       ErrJSONObjectRequired));
  EXPECT_TRUE(RequireJSONObjectFields("{}", 4096, {}).ok());
}

// Python's json module, made strict where it is lenient (duplicate names,
// NaN and Infinity, lone surrogates) and given the same depth and value bounds,
// must accept exactly what the reader accepts.
constexpr const char* kPythonReader = R"PY(
import json, re, sys
class Bad(Exception): pass
def pairs(p):
    if len({k for k, _ in p}) != len(p): raise Bad()
    return dict(p)
def constant(c): raise Bad()
surrogate = re.compile('[\ud800-\udfff]')
def walk(x, depth, count):
    count[0] += 1
    if depth > 16 or count[0] > 2048: raise Bad()
    if isinstance(x, str) and surrogate.search(x): raise Bad()
    if isinstance(x, dict):
        for k, y in x.items():
            if surrogate.search(k): raise Bad()
            walk(y, depth + 1, count)
    elif isinstance(x, list):
        for y in x: walk(y, depth + 1, count)
def accepts(data):
    try:
        text = data.decode('utf-8')
        if not text.lstrip(' \t\n\r').startswith('{'): return 0
        walk(json.loads(text, object_pairs_hook=pairs, parse_constant=constant), 0, [0])
        return 1
    except (ValueError, Bad, RecursionError):
        return 0
for line in open(sys.argv[1]):
    print(accepts(bytes.fromhex(line.strip())))
)PY";

TEST(DecodeJSONObject, AgreesWithStrictPythonReader) {
  TESTKIT_REQUIRE_PYTHON3();
  std::vector<std::string> inputs;
  for (const Case& c : kStructureCases) {
    if (!c.json.empty()) inputs.push_back(c.json);
  }
  for (int n : {16, 17}) {
    inputs.push_back(NestedObjects(n, ""));
    inputs.push_back(NestedArrays(n));
  }
  inputs.push_back(NestedObjects(16, "\"b\":1"));
  for (int n : {2047, 2048}) inputs.push_back(ManyMembers(n));
  for (int n : {2046, 2047}) inputs.push_back(LongArray(n));
  for (const auto& entry :
       std::filesystem::directory_iterator(std::string(QS_SOURCE_ROOT) + "/fuzz/corpus/json")) {
    std::ifstream file(entry.path(), std::ios::binary);
    inputs.emplace_back(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  }

  const std::string dir = testing::TempDir();
  const std::string inputPath = dir + "/json_reader_inputs.hex";
  const std::string scriptPath = dir + "/json_reader_oracle.py";
  {
    std::ofstream hex(inputPath), script(scriptPath);
    for (const std::string& in : inputs) hex << base::ToHex(base::AsBytes(in)) << "\n";
    script << kPythonReader;
  }
  FILE* out =
      popen((std::string(testkit::kPython3) + " " + scriptPath + " " + inputPath).c_str(), "r");
  ASSERT_NE(out, nullptr);
  std::string verdicts;
  for (int ch; (ch = std::fgetc(out)) != EOF;) {
    if (ch != '\n') verdicts.push_back(static_cast<char>(ch));
  }
  ASSERT_EQ(pclose(out), 0);
  ASSERT_EQ(verdicts.size(), inputs.size());
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    SCOPED_TRACE(base::ToHex(base::AsBytes(inputs[i].substr(0, 64))));
    EXPECT_EQ(Accepted<RawMap>(inputs[i], 1 << 16), verdicts[i] == '1');
  }
  std::filesystem::remove(inputPath);
  std::filesystem::remove(scriptPath);
}

// The member check reads every value; a secret among them is not left in
// freed memory.
TEST(RequireJSONObjectFieldsTest, LeavesNoValueTextInFreedMemory) {
  const std::string marker = "SecretMemberValue-0123456789abcdef";
  const std::string data =
      R"({"a":")" + marker + std::string(300, 'x') + R"(","b":[")" + marker + R"("]})";
  testkit::FreedMemoryWatch watch(base::AsBytes(std::string_view(marker)));
  EXPECT_FALSE(RequireJSONObjectFields(data, 4096, {"a", "b"}));
  EXPECT_TRUE(RequireJSONObjectFields(data, 4096, {"a", "c"}));
  watch.Stop();
  EXPECT_EQ(watch.Unwiped(), 0u);
}

}  // namespace
}  // namespace cspwire
