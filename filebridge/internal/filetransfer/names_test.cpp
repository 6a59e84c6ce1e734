#include "filebridge/internal/filetransfer/names.h"

#include <gtest/gtest.h>

#include <string>

#include "filebridge/internal/filetransfer/quote.h"

namespace filetransfer {
namespace {

const NameRules kWindows{"windows", true, 255};

std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(Names, SuggestUnderTheWindowsRules) {
  struct Case {
    const char* what;
    std::string name;
    std::string proposal;  // equal to name when valid
  } cases[] = {
      {"device with extension", "con.txt", "_con.txt"},
      {"device alone", "AUX", "_AUX"},
      {"device in mixed case", "Lpt3.log", "_Lpt3.log"},
      {"CONIN$", "conin$", "_conin$"},
      {"COM0 is no device", "COM0", "COM0"},
      {"LPT0 is no device", "LPT0.txt", "LPT0.txt"},
      {"COM10 is no device", "COM10", "COM10"},
      {"trailing dots and blanks", "notes. . ..", "notes"},
      {"only dots", "...", "Unbenannt"},
      {"only blanks", "   ", "Unbenannt"},
      {"empty", "", "Unbenannt"},
      {"colon", "a:b", "a_b"},
      {"question mark and asterisk", "what?*", "what__"},
      {"slash", "a/b", "a_b"},
      {"backslash, angle brackets, quote, bar", "a\\<>\"|b", "a_____b"},
      {"controls", std::string("a\x01\x7f") + "\xc2\x85" + "b", "a___b"},
      {"NUL", std::string("a\0b", 3), "a_b"},
      {"decomposed", "Cafe\xcc\x81.txt", "Caf\xc3\xa9.txt"},
      {"composed stays", "Caf\xc3\xa9.txt", "Caf\xc3\xa9.txt"},
      {"invalid UTF-8 byte", "a\xff", "a\xef\xbf\xbd"},
      {"dots inside stay", "a.b.c", "a.b.c"},
      {"leading dot stays", ".profile", ".profile"},
      {"300 characters", Repeat("x", 300), Repeat("x", 255)},
      {"255 units with an astral character kept", Repeat("x", 253) + "\xf0\x9f\x98\x80",
       Repeat("x", 253) + "\xf0\x9f\x98\x80"},
      {"astral character at the cut not split", Repeat("x", 254) + "\xf0\x9f\x98\x80" + "y",
       Repeat("x", 254)},
      {"cut leaves a trailing dot", Repeat("x", 254) + ".abc", Repeat("x", 254)},
      {"cut leaves only dots", Repeat(".", 300) + "a", "Unbenannt"},
      {"cut leaves a device name", "CON" + Repeat(" ", 300) + "x", "_CON"},
  };
  for (const Case& c : cases) {
    Suggestion got = kWindows.Suggest(c.name);
    EXPECT_EQ(got.Name, c.proposal) << c.what;
    EXPECT_EQ(kWindows.Suggest(got.Name).Reason, "") << c.what << ": the proposal is valid";
    EXPECT_EQ(got.Reason, c.name == c.proposal ? "" : std::string(kReasonInvalidName)) << c.what;
  }
  for (int d = 1; d <= 9; ++d) {
    EXPECT_EQ(kWindows.Suggest("COM" + std::to_string(d)).Name, "_COM" + std::to_string(d));
    EXPECT_EQ(kWindows.Suggest("lpt" + std::to_string(d) + ".x").Name,
              "_lpt" + std::to_string(d) + ".x");
  }
}

TEST(Names, OtherTargetSystems) {
  const NameRules linux{"linux", false, 0};
  const NameRules darwin{"darwin", true, 10};
  EXPECT_EQ(linux.Suggest("con.txt").Name, "con.txt");
  EXPECT_EQ(linux.Suggest("a:b?. ").Name, "a:b?. ");
  EXPECT_EQ(linux.Suggest("a/b").Name, "a_b");
  EXPECT_EQ(linux.Suggest("..").Name, "Unbenannt");
  EXPECT_EQ(darwin.Suggest("a:b").Name, "a_b");
  // Bytes, not UTF-16 units: five 2-byte characters fill 10.
  EXPECT_EQ(darwin.Suggest(Repeat("\xc3\xa9", 6)).Name, Repeat("\xc3\xa9", 5));
  EXPECT_EQ(linux.Suggest(Repeat("\xc3\xa9", 200)).Name, Repeat("\xc3\xa9", 127));
}

TEST(Names, KeysIgnoreCaseAndFormOnlyWhenAsked) {
  EXPECT_EQ(kWindows.Key("\xc3\x84.TXT"), kWindows.Key("A\xcc\x88.txt"));
  EXPECT_EQ(kWindows.Key("Report.PDF"), "report.pdf");
  const NameRules exact{"linux", false, 0};
  EXPECT_NE(exact.Key("A"), exact.Key("a"));
  EXPECT_EQ(exact.Key("A\xcc\x88"), "\xc3\x84");
  // Simple mapping: the dotted capital I lower-cases to one character.
  EXPECT_EQ(kWindows.Key("\xc4\xb0"), "i");
}

TEST(Names, KeepBothCandidates) {
  struct Case {
    const char* what;
    std::string name;
    int n;
    NameRules rules;
    std::string want;
  } cases[] = {
      {"extension", "report.pdf", 2, kWindows, "report (2).pdf"},
      {"last extension only", "archive.tar.gz", 2, kWindows, "archive.tar (2).gz"},
      {"leading dot", ".profile", 2, kWindows, ".profile (2)"},
      {"no extension", "Docs", 17, kWindows, "Docs (17)"},
      {"stem cut to fit", Repeat("s", 251) + ".pdf", 2, kWindows, Repeat("s", 247) + " (2).pdf"},
      {"extension cut once the stem is gone", "a." + Repeat("e", 260), 3, kWindows,
       " (3)." + Repeat("e", 250)},
      {"suffix alone too long", "x", 2, NameRules{"windows", true, 3}, ""},
      {"only the suffix fits", "...", 2, NameRules{"windows", true, 4}, " (2)"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(keepBothWithinRules(c.name, c.n, c.rules), c.want) << c.what;
}

TEST(Quote, EscapesWhatDoesNotPrint) {
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {"plain name.txt", "\"plain name.txt\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\a\b\f\n\r\t\v", "\"\\a\\b\\f\\n\\r\\t\\v\""},
      {std::string("\0\x1f\x7f", 3), "\"\\x00\\x1f\\x7f\""},
      {"\xff"
       "a\xc3",
       "\"\\xffa\\xc3\""},
      {"\xc3\xa9\xe2\x80\xa8\xc2\xa0\xef\xbb\xbf", "\"\xc3\xa9\\u2028\\u00a0\\ufeff\""},
      {"\xf0\x9f\x98\x80\xf3\xa0\x80\x81", "\"\xf0\x9f\x98\x80\\U000e0001\""},
  };
  for (const Case& c : cases) EXPECT_EQ(Quote(c.text), c.want) << c.want;
}

}  // namespace
}  // namespace filetransfer
