#include "companion/cspapplication/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "testkit/error_assert.h"

namespace cspapplication {
namespace {

std::string Canonical(std::string_view text) {
  base::Result<std::string> out = CanonicalizeArguments(text);
  EXPECT_TRUE(out) << testkit::ErrorOf(out);
  return out ? *out : std::string();
}

base::Error ParseError(std::string_view text, IntegerRule rule = IntegerRule::kNearestDouble) {
  return testkit::ErrorOf(parseJSON(text, rule));
}

std::string Nested(int levels, std::string_view open, std::string_view close) {
  std::string s;
  for (int i = 0; i < levels; ++i) s += open;
  for (int i = 0; i < levels; ++i) s += close;
  return s;
}

std::string ArrayOf(std::size_t n) {
  std::string s = "[";
  for (std::size_t i = 0; i < n; ++i) s += i ? ",0" : "0";
  return s + "]";
}

std::string ObjectOf(std::size_t n) {
  std::string s = "{";
  for (std::size_t i = 0; i < n; ++i) s += (i ? ",\"m" : "\"m") + std::to_string(i) + "\":0";
  return s + "}";
}

TEST(BoundedJSON, BoundsAtTheirLimits) {
  std::string exact = "\"" + std::string(kMaxJSONBytes - 2, 'x') + "\"";
  struct Case {
    std::string text;
    base::Error want;  // no error: accepted
  } cases[] = {
      {exact, {}},
      {exact + " ", ErrBoundedIJSONRequired},
      {"", ErrBoundedIJSONRequired},
      {Nested(16, "[", "]"), {}},
      {Nested(17, "[", "]"), ErrJSONNesting},
      {"{\"a\":" + Nested(15, "[", "]") + "}", {}},
      {"{\"a\":" + Nested(16, "[", "]") + "}", ErrJSONNesting},
      {Nested(16, "[", "]").insert(16, "7"), {}},  // a scalar at depth 16
      {ArrayOf(1024), {}},
      {ArrayOf(1025), ErrJSONArrayLimit},
      {ObjectOf(128), {}},
      {ObjectOf(129), ErrJSONObjectLimit},
  };
  for (const Case& c : cases) {
    base::Error err = ParseError(c.text);
    if (c.want) {
      EXPECT_TRUE(testkit::IsError(err, c.want)) << c.text.substr(0, 60);
    } else {
      EXPECT_FALSE(err) << err << " " << c.text.substr(0, 60);
    }
  }
}

// The y_ and n_ cases of the usual conformance suites that bear on these rules.
TEST(BoundedJSON, AcceptsAndRefuses) {
  const char* accepted[] = {
      "{}",
      "[]",
      "7",
      "\"\"",
      "null",
      "-0",
      "0.5e-3",
      "1E+2",
      " {} \n",
      R"({"a":[1,{"b":null}],"c":true})",
      R"("\ud83d\ude00")",
      R"("\u0000\/")",
      "[1e-400]",
      "\"\xc3\xa9\"",
  };
  for (const char* text : accepted) EXPECT_FALSE(ParseError(text)) << text;

  struct Case {
    std::string text;
    base::Error want;
  } refused[] = {
      {"{}{}", ErrTrailingJSON},
      {"[] x", ErrTrailingJSON},
      {"[01]", ErrJSONArrayTerminator},
      {"[1,]", ErrJSONToken},
      {"[1 2]", ErrJSONArrayTerminator},
      {"[1}", ErrJSONArrayTerminator},
      {"[1", ErrJSONArrayTerminator},
      {"{\"a\":1]", ErrJSONObjectTerminator},
      {"{\"a\":1,}", ErrJSONObjectName},
      {"{a:1}", ErrJSONObjectName},
      {"{\"a\" 1}", ErrJSONToken},
      {"[.5]", ErrJSONToken},
      {"[+1]", ErrJSONToken},
      {"[1.]", ErrJSONToken},
      {"[NaN]", ErrJSONToken},
      {"[tru]", ErrJSONToken},
      {"[\"a\tb\"]", ErrJSONToken},  // bare control character
      {"[\"\\x\"]", ErrJSONToken},
      {"[1e400]", ErrIJSONNumber},
      {"[-1e400]", ErrIJSONNumber},
      {"\"\xff\"", ErrBoundedIJSONRequired},
      {"\"\xed\xa0\x80\"", ErrBoundedIJSONRequired},  // an encoded surrogate
      {R"("\ud83d")", ErrBoundedIJSONRequired},
      {R"("\ude00")", ErrBoundedIJSONRequired},
      {R"("\ud83d\n")", ErrBoundedIJSONRequired},
      {R"("\ud83d\u0041")", ErrBoundedIJSONRequired},
      {R"("\ud83d\ud83d")", ErrBoundedIJSONRequired},
      {R"({"a":1,"a":2})", ErrDuplicateJSONName},
      {R"({"a":1,"\u0061":2})", ErrDuplicateJSONName},
      // Past the first few members, against members before and after the eighth.
      {R"({"a":1,"b":2,"c":3,"d":4,"e":5,"f":6,"g":7,"h":8,"i":9,"b":0})", ErrDuplicateJSONName},
      {R"({"a":1,"b":2,"c":3,"d":4,"e":5,"f":6,"g":7,"h":8,"i":9,"j":0,"i":1})",
       ErrDuplicateJSONName},
      {R"({"a":1,"b":2,"c":3,"d":4,"e":5,"f":6,"g":7,"h":8,"\u0068":9})", ErrDuplicateJSONName},
  };
  for (const Case& c : refused) EXPECT_TRUE(testkit::IsError(ParseError(c.text), c.want)) << c.text;
}

TEST(BoundedJSON, NamesCompareAfterUnescapingWithoutNormalisation) {
  // "é" precomposed and "e" with a combining acute are different names.
  EXPECT_FALSE(ParseError("{\"\xc3\xa9\":1,\"e\\u0301\":2}"));
  EXPECT_FALSE(ParseError(R"({"a":1,"b":2,"c":3,"d":4,"e":5,"f":6,"g":7,"h":8,"i":9,"j":0})"));
  EXPECT_TRUE(testkit::IsError(ParseError("{\"\xc3\xa9\":1,\"\\u00e9\":2}"), ErrDuplicateJSONName));
}

TEST(BoundedJSON, NumbersReadAsNearestDouble) {
  struct Case {
    const char* text;
    double want;
  } cases[] = {
      {"1e-400", 0},
      {"0e400", 0},
      {"-1e-400", -0.0},
      // Exactly half the smallest subnormal rounds to even: zero.
      {"2."
       "4703282292062327208828439643411068618252990130716238221279284125033775363510437593264991818"
       "0817996189898282347722858865463328355177969898199387398005390939063150356595155702263922908"
       "5839244910518443593180284993653615250031937045767824921936562366986365848075700158576926990"
       "3706311928279558551332927834338409351978015531246597263579574622766465272827220056374006485"
       "4999770965994704540208281662262378573934507363390079677619305775067401763246736009689513405"
       "3553745851666113422376667860416215968046191446729184030053005753084904876539171138659164623"
       "9524912623653881879636239373280423891018672348497668235089863388587925628302755995657524455"
       "5072551893136908362547791869486679949683240497058210285131854513962138377228261454376934125"
       "32098591327667236328125e-324",
       0},
      // One more digit tips it to the smallest subnormal.
      {"2."
       "4703282292062327208828439643411068618252990130716238221279284125033775363510437593264991818"
       "0817996189898282347722858865463328355177969898199387398005390939063150356595155702263922908"
       "5839244910518443593180284993653615250031937045767824921936562366986365848075700158576926990"
       "3706311928279558551332927834338409351978015531246597263579574622766465272827220056374006485"
       "4999770965994704540208281662262378573934507363390079677619305775067401763246736009689513405"
       "3553745851666113422376667860416215968046191446729184030053005753084904876539171138659164623"
       "9524912623653881879636239373280423891018672348497668235089863388587925628302755995657524455"
       "5072551893136908362547791869486679949683240497058210285131854513962138377228261454376934125"
       "32098591327667236328126e-324",
       4.9406564584124654e-324},
      {"1.7976931348623157e308", 1.7976931348623157e308},
      // Just below the halfway point to 2^1024: still the largest double.
      {"1797693134862315807937289714053034150799341327100378269361737789804449682927647509466490179"
       "7758720709633028641669288791094655554785194040263065748867150582068190890200070838367627385"
       "4845817711531764475730270069855571366959622842914819860834936475292719074168444365510704342"
       "711559699508093042880177904174497791.9",
       1.7976931348623157e308},
  };
  for (const Case& c : cases) {
    base::Result<jsonValue> v = parseJSON(c.text);
    ASSERT_TRUE(v) << v.error() << " " << std::string_view(c.text).substr(0, 30);
    EXPECT_EQ(v->number, c.want) << std::string_view(c.text).substr(0, 30);
    EXPECT_EQ(std::signbit(v->number), std::signbit(c.want));
    EXPECT_EQ(v->numberText, c.text);  // kept for exact comparison
  }
  // The exact halfway point to 2^1024 rounds to even, which is 2^1024: refused.
  EXPECT_TRUE(testkit::IsError(
      ParseError("179769313486231580793728971405303415079934132710037826936173778980444968292764750"
                 "946649017977587207096330286416692887910946555547851940402630657488671505820681908"
                 "902000708383676273854845817711531764475730270069855571366959622842914819860834936"
                 "475292719074168444365510704342711559699508093042880177904174497792"),
      ErrIJSONNumber));
}

TEST(BoundedJSON, ExactIntegerRule) {
  struct Case {
    const char* text;
    bool exact;
  } cases[] = {
      {"9007199254740992", true},         {"-9007199254740993", false},
      {"9007199254740993", false},        {"18446744073709551616", true},  // 2^64
      {"1152921504606846976", true},                                       // 2^60
      {"1152921504606847000", false},   // how RFC 8785 writes 2^60
      {"295147905179352825856", true},  // 2^68
      {"295147905179352830000", false},   {"1.152921504606847e18", true},  // not an integer literal
      {"12345678901234567890123", false},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(ParseError(c.text)) << c.text;
    base::Error err = ParseError(c.text, IntegerRule::kExactIntegers);
    if (c.exact) {
      EXPECT_FALSE(err) << c.text;
    } else {
      EXPECT_TRUE(testkit::IsError(err, ErrIJSONNumber)) << c.text;
    }
  }
}

TEST(Canonical, WriterForms) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"{}", "{}"},
      {" { \"b\" : 1 , \"a\" : [ 1.0 , 1E2 , -0 ] } ", R"({"a":[1,100,0],"b":1})"},
      {R"({"n":[0.000001,0.0000001,1e20,1e21,1e-400,0.1,-1.5e-7,123e18]})",
       R"({"n":[0.000001,1e-7,100000000000000000000,1e+21,0,0.1,-1.5e-7,123000000000000000000]})"},
      {"{\"b\":0,\"a\":0,\"\xc3\xa9\":0}", "{\"a\":0,\"b\":0,\"\xc3\xa9\":0}"},
      // U+1F600 (surrogates D83D DE00) before U+FF61, though its UTF-8 is larger.
      {"{\"\xef\xbd\xa1\":1,\"\xf0\x9f\x98\x80\":2}",
       "{\"\xf0\x9f\x98\x80\":2,\"\xef\xbd\xa1\":1}"},
      {R"({"ab":1,"a":2})", R"({"a":2,"ab":1})"},
      {R"({"s":"\u0001\t\u2028\u007f\/\"\\\b\f\n\r\u001F"})",
       "{\"s\":\"\\u0001\\t\xe2\x80\xa8\x7f/\\\"\\\\\\b\\f\\n\\r\\u001f\"}"},
      {R"({"s":"\ud83d\ude00"})", "{\"s\":\"\xf0\x9f\x98\x80\"}"},
      {R"({"x":{"z":null,"y":[true,false]}})", R"({"x":{"y":[true,false],"z":null}})"},
  };
  for (const Case& c : cases) EXPECT_EQ(Canonical(c.in), c.out) << c.in;
  for (const char* notObject : {"[]", "null", "7", "{", "{}{}"}) {
    EXPECT_TRUE(testkit::IsError(testkit::ErrorOf(CanonicalizeArguments(notObject)),
                                 ErrArgumentsObjectRequired))
        << notObject;
  }
}

TEST(Canonical, Utf16Order) {
  EXPECT_TRUE(utf16Less("\xf0\x9f\x98\x80", "\xef\xbd\xa1"));
  EXPECT_FALSE(utf16Less("\xef\xbd\xa1", "\xf0\x9f\x98\x80"));
  EXPECT_TRUE(utf16Less("a", "ab"));
  EXPECT_FALSE(utf16Less("a", "a"));
  EXPECT_TRUE(utf16Less("\xed\x9f\xbf", "\xee\x80\x80"));      // U+D7FF before U+E000
  EXPECT_TRUE(utf16Less("\xf4\x8f\xbf\xbf", "\xee\x80\x80"));  // U+10FFFF before U+E000
}

}  // namespace
}  // namespace cspapplication
