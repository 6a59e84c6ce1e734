#include "companion/cspidentity/registry_trust.h"

#include <gtest/gtest.h>

#include <functional>

#include "testkit/error_assert.h"
#include "testkit/trust_factory.h"

namespace cspidentity {
namespace {

constexpr std::uint64_t kT0 = 1767225600000;  // 2026-01-01
constexpr std::uint64_t kDay = 86400000;
constexpr std::string_view kAudience = "registry.test";

base::WallTime At(std::uint64_t ms) { return base::WallTime::FromUnixMillis(std::int64_t(ms)); }

class RegistryTrustTest : public testing::Test {
 protected:
  RegistryTrustKey KeyA() { return trust.RegistryKey("registry-a", kAudience, kT0, kT0 + kDay); }
  RegistryTrustKey KeyB() {
    return trust.RegistryKey("registry-b", kAudience, kT0 - 400 * kDay, kT0 - 365 * kDay);
  }
  RegistryTrustBundle Bundle() { return trust.RegistryBundle(kAudience, 5, {KeyA(), KeyB()}); }

  testkit::TrustFactory trust;
};

TEST_F(RegistryTrustTest, PreferredKeyWindowStartsInclusiveAndEndsExclusive) {
  RegistryTrustBundle bundle = Bundle();  // second key expired a year ago
  EXPECT_FALSE(bundle.ValidateAt(At(kT0), 5));
  EXPECT_FALSE(bundle.ValidateAt(At(kT0 + kDay - 1), 5));
  EXPECT_ERROR(bundle.ValidateAt(At(kT0 + kDay), 5), ErrPreferredRegistryKeyNotActive);
  EXPECT_ERROR(bundle.ValidateAt(At(kT0 - 1), 5), ErrPreferredRegistryKeyNotActive);
}

TEST_F(RegistryTrustTest, RefusalTable) {
  struct Case {
    const char* name;
    std::function<void(RegistryTrustBundle&)> bend;
    std::uint64_t minimumRevision;
    base::Error want;
  };
  const Case cases[] = {
      {"revision floor 6", [](auto&) {}, 6, ErrRegistryTrustBundle},
      {"revision 0", [](auto& b) { b.Revision = 0; }, 0, ErrRegistryTrustBundle},
      {"no keys", [](auto& b) { b.Keys.clear(); }, 5, ErrRegistryTrustBundle},
      {"three keys",
       [&](auto& b) {
         b.Keys.push_back(trust.RegistryKey("registry-c", kAudience, kT0, kT0 + kDay));
       },
       5, ErrRegistryTrustBundle},
      {"bundle domain", [](auto& b) { b.Domain += " "; }, 5, ErrRegistryTrustBundle},
      {"audience with space", [](auto& b) { b.Audience = "registry test"; }, 5,
       ErrRegistryTrustBundle},
      {"preferred id short", [](auto& b) { b.PreferredKeyID = base::Bytes(31, 1); }, 5,
       ErrRegistryTrustBundle},
      {"key domain", [](auto& b) { b.Keys[1].Domain = std::string("x"); }, 5, ErrRegistryTrustKey},
      {"key audience", [](auto& b) { b.Keys[0].Audience = "registry.other"; }, 5,
       ErrRegistryTrustKey},
      {"empty window", [](auto& b) { b.Keys[0].NotAfterMS = b.Keys[0].NotBeforeMS; }, 5,
       ErrRegistryTrustKey},
      {"not after above 2^63-1", [](auto& b) { b.Keys[1].NotAfterMS = std::uint64_t(1) << 63; }, 5,
       ErrRegistryTrustKey},
      {"key id for another audience",
       [&](auto& b) {
         b.Keys[1].KeyID = base::ByteView(
             ASSERT_VALUE(RegistrySigningKeyID("registry.other", b.Keys[1].PublicKey)));
       },
       5, ErrRegistryTrustKeyID},
      {"duplicate key", [](auto& b) { b.Keys[1] = b.Keys[0]; }, 5, ErrDuplicateRegistryTrustKey},
      {"preferred missing", [](auto& b) { b.PreferredKeyID = base::Bytes(32, 7); }, 5,
       ErrPreferredRegistryKeyMissing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RegistryTrustBundle bundle = Bundle();
    c.bend(bundle);
    EXPECT_ERROR(bundle.ValidateAt(At(kT0), c.minimumRevision), c.want);
  }
  EXPECT_ERROR(Bundle().ValidateAt(base::WallTime(), 5), ErrRegistryTrustBundle);
  EXPECT_ERROR(Bundle().ValidateAt(base::WallTime::FromUnixMillis(-1), 5), ErrRegistryTrustBundle);
  EXPECT_FALSE(Bundle().ValidateAt(At(kT0), 5));
}

TEST_F(RegistryTrustTest, SigningKeyIDEncodesAudienceAndKey) {
  base::ByteView pub = trust.PublicKey("registry-a");
  EXPECT_TRUE(RegistrySigningKeyID(std::string(128, 'a'), pub));
  for (std::string bad : {std::string(), std::string(129, 'a'), std::string("a b"),
                          std::string("caf\xc3\xa9"), std::string("a\x7f")})
    EXPECT_RESULT_ERROR(RegistrySigningKeyID(bad, pub), ErrRegistrySigningKey) << bad;
  EXPECT_RESULT_ERROR(RegistrySigningKeyID(kAudience, pub.first(31)), ErrRegistrySigningKey);
  EXPECT_TRUE(validAudience("!~"));
}

TEST(TimeWithin, BoundsAndZero) {
  EXPECT_TRUE(timeWithin(At(10), 10, 11));
  EXPECT_FALSE(timeWithin(At(11), 10, 11));
  EXPECT_FALSE(timeWithin(base::WallTime(), 0, 11));
  EXPECT_FALSE(timeWithin(base::WallTime::FromUnixMillis(-1), 0, 11));
  EXPECT_FALSE(timeWithin(At(10), 0, std::uint64_t(1) << 63));
}

}  // namespace
}  // namespace cspidentity
