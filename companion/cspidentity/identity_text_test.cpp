#include "companion/cspidentity/identity_text.h"

#include <gtest/gtest.h>

#include <string>

namespace cspidentity {
namespace {

TEST(ValidIdentityText, AppliesTheTextRule) {
  struct Case {
    std::string text;
    bool want;
  };
  const Case cases[] = {
      {"Caf\xC3\xA9", true},    // composed U+00E9
      {"Cafe\xCC\x81", false},  // e followed by U+0301: not NFC
      {"Front desk 2", true},   // white space inside is allowed
      {"\xE2\x80\x8B"
       "desk",
       false},                      // U+200B (Cf) at the start
      {"de\xE2\x80\x8Bsk", false},  // U+200B inside
      {"de\xC2\xADsk", false},      // U+00AD soft hyphen (Cf)
      {"desk\xEF\xBB\xBF", false},  // U+FEFF (Cf)
      {"de\x7Fsk", false},          // DEL (Cc)
      {"de\xC2\x85sk", false},      // U+0085 (Cc)
      {std::string("de\0sk", 5), false},
      {"\xC2\xA0"
       "desk",
       false},                      // leading U+00A0 (White_Space)
      {"desk\xE3\x80\x80", false},  // trailing U+3000 (White_Space)
      {"desk\xC2\xA0"
       "2",
       true},  // U+00A0 inside
      {" desk", false},
      {"desk ", false},
      {"\tdesk", false},
      {"desk\xC3", false},      // truncated UTF-8
      {"\xED\xA0\x80", false},  // encoded surrogate
      {"", false},
      {"\xE6\x97\xA5\xE6\x9C\xAC", true},  // CJK
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    EXPECT_EQ(validIdentityText(c.text, 1, 128), c.want);
  }
}

TEST(ValidIdentityText, BoundsAreInBytes) {
  EXPECT_TRUE(validIdentityText(std::string(128, 'a'), 1, 128));
  EXPECT_FALSE(validIdentityText(std::string(129, 'a'), 1, 128));
  // 64 two-byte letters are 128 bytes; one more is too long.
  std::string e64;
  for (int i = 0; i < 64; ++i) e64 += "\xC3\xA9";
  EXPECT_TRUE(validIdentityText(e64, 1, 128));
  EXPECT_FALSE(validIdentityText(e64 + "a", 1, 128));
  EXPECT_TRUE(validIdentityText("ab", 2, 2));
  EXPECT_FALSE(validIdentityText("a", 2, 2));
}

TEST(Realm, ValidateAndCompare) {
  EXPECT_FALSE(Realm(std::string(128, 'r')).Validate());
  base::Error err = Realm(std::string(129, 'r')).Validate();
  EXPECT_TRUE(base::Is(err, ErrRealm));
  EXPECT_EQ(err.Message(), "identity realm rejected");
  EXPECT_TRUE(base::Is(Realm().Validate(), ErrRealm));
  EXPECT_TRUE(base::Is(Realm(" example").Validate(), ErrRealm));
  // Byte for byte: neither case nor normalisation is folded.
  EXPECT_FALSE(Realm("Example") == Realm("example"));
  EXPECT_TRUE(Realm("example") == Realm("example"));
}

TEST(Kind, OnlyTheThreeLowerCaseKinds) {
  EXPECT_TRUE(validKind("companion"));
  EXPECT_TRUE(validKind("agent"));
  EXPECT_TRUE(validKind("mobile"));
  EXPECT_FALSE(validKind("Companion"));
  EXPECT_FALSE(validKind("relay"));
  EXPECT_FALSE(validKind(""));
}

}  // namespace
}  // namespace cspidentity
