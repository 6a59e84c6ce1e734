#include "companion/cmd/qs-companion/productconsole/console_output_filter.h"

#include <gtest/gtest.h>

#include <vector>

#include "testkit/fake_product_console.h"

namespace productconsole {
namespace {

std::string Shown(const std::vector<std::string>& writes) {
  consoleOutputFilter filter;
  std::string out;
  for (const auto& w : writes) filter.Filter(w, out);
  return out;
}

TEST(ConsoleOutputFilterTest, DropsTerminalControls) {
  struct Case {
    std::string name;
    std::vector<std::string> writes;
    std::string want;
  };
  const Case cases[] = {
      {"title",
       {"a\x1b]0;x\x07"
        "b\n"},
       "ab\n"},
      {"clipboard", {"a\x1b]52;c;aGVsbG8=\x1b\\b\n"}, "ab\n"},
      {"erase screen", {"a\x1b[2Jb\n"}, "ab\n"},
      {"colour", {"\x1b[1;31mred\x1b[0m\n"}, "red\n"},
      {"two-byte escape",
       {"a\x1b"
        "7b"},
       "ab"},
      {"raw C1 byte",
       {"a\x9b"
        "2Jb"},
       "a\xef\xbf\xbd"
       "2Jb"},
      {"encoded C1",
       {"a\xc2\x9b"
        "2Jb"},
       "a2Jb"},
      {"C0 and DEL", {"a\x01\x08\x0b\x0c\x7f\tb"}, "a\tb"},
      {"line ends", {"a\r\nb\rc"}, "a\nb\nc"},
      {"CR then LF in the next write", {"a\r", "\nb"}, "a\nb"},
      {"split character", {"gr\xc3", "\xbc\xc3\x9f"}, "gr\xc3\xbc\xc3\x9f"},
      {"split four bytes", {"\xf0\x9f", "\x98", "\x80"}, "\xf0\x9f\x98\x80"},
      {"split escape",
       {"a\x1b]0;ti",
        "tle\x07"
        "b"},
       "ab"},
      {"broken sequence",
       {"\xc3"
        "a"},
       "\xef\xbf\xbd"
       "a"},
      {"overlong", {"\xc0\xaf"}, "\xef\xbf\xbd\xef\xbf\xbd"},
      {"surrogate", {"\xed\xa0\x80"}, "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"plain", {"Kern bereit.\n"}, "Kern bereit.\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(Shown(c.writes), c.want) << c.name;
}

TEST(ConsoleOutputFilterTest, NoControlByteReachesTheWriter) {
  auto sink = std::make_shared<testkit::FakeConsoleWriter>();
  filteredLocalTextWriter writer(sink);
  writer.WriteText("x\x1b]0;owned\x07");
  writer.WriteText("\x1b]52;c;cGFzc3dvcmQ=\x1b\\\x1b[2J\x9b\xc2\x9b");
  writer.WriteText("y\r\n");
  std::string all;
  for (const auto& t : sink->Text()) all += t;
  EXPECT_EQ(all, "x\xef\xbf\xbdy\n");
  for (char c : all) {
    auto b = static_cast<unsigned char>(c);
    EXPECT_TRUE(b == '\n' || b >= 0x20) << int(b);
    EXPECT_NE(b, 0x9b);
  }
}

}  // namespace
}  // namespace productconsole
