#include "base/utf8.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(UTF8, ValidityTable) {
  struct Case {
    std::string_view text;
    bool valid;
  } cases[] = {
      {"", true},
      {"plain ascii", true},
      {"\xC3\xA9", true},                // é
      {"\xE2\x82\xAC", true},            // €
      {"\xF0\x9F\x98\x80", true},        // U+1F600
      {"\xC0\xAF", false},               // overlong '/'
      {"\xE0\x80\xAF", false},           // overlong
      {"\xED\xA0\x80", false},           // surrogate U+D800
      {"\xF4\x90\x80\x80", false},       // above U+10FFFF
      {"\xC3", false},                   // truncated
      {"\x80", false},                   // lone continuation
      {"\xFF", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidUTF8(c.text), c.valid) << testing::PrintToString(c.text);
}

}  // namespace
}  // namespace base
