#include "companion/cspvault/passphrase.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "companion/cspvault/errors.h"

namespace cspvault {
namespace {

std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

struct ScreenCase {
  std::string name;
  std::string passphrase;
  base::Error want;  // no error: accepted
};

TEST(NormalizePassphrase, ScreeningTable) {
  const std::vector<std::string> words = {"My Company Secret", "STRASSE-strasse-0"};
  const std::vector<ScreenCase> cases = {
      {"14 code points", "abcdefghijklmn", ErrPassphraseLength},
      {"15 code points", "abcdefghijklmno", base::Error()},
      {"15 code points of two bytes", Repeat("\xc3\xa9", 14) + "x", base::Error()},
      {"1024 bytes", Repeat("ab", 512), base::Error()},
      {"1025 bytes", Repeat("ab", 512) + "c", ErrPassphraseLength},
      {"1025 bytes after NFC", Repeat("\xc3\xa9", 512) + "c", ErrPassphraseLength},
      {"far over the bound", Repeat("ab", 8193), ErrPassphraseLength},
      {"far over the bound with a NUL", std::string("ab\0", 3) + Repeat("ab", 8193),
       ErrPassphraseNUL},
      // Decomposed input: 1027 bytes as given, 685 after composition.
      {"NFD within bound after NFC", Repeat("e\xcc\x81", 342) + "x", base::Error()},
      {"fifteen ASCII digits", "123456789012345", ErrPassphraseTrivial},
      {"fifteen Arabic-Indic digits", Repeat("\xd9\xa3", 15), ErrPassphraseTrivial},
      {"mixed-script digits", Repeat("\xd9\xa3", 8) + "1234567", ErrPassphraseTrivial},
      {"digits with one letter", "12345678901234a", base::Error()},
      {"superscript two is not Nd", Repeat("\xc2\xb2", 15), ErrPassphraseTrivial /*repeated*/},
      {"superscripts mixed are not digits", Repeat("\xc2\xb2\xc2\xb3", 8), base::Error()},
      {"fifteen copies of one letter", "aaaaaaaaaaaaaaa", ErrPassphraseTrivial},
      {"fifteen copies but one", "aaaaaaaaaaaaaab", base::Error()},
      {"caller's word, other case", "my company SECRET", ErrPassphraseTrivial},
      {"caller's word after full folding",
       "STRASSE-STRA\xc3\x9f"
       "E-0",
       ErrPassphraseTrivial},
      {"caller's word with a suffix", "My Company Secret!", base::Error()},
      {"NUL inside, too short", std::string("abc\0def", 7), ErrPassphraseNUL},
      {"NUL inside, long enough", std::string("abcdefgh\0ijklmnop", 17), ErrPassphraseNUL},
      {"invalid UTF-8", "abcdefghijklmnop\xff", ErrPassphraseNotUTF8},
      {"surrogate encoded in UTF-8", "abcdefghijklmnop\xed\xa0\x80", ErrPassphraseNotUTF8},
  };
  for (const auto& c : cases) {
    auto got = NormalizePassphrase(c.passphrase, words);
    if (c.want.ok()) {
      EXPECT_TRUE(got.has_value()) << c.name << ": " << got.error();
    } else {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_TRUE(base::Is(got.error(), c.want)) << c.name << ": " << got.error();
      EXPECT_EQ(got.error().Message(), c.want.Message()) << c.name;
    }
  }
}

TEST(NormalizePassphrase, ReturnsNFCBytes) {
  // "é" given decomposed comes back composed; folding does not reach the result.
  auto got = NormalizePassphrase("Caf\x65\xcc\x81 au lait, merci", {});
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(base::AsString(got->view()), "Caf\xc3\xa9 au lait, merci");
}

TEST(NormalizePassphrase, CallerWordsAreNormalisedToo) {
  // The word is given decomposed and upper-case, the passphrase composed.
  std::vector<std::string> words = {"CAFE\xcc\x81-CAFE\xcc\x81-CAFE\xcc\x81!"};
  auto got = NormalizePassphrase("caf\xc3\xa9-caf\xc3\xa9-caf\xc3\xa9!", words);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(base::Is(got.error(), ErrPassphraseTrivial));
}

}  // namespace
}  // namespace cspvault
