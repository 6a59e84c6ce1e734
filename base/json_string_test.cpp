#include "base/json_string.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "base/bytes.h"

namespace base {
namespace {

using namespace std::literals;

struct Case {
  std::string_view name;
  std::string_view input;
  std::string_view written;
};

// Worked out from the rules by testdata/json_string/make_cases.py.
constexpr Case kCases[] = {
    {"empty", ""sv, "\"\""sv},
    {"plain ASCII", "plain ASCII text 0123 ~"sv, "\"plain ASCII text 0123 ~\""sv},
    {"quote, backslash, solidus", "q \" b \\ s /"sv, "\"q \\\" b \\\\ s /\""sv},
    {"markup characters", "<script>a && b</script>"sv,
     "\"\\u003cscript\\u003ea \\u0026\\u0026 b\\u003c/script\\u003e\""sv},
    {"line and paragraph separators", "x\xe2\x80\xa8y\xe2\x80\xa9z"sv, "\"x\\u2028y\\u2029z\""sv},
    {"neighbours of the separators", "\xe2\x80\xa7\xe2\x80\xaa\xe2\x80\x98"sv,
     "\"\xe2\x80\xa7\xe2\x80\xaa\xe2\x80\x98\""sv},
    {"short escapes", "\x08\x0c\x0a\x0d\x09"sv, "\"\\b\\f\\n\\r\\t\""sv},
    {"other control characters", "\x00\x01\x0b\x0e\x1b\x1f"sv,
     "\"\\u0000\\u0001\\u000b\\u000e\\u001b\\u001f\""sv},
    {"DEL stays",
     "a\x7f"
     "b"sv,
     "\"a\x7f"
     "b\""sv},
    {"two-byte characters", "caf\xc3\xa9 \xc3\xbc\xc3\x9f \xc2\x80\xdf\xbf"sv,
     "\"caf\xc3\xa9 \xc3\xbc\xc3\x9f \xc2\x80\xdf\xbf\""sv},
    {"three-byte characters",
     "\xe0\xa0\x80 \xe2\x82\xac \xe4\xb8\xad \xef\xbb\xbf \xef\xbf\xbd \xef\xbf\xbf"sv,
     "\"\xe0\xa0\x80 \xe2\x82\xac \xe4\xb8\xad \xef\xbb\xbf \xef\xbf\xbd \xef\xbf\xbf\""sv},
    {"four-byte characters", "\xf0\x90\x80\x80 \xf0\x9f\x98\x80 \xf4\x8f\xbf\xbf"sv,
     "\"\xf0\x90\x80\x80 \xf0\x9f\x98\x80 \xf4\x8f\xbf\xbf\""sv},
    {"lone continuation byte",
     "a\x80"
     "b"sv,
     "\"a\xef\xbf\xbd"
     "b\""sv},
    {"run of continuation bytes", "\x80\xbf"sv, "\"\xef\xbf\xbd\xef\xbf\xbd\""sv},
    {"truncated two-byte sequence at the end", "ok\xc3"sv, "\"ok\xef\xbf\xbd\""sv},
    {"truncated three-byte sequence before ASCII",
     "\xe2\x82"
     "a"sv,
     "\"\xef\xbf\xbd\xef\xbf\xbd"
     "a\""sv},
    {"truncated four-byte sequence", "\xf0\x9f\x98"sv,
     "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""sv},
    {"truncated separator", "\xe2\x80"sv, "\"\xef\xbf\xbd\xef\xbf\xbd\""sv},
    {"overlong two-byte form", "\xc0\xaf"sv, "\"\xef\xbf\xbd\xef\xbf\xbd\""sv},
    {"overlong two-byte form of DEL", "\xc1\xbf"sv, "\"\xef\xbf\xbd\xef\xbf\xbd\""sv},
    {"overlong three-byte form", "\xe0\x80\xaf"sv, "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""sv},
    {"overlong four-byte form", "\xf0\x80\x80\xaf"sv,
     "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""sv},
    {"high surrogate", "\xed\xa0\x80"sv, "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""sv},
    {"low surrogate", "\xed\xbf\xbf"sv, "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""sv},
    {"above U+10FFFF", "\xf4\x90\x80\x80"sv,
     "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""sv},
    {"lead byte past F4", "\xf5\x80\x80\x80"sv,
     "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""sv},
    {"bytes that never occur", "\xfe\xff"sv, "\"\xef\xbf\xbd\xef\xbf\xbd\""sv},
    {"invalid bytes inside a plain run",
     "ab\xff"
     "cd<e\xc3\xa9"
     "f\x80"sv,
     "\"ab\xef\xbf\xbd"
     "cd\\u003ce\xc3\xa9"
     "f\xef\xbf\xbd\""sv},
    {"valid character after a bad lead", "\xe2\xe2\x80\xa8"sv, "\"\xef\xbf\xbd\\u2028\""sv},
};

TEST(JSONString, WritesEachCaseAsTheRulesSay) {
  for (const Case& c : kCases) {
    std::string out;
    AppendJSONString(out, c.input);
    EXPECT_EQ(out, c.written) << c.name << ": input hex " << ToHex(AsBytes(c.input));
  }
}

TEST(JSONString, AppendsAfterWhatIsThere) {
  std::string out = "{\"a\":";
  AppendJSONString(out, "<\xff");
  out.push_back('}');
  EXPECT_EQ(out, "{\"a\":\"\\u003c\xef\xbf\xbd\"}");
}

}  // namespace
}  // namespace base
