#include "companion/cspconnectioninfo/trust_scope.h"

#include <gtest/gtest.h>

#include <map>

#include "testkit/error_assert.h"
#include "testkit/named_values.h"

namespace cspconnectioninfo {
namespace {

std::map<std::string, std::string> Vectors() {
  return testkit::ReadNamedValues(std::string(QS_SOURCE_ROOT) +
                                  "/companion/cspconnectioninfo/testdata/vectors.txt");
}

TEST(RegistryTrustScope, ManufacturerScopeIsTheDigestOfItsDescription) {
  auto v = Vectors();
  ASSERT_FALSE(v.empty());
  RegistryTrustScope scope = manufacturerRegistryScope("registry.test");
  auto [id, valid] = scope.ID();
  EXPECT_TRUE(valid);
  EXPECT_EQ(base::ToHex(id), v["manufacturer_scope_id"]);
  EXPECT_EQ(scope.Audience(), "registry.test");
  EXPECT_TRUE(scope.MatchesAudience("registry.test"));
  EXPECT_FALSE(scope.MatchesAudience("registry.tesT"));
  EXPECT_TRUE(scope.Equal(manufacturerRegistryScope("registry.test")));
  EXPECT_FALSE(scope.Equal(manufacturerRegistryScope("registry.other")));
}

TEST(RegistryTrustScope, ZeroAndInvalidScopesMatchNothing) {
  RegistryTrustScope zero;
  auto [id, valid] = zero.ID();
  EXPECT_FALSE(valid);
  EXPECT_EQ(id, (std::array<std::uint8_t, 32>{}));
  EXPECT_FALSE(zero.MatchesAudience(""));
  EXPECT_FALSE(zero.Equal(RegistryTrustScope()));
  for (std::string bad :
       {std::string(), std::string(" registry"), std::string(129, 'a'), std::string("e\xcc\x81")}) {
    RegistryTrustScope scope = manufacturerRegistryScope(bad);
    EXPECT_FALSE(scope.ID().second) << bad;
    EXPECT_FALSE(scope.MatchesAudience(bad));
  }
}

TEST(RegistryTrustScope, EqualNeedsTheSameIdAndAudience) {
  std::array<std::uint8_t, 32> id;
  id.fill(7);
  auto a = RegistryTrustScope::FromDerivation(id, "registry.test");
  EXPECT_TRUE(a.Equal(RegistryTrustScope::FromDerivation(id, "registry.test")));
  EXPECT_FALSE(a.Equal(RegistryTrustScope::FromDerivation(id, "registry.other")));
  auto other = id;
  other[31] ^= 1;
  EXPECT_FALSE(a.Equal(RegistryTrustScope::FromDerivation(other, "registry.test")));
  // The mode is part of the description: an account-delegated scope of the
  // same audience never shares the manufacturer scope's id.
  EXPECT_FALSE(manufacturerRegistryScope("registry.test").Equal(a));
}

TEST(CustomerRuntimeScopeRecord, EncodingMatchesTheIndependentEncoder) {
  auto v = Vectors();
  CustomerRuntimeScopeRecord record;
  record.Mode = std::string(kScopeModeManufacturer);
  record.ScopeID = manufacturerRegistryScope("registry.test").ID().first;
  record.RegistryRealm = "test.realm";
  for (int i = 0; i < 32; ++i) record.PreferredKeyID[i] = std::uint8_t(i);
  base::Bytes manufacturer = ASSERT_VALUE(record.Encode());
  EXPECT_EQ(base::ToHex(manufacturer), v["runtime_manufacturer"]);
  // Position 4 is null: the byte after the 32 id bytes.
  EXPECT_EQ(manufacturer[3 + 36 + 13 + 2 + 32], 0xF6);

  record.Mode = std::string(kScopeModeAccountDelegated);
  record.RegistrationID = "reg-0001";
  EXPECT_EQ(base::ToHex(ASSERT_VALUE(record.Encode())), v["runtime_account_delegated"]);
}

}  // namespace
}  // namespace cspconnectioninfo
