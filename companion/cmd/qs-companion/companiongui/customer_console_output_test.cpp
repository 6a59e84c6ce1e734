#include "companion/cmd/qs-companion/companiongui/customer_console_output.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/utf8.h"

namespace companiongui {
namespace {

struct Case {
  std::vector<std::string> writes;
  std::string shown;
};

TEST(customerConsoleOutput, ShowsFilteredText) {
  const std::vector<Case> cases = {
      {{"a\rb\r\nc"}, "a\nb\nc"},
      {{"a", "\r", "\n", "b", "\r", "c"}, "a\nb\nc"},
      {{"\x1b[31mred\x1b[0m"}, "red"},
      {{"\x1b]0;title\x07x", "\x1b]2;t\x1b\\y"}, "xy"},
      {{"\x1b[", "1;2", "H!"}, "!"},
      {{"\xc3", "\xa9"}, "\xc3\xa9"},
      {{"\xe2\x82", "\xac"}, "\xe2\x82\xac"},
      {{"t\tab\x01\x7f"}, "t\tab"},
      {{"\xc2\x85z"}, "z"},
      {{"\xff"}, "\xef\xbf\xbd"},
  };
  for (const Case& c : cases) {
    customerConsoleOutput out;
    for (const std::string& w : c.writes) EXPECT_EQ(out.Write(w), w.size());
    EXPECT_EQ(out.Text(), c.shown) << c.writes.front();
  }
}

TEST(customerConsoleOutput, KeepsTheLastBytesFromACharacterStart) {
  customerConsoleOutput ascii;
  std::string digits;
  for (int i = 0; i < 40000; ++i) digits.push_back(static_cast<char>('0' + i % 10));
  ascii.Write(digits);
  EXPECT_EQ(ascii.Text(), digits.substr(40000 - 32768));

  // Two-byte characters, 20000 of them (40000 bytes): 32768 is even, but one
  // byte of ASCII up front shifts every character, so the last 32768 bytes
  // start inside one and the cut moves on to the next character.
  customerConsoleOutput wide;
  std::string text = "x";
  for (int i = 0; i < 20000; ++i) text += "\xc3\xa9";
  wide.Write(text);
  std::string shown = wide.Text();
  EXPECT_LE(shown.size(), kCustomerConsoleOutputKept);
  EXPECT_GE(shown.size(), kCustomerConsoleOutputKept - 1);
  EXPECT_TRUE(base::ValidUTF8(shown));
  EXPECT_EQ(shown.substr(0, 2), "\xc3\xa9");
}

TEST(customerConsoleOutput, CutsInStepsWhileAppending) {
  // Many writes: the text stays at most 32768 bytes after each, and the
  // newest bytes are the ones kept.
  customerConsoleOutput out;
  for (int i = 0; i < 100; ++i) {
    out.Write(std::string(1000, 'a' + i % 26));
    ASSERT_LE(out.Text().size(), kCustomerConsoleOutputKept);
  }
  std::string last = out.Text();
  EXPECT_EQ(last.back(), 'a' + 99 % 26);
}

TEST(customerConsoleOutput, ClearEmptiesTextAndPending) {
  customerConsoleOutput out;
  out.Write("shown\xc3");  // a character left half
  out.Write("\x1b[");      // and an escape left open
  out.Clear();
  EXPECT_EQ(out.Text(), "");
  out.Write("\xa9m");
  // The half character and the escape were forgotten: the lone continuation
  // byte is shown as a replacement and "m" is text again.
  EXPECT_EQ(out.Text(), "\xef\xbf\xbdm");
  EXPECT_EQ(customerConsoleOutputText(nullptr), "");
  clearCustomerConsoleOutput(nullptr);
}

}  // namespace
}  // namespace companiongui
