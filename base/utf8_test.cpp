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
      {"\xC3\xA9", true},           // é
      {"\xE2\x82\xAC", true},       // €
      {"\xF0\x9F\x98\x80", true},   // U+1F600
      {"\xC0\xAF", false},          // overlong '/'
      {"\xE0\x80\xAF", false},      // overlong
      {"\xED\xA0\x80", false},      // surrogate U+D800
      {"\xF4\x90\x80\x80", false},  // above U+10FFFF
      {"\xC3", false},              // truncated
      {"\x80", false},              // lone continuation
      {"\xFF", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ValidUTF8(c.text), c.valid) << testing::PrintToString(c.text);
}

// The encoder's bytes at each length boundary (RFC 3629 table), and each
// decodes back to its code point.
TEST(UTF8, AppendKnownAnswers) {
  struct Case {
    char32_t codePoint;
    std::string_view bytes;
  } cases[] = {
      {0x00, std::string_view("\x00", 1)},
      {0x7F, "\x7F"},
      {0x80, "\xC2\x80"},
      {0x7FF, "\xDF\xBF"},
      {0x800, "\xE0\xA0\x80"},
      {0xFFFD, "\xEF\xBF\xBD"},
      {0xFFFF, "\xEF\xBF\xBF"},
      {0x10000, "\xF0\x90\x80\x80"},
      {0x10FFFF, "\xF4\x8F\xBF\xBF"},
  };
  for (const auto& c : cases) {
    std::string out = "x";
    AppendUTF8(out, c.codePoint);
    EXPECT_EQ(out, "x" + std::string(c.bytes)) << static_cast<std::uint32_t>(c.codePoint);
    std::size_t pos = 1;
    char32_t back = 0;
    ASSERT_TRUE(DecodeUTF8(out, pos, back));
    EXPECT_EQ(back, c.codePoint);
    EXPECT_EQ(pos, out.size());
  }
}

}  // namespace
}  // namespace base
