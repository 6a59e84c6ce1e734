#include "companion/cspidentity/public_id.h"

#include <gtest/gtest.h>

#include <array>

#include "base/random.h"
#include "base/testing/scripted_random.h"
#include "testkit/error_assert.h"

namespace cspidentity {
namespace {

TEST(ParsePublicID, AcceptsBothFormsAndRefusesEverythingElse) {
  struct Case {
    std::string_view text;
    std::uint32_t want;      // when accepted
    const base::Error* err;  // when refused
  };
  const Case cases[] = {
      {"123456789", 123456789, nullptr},
      {"123 456 789", 123456789, nullptr},
      {"100000000", 100000000, nullptr},
      {"999 999 999", 999999999, nullptr},
      {"123-456-789", 0, &ErrPublicIDGrouping},
      {"123 456-789", 0, &ErrPublicIDGrouping},
      {" 23456 7890", 0, &ErrPublicIDGrouping},
      {"12345678", 0, &ErrPublicIDLength},
      {" 123456789", 0, &ErrPublicIDLength},
      {"123456789 ", 0, &ErrPublicIDLength},
      {"", 0, &ErrPublicIDLength},
      {"1234567890", 0, &ErrPublicIDLength},
      {"123 456 7890", 0, &ErrPublicIDLength},
      {"12345678a", 0, &ErrPublicIDDigit},
      {"+12345678", 0, &ErrPublicIDDigit},
      {"1234567\xC3\xA9", 0, &ErrPublicIDDigit},  // seven digits and U+00E9
      {"123 45a 789", 0, &ErrPublicIDDigit},
      {"012345678", 0, &ErrPublicID},
      {"000 000 000", 0, &ErrPublicID},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto id = ParsePublicID(c.text);
    if (c.err == nullptr) {
      ASSERT_TRUE(id.has_value()) << id.error();
      EXPECT_EQ(id->value(), c.want);
    } else {
      ASSERT_FALSE(id.has_value());
      EXPECT_TRUE(base::Is(id.error(), *c.err)) << id.error();
      EXPECT_EQ(id.error().Message(), c.err->Message());
    }
  }
}

TEST(PublicID, WireAndDisplayForms) {
  EXPECT_EQ(PublicID(100000000).Wire(), "100000000");
  EXPECT_EQ(PublicID(100000000).String(), "100 000 000");
  EXPECT_EQ(PublicID(123456789).String(), "123 456 789");
  EXPECT_EQ(PublicID(12345).Wire(), "000012345");
  EXPECT_FALSE(PublicID(100000000).Validate());
  EXPECT_FALSE(PublicID(999999999).Validate());
  EXPECT_TRUE(base::Is(PublicID(99999999).Validate(), ErrPublicID));
  EXPECT_TRUE(base::Is(PublicID(1000000000).Validate(), ErrPublicID));
  EXPECT_TRUE(base::Is(PublicID().Validate(), ErrPublicID));
  // Both forms of any valid ID parse back to it.
  for (std::uint32_t v : {100000000u, 505050505u, 999999999u}) {
    EXPECT_EQ(ASSERT_VALUE(ParsePublicID(PublicID(v).Wire())), PublicID(v));
    EXPECT_EQ(ASSERT_VALUE(ParsePublicID(PublicID(v).String())), PublicID(v));
  }
}

TEST(RandomPublicID, MapsScriptedBytesAndDrawsAgainAboveTheLimit) {
  struct Case {
    std::vector<std::uint8_t> script;
    std::uint32_t want;
  };
  const Case cases[] = {
      {{0x00, 0x00, 0x00, 0x00}, 100000000},
      {{0xD6, 0x93, 0xA3, 0xFF}, 999999999},  // 3599999999, the highest accepted
      {{0x35, 0xA4, 0xE9, 0x00}, 100000000},  // 900000000 wraps to the lowest ID
      // 3600000000 and 0xFFFFFFFF are discarded; the third draw is used.
      {{0xD6, 0x93, 0xA4, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x07}, 100000007},
  };
  for (const Case& c : cases) {
    base::ScriptedRandom random(c.script);
    EXPECT_EQ(randomPublicID(random), PublicID(c.want));
    // Exactly the scripted bytes were consumed: the next four come from the
    // filler counter, which starts at 1.
    std::array<std::uint8_t, 4> next;
    random.Fill(next);
    EXPECT_EQ(next, (std::array<std::uint8_t, 4>{1, 2, 3, 4}));
  }
}

TEST(RandomPublicID, SystemSourceGivesValidIDs) {
  for (int i = 0; i < 64; ++i) EXPECT_FALSE(randomPublicID().Validate());
}

}  // namespace
}  // namespace cspidentity
