#include "companion/cspwormhole/words.h"

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sstream>

#include "base/testing/scripted_random.h"
#include "companion/cspwormhole/word_tables.h"
#include "companion/cspwormhole/wordlist_data.h"

namespace cspwormhole {
namespace {

std::string ReadTestdata(const std::string& name) {
  std::ifstream in(std::string(QS_SOURCE_ROOT) + "/companion/cspwormhole/testdata/" + name);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// testdata/print_wordlists.py prints both tables from the Debian packages.
TEST(WordTables, EqualTheDebianLists) {
  EXPECT_EQ(std::string(wordlist_data::kEFFLargeWordlist), ReadTestdata("eff_words.txt"));
  std::string pgp;
  for (std::size_t b = 0; b < 256; ++b)
    pgp += std::to_string(b) + " " + std::string(wordlist_data::kPGPWords[b].even) + " " +
           std::string(wordlist_data::kPGPWords[b].odd) + "\n";
  EXPECT_EQ(pgp, ReadTestdata("pgp_words.txt"));
}

TEST(WordTables, UsableListDropsTheHyphenatedWords) {
  const auto& t = Tables();
  ASSERT_EQ(t.mobile.size(), 7772u);
  EXPECT_EQ(t.mobile.front(), "abacus");
  EXPECT_EQ(t.mobile.back(), "zoom");
  for (auto w : {"drop-down", "felt-tip", "t-shirt", "yo-yo"})
    EXPECT_FALSE(t.mobileIndex.contains(w));
  EXPECT_EQ(t.oddByte.size(), 256u);
  EXPECT_EQ(t.evenByte.size(), 256u);
}

// A wormhole code for the 40-bit value v, as the client forms it.
std::string CodeFor(std::string nameplate, std::uint64_t v) {
  const auto& t = Tables();
  std::string words[5];
  for (int k = 4; k >= 0; --k) {
    auto b = std::uint8_t(v & 0xff);
    v >>= 8;
    words[k] = std::string(k % 2 ? t.evenWord[b] : t.oddWord[b]);
  }
  for (auto& w : words) nameplate += "-" + w;
  return nameplate;
}

TEST(DisplayCode, ShortenExpandRoundTrip) {
  constexpr std::uint64_t kL3 = 7772ull * 7772 * 7772;
  std::mt19937_64 gen(85);
  std::uniform_int_distribution<std::uint64_t> dist(0, kL3 - 1);
  for (int i = 0; i < 100000; ++i) {
    std::uint64_t v = i == 0 ? 0 : i == 1 ? kL3 - 1 : dist(gen);
    std::string code = CodeFor(std::to_string(i), v);
    auto shortCode = ShortenWormholeCode(code);
    ASSERT_TRUE(shortCode) << code;
    auto expanded = ExpandDisplayCode(*shortCode);
    ASSERT_TRUE(expanded) << *shortCode;
    ASSERT_EQ(*expanded, code);
  }
  EXPECT_FALSE(ShortenWormholeCode(CodeFor("7", kL3)));
  EXPECT_FALSE(ShortenWormholeCode(CodeFor("7", (1ull << 40) - 1)));
}

TEST(DisplayCode, ShortenKnownValue) {
  // 7-adroitness-absurd-...: bytes 00 01 ... ; value 0 is abacus-abacus-abacus.
  EXPECT_EQ(ShortenWormholeCode(CodeFor("7", 0)), "7-abacus-abacus-abacus");
  EXPECT_EQ(ShortenWormholeCode(CodeFor("12", 7772ull * 7772 + 7773)),
            "12-abdomen-abdomen-abdomen");
  EXPECT_FALSE(ShortenWormholeCode("7-absurd-adroitness-absurd-adroitness-absurd"));  // parity
  EXPECT_FALSE(ShortenWormholeCode("07-" + CodeFor("7", 0).substr(2)));
}

TEST(DisplayCode, ExpandCases) {
  struct Case {
    std::string code;
    base::Error want;  // empty: accepted
  } cases[] = {
      {"  7-ABACUS-Zoom-quilt \t", base::Error()},
      {"0-abacus-abacus-abacus", base::Error()},
      {"01-abacus-abacus-abacus", ErrCodeFormat},
      {"7-abacus-abacus-abacus-abacus", ErrCodeFormat},
      {"7-abacus-abacus", ErrCodeFormat},
      {"", ErrCodeFormat},
      {"x-abacus-abacus-abacus", ErrCodeFormat},
      {"18446744073709551616-abacus-abacus-abacus", ErrCodeFormat},
      {"7-abacus-notaword-abacus", ErrCodeUnknownWord},
      {"7-abacus-t-shirt", ErrCodeUnknownWord},
  };
  for (const auto& c : cases) {
    auto r = ExpandDisplayCode(c.code);
    if (c.want) {
      ASSERT_FALSE(r) << c.code;
      EXPECT_TRUE(base::Is(r.error(), c.want)) << c.code << ": " << r.error().Message();
      EXPECT_FALSE(ValidDisplayCode(c.code));
    } else {
      EXPECT_TRUE(r) << c.code;
      EXPECT_TRUE(ValidDisplayCode(c.code)) << c.code;
    }
  }
  EXPECT_EQ(ExpandDisplayCode(" 7-ABACUS-abacus-abacus "), CodeFor("7", 0));
  EXPECT_FALSE(ValidDisplayCode("7-abacus-abacus-abacus" + std::string(60, ' ')));  // > 80 bytes
}

TEST(MobileStylePassword, Form) {
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {"abacus-042-zoom", true},   {"Abacus-042-zoom", false}, {"abacus-42-zoom", false},
      {"abacus-0420-zoom", false}, {"abacus-04a-zoom", false}, {"abacus-042-zoom-", false},
      {"abacus-042-zo-om", false}, {"able-042-ad", false},     {"able-042-zoom", true},
      {"t-shirt-042-zoom", false}, {"abacus-042-nope", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsMobileStylePassword(c.text), c.ok) << c.text;
  // Length bounds: 8 and 65 bytes refused whatever their form.
  EXPECT_FALSE(IsMobileStylePassword("ab-042-c"));
  std::string w59 = "abacus-042-" + std::string(54, 'z');
  EXPECT_EQ(w59.size(), 65u);
  EXPECT_FALSE(IsMobileStylePassword(w59));
}

TEST(MobileStylePassword, NewPasswordsHaveTheForm) {
  for (int i = 0; i < 200; ++i) {
    auto p = NewMobileStylePassword();
    ASSERT_TRUE(p);
    EXPECT_TRUE(IsMobileStylePassword(*p)) << *p;
  }
}

// Draws are uniform by rejection: a 32-bit value at or above the largest
// multiple of the range is drawn again instead of folded onto small indexes.
TEST(MobileStylePassword, RejectsDrawsAboveTheUniformBound) {
  base::Bytes script = {0xff, 0xff, 0xff, 0xff, 0, 0, 0, 1,   // i: rejected, then 1
                        0xff, 0xff, 0xff, 0xff, 0, 0, 0, 42,  // n: rejected, then 42
                        0,    0,    0x1e, 0x5b};              // j: 7771
  base::ScriptedRandom random(script);
  EXPECT_EQ(NewMobileStylePassword(random), "abdomen-042-zoom");
}

}  // namespace
}  // namespace cspwormhole
