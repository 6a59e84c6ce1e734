#include "base/classic_json.h"

#include <gtest/gtest.h>

#include <fstream>
#include <limits>
#include <sstream>

#include "base/bytes.h"

namespace base {
namespace {

std::string Rewrite(std::string_view text) {
  auto value = ReadClassicJSON(text);
  if (!value) return "error: " + value.error().Message();
  auto out = WriteClassicJSON(*value);
  if (!out) return "error: " + out.error().Message();
  return *out;
}

// Documents re-written by the Python reference (testdata/classic_json/make_vectors.py).
TEST(ClassicJSON, RewritesAsTheReference) {
  std::ifstream in(std::string(qs_test::SourceRoot()) + "/base/testdata/classic_json/vectors.txt");
  ASSERT_TRUE(in) << "vectors missing";
  std::string line;
  int cases = 0;
  while (std::getline(in, line)) {
    auto tab = line.find('\t');
    ASSERT_NE(tab, std::string::npos);
    auto input = FromHex(std::string_view(line).substr(0, tab));
    auto expected = FromHex(std::string_view(line).substr(tab + 1));
    ASSERT_TRUE(input && expected);
    std::string text(input->begin(), input->end());
    EXPECT_EQ(Rewrite(text), std::string(expected->begin(), expected->end())) << text;
    ++cases;
  }
  EXPECT_GT(cases, 0);
}

TEST(ClassicJSON, LenientStringsAndNumbers) {
  struct Case {
    std::string_view text;
    std::string_view written;
  } cases[] = {
      {"\"\xFF\"", "\"\uFFFD\""},                      // invalid byte read as U+FFFD
      {"\"a\xE2\x82\"", "\"a\uFFFD\uFFFD\""},          // truncated sequence: one per byte
      {"\"\xC0\xAF\"", "\"\uFFFD\uFFFD\""},            // overlong form
      {"\"\xED\xA0\x80\"", "\"\uFFFD\uFFFD\uFFFD\""},  // encoded surrogate
      {"\"\\ud800\"", "\"\uFFFD\""},                   // lone high surrogate
      {"\"\\udc00x\"", "\"\uFFFDx\""},                 // lone low surrogate
      {"\"\\ud800\\u0041\"", "\"\uFFFDA\""},           // high followed by a non-low escape
      {"\"\\uD83D\\uDE00\"", "\"\xF0\x9F\x98\x80\""},  // upper-case hex pair
      {"1e-400", "0"},                                 // underflow reads as zero
      {"-0", "-0"},
      {"1E2", "100"},
      {"0.1e1", "1"},
      {"123456789e-15", "1.23456789e-7"},
  };
  for (const auto& c : cases) EXPECT_EQ(Rewrite(c.text), c.written) << c.text;
}

// Plain runs are read several bytes at a time: a byte that ends the run
// (quote, escape, control, non-ASCII) is found at every offset in it.
TEST(ClassicJSON, PlainRunsEndAtEveryOffset) {
  struct Case {
    std::string_view inserted;  // raw in the document
    std::string read;           // as read
    bool valid;
  } cases[] = {
      {"\\\"", "\"", true},
      {"\\n", "\n", true},
      {"\xC3\xA9", "\xC3\xA9", true},
      {"\xFF", "\xEF\xBF\xBD", true},
      {"\x7F", "\x7F", true},
      {"\x1F", "", false},
      {"\t", "", false},
  };
  for (const auto& c : cases) {
    for (std::size_t at = 0; at <= 20; ++at) {
      const std::string before(at, 'a'), after(20 - at, 'b');
      auto value = ReadClassicJSON("\"" + before + std::string(c.inserted) + after + "\"");
      SCOPED_TRACE(testing::Message() << "offset " << at << " of " << c.read);
      ASSERT_EQ(value.has_value(), c.valid);
      if (c.valid) {
        EXPECT_EQ(*value->AsString(), before + c.read + after);
      }
    }
  }
  // A run that reaches the end of the text without its closing quote.
  EXPECT_FALSE(ReadClassicJSON("\"" + std::string(19, 'a')).has_value());
}

TEST(ClassicJSON, RefusesMalformedText) {
  struct Case {
    std::string_view text;
    const Error* want;
  } cases[] = {
      {"", &ErrClassicJSONSyntax},
      {"{", &ErrClassicJSONSyntax},
      {"{\"a\":1,}", &ErrClassicJSONSyntax},
      {"[1,]", &ErrClassicJSONSyntax},
      {"{\"a\" 1}", &ErrClassicJSONSyntax},
      {"{a:1}", &ErrClassicJSONSyntax},
      {"01", &ErrClassicJSONSyntax},
      {"1.", &ErrClassicJSONSyntax},
      {".5", &ErrClassicJSONSyntax},
      {"+1", &ErrClassicJSONSyntax},
      {"1e", &ErrClassicJSONSyntax},
      {"NaN", &ErrClassicJSONSyntax},
      {"tru", &ErrClassicJSONSyntax},
      {"\"a\x01\"", &ErrClassicJSONSyntax},
      {"\"\\x\"", &ErrClassicJSONSyntax},
      {"\"\\u12\"", &ErrClassicJSONSyntax},
      {"\"abc", &ErrClassicJSONSyntax},
      {"{} {}", &ErrClassicJSONSyntax},
      {"{}\x0b", &ErrClassicJSONSyntax},
      {"1e400", &ErrClassicJSONNumberRange},
      {"-1e400", &ErrClassicJSONNumberRange},
  };
  for (const auto& c : cases) {
    auto value = ReadClassicJSON(c.text);
    ASSERT_FALSE(value) << c.text;
    EXPECT_TRUE(Is(value.error(), *c.want)) << c.text << ": " << value.error().Message();
  }
}

TEST(ClassicJSON, NestingBound) {
  auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(ReadClassicJSON(nested(kClassicJSONMaxDepth)));
  auto deep = ReadClassicJSON(nested(kClassicJSONMaxDepth + 1));
  ASSERT_FALSE(deep);
  EXPECT_TRUE(Is(deep.error(), ErrClassicJSONTooDeep));
  std::string objects;
  for (std::size_t i = 0; i <= kClassicJSONMaxDepth; ++i) objects += "{\"a\":";
  objects += "1" + std::string(kClassicJSONMaxDepth + 1, '}');
  auto deepObjects = ReadClassicJSON(objects);
  ASSERT_FALSE(deepObjects);
  EXPECT_TRUE(Is(deepObjects.error(), ErrClassicJSONTooDeep));
}

TEST(ClassicJSON, ObjectOnly) {
  for (std::string_view text : {"null", "[]", "1", "\"{}\""}) {
    auto object = ReadClassicObject(text);
    ASSERT_FALSE(object) << text;
    EXPECT_TRUE(Is(object.error(), ErrClassicJSONNotObject)) << text;
  }
  EXPECT_TRUE(ReadClassicObject(" {} \n"));
}

TEST(ClassicJSON, LookupExactAndIgnoringCase) {
  auto object = ReadClassicObject(
      R"({"Name":"first","name":"second","NAME":"third","other":1,"other":2,"ſize":3,"Kind":"k"})");
  ASSERT_TRUE(object);
  EXPECT_EQ(object->Find("name")->StringOr(), "second");
  EXPECT_EQ(object->Find("Name")->StringOr(), "first");
  EXPECT_EQ(object->Find("nAmE"), nullptr);
  EXPECT_EQ(object->Find("nAmE", ClassicMatch::kIgnoreCase)->StringOr(), "third");
  EXPECT_EQ(object->Find("other")->NumberOr(), 2);
  EXPECT_EQ(object->Find("SIZE", ClassicMatch::kIgnoreCase)->NumberOr(), 3);
  EXPECT_EQ(object->Find("\u212Aind", ClassicMatch::kIgnoreCase)->StringOr(), "k");
  EXPECT_EQ(object->Find("nam", ClassicMatch::kIgnoreCase), nullptr);
  EXPECT_EQ(object->Find("names", ClassicMatch::kIgnoreCase), nullptr);
  EXPECT_FALSE(ClassicNamesEqualFold("\xC3\xA9", "\xC3\x89"));  // é, É: only ASCII letters fold
  EXPECT_EQ(object->Members().size(), 7u);
  EXPECT_EQ(object->SortedNames(),
            (std::vector<std::string>{"Kind", "NAME", "Name", "name", "other", "ſize"}));

  // A lenient field read: missing or mistyped is the empty value.
  EXPECT_EQ(object->Find("other")->StringOr("none"), "none");
  EXPECT_FALSE(object->Find("Name")->BoolOr());
}

TEST(ClassicJSON, SetReplacesEveryRepeat) {
  auto object = ReadClassicObject(R"({"a":1,"b":2,"a":3})");
  ASSERT_TRUE(object);
  object->Set("a", ClassicValue::String("x"));
  EXPECT_EQ(object->Members().size(), 2u);
  EXPECT_EQ(*WriteClassicJSON(*object), R"({"a":"x","b":2})");
  EXPECT_TRUE(object->Erase("b"));
  EXPECT_FALSE(object->Erase("b"));
  EXPECT_EQ(*WriteClassicJSON(*object), R"({"a":"x"})");
}

TEST(ClassicJSON, WriterEscapesBuiltStrings) {
  ClassicObject object;
  object.Set("path", ClassicValue::String("/tmp/\xFF<&>\u2028\x7f\x1b"));
  object.Set("list", ClassicValue::Array({ClassicValue::Bool(false), ClassicValue::Null(),
                                          ClassicValue::Number(0.25)}));
  EXPECT_EQ(*WriteClassicJSON(object),
            "{\"list\":[false,null,0.25],\"path\":\"/tmp/"
            "\xef\xbf\xbd\\u003c\\u0026\\u003e\\u2028\x7f\\u001b\"}");
}

TEST(ClassicJSON, WriterRefusesNonFiniteNumbers) {
  for (double d :
       {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
        -std::numeric_limits<double>::infinity()}) {
    ClassicObject object;
    object.Set("n", ClassicValue::Array({ClassicValue::Number(d)}));
    auto out = WriteClassicJSON(object);
    ASSERT_FALSE(out);
    EXPECT_TRUE(Is(out.error(), ErrClassicJSONUnsupportedNumber));
  }
}

TEST(ClassicJSON, NumbersReadBack) {
  for (double d : {1.0, 0.1, 1e21, 1e-6, 9.99999999999999e-7, 1e20 + 65536, 5e-324,
                   1.7976931348623157e308, -123.456, 4503599627370497.0}) {
    std::string text = FormatClassicNumber(d);
    auto back = ReadClassicJSON(text);
    ASSERT_TRUE(back) << text;
    EXPECT_EQ(*back->AsNumber(), d) << text;
  }
  EXPECT_EQ(FormatClassicNumber(1e-6), "0.000001");
  EXPECT_EQ(FormatClassicNumber(9.99999999999999e-7), "9.99999999999999e-7");
  EXPECT_EQ(FormatClassicNumber(-1e21), "-1e+21");
  EXPECT_EQ(FormatClassicNumber(999999999999999900000.0), "999999999999999900000");
}

}  // namespace
}  // namespace base
