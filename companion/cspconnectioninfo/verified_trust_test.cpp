#include "companion/cspconnectioninfo/verified_trust.h"

#include <gtest/gtest.h>

#include <chrono>

#include "base/testing/manual_clock.h"
#include "companion/cspconnectioninfo/produced_fixture_testing.h"
#include "companion/cspconnectioninfo/verified_trust_testing.h"
#include "companion/cspidentity/account_authority.h"
#include "testkit/error_assert.h"

namespace cspconnectioninfo {
namespace {

using std::chrono::milliseconds;
constexpr std::uint64_t kNow = kProducedNow;
constexpr base::Duration kC = kProducedContinuous;

static_assert(!cspwire::IsRecord<VerifiedTrust>::value);

class VerifiedTrustTest : public ProducedFixture {};

TEST_F(VerifiedTrustTest, CopiesShareFreshness) {
  ProducedConnection p = Issue();
  const VerifiedTrust copy = p.Trust;
  ASSERT_FALSE(p.Trust.RequireFreshContext(AtMS(kNow + 5000), kC + milliseconds(5000)));
  EXPECT_EQ(copy.fresh()->readings().greatestSeenWallMS, kNow + 5000);
  EXPECT_EQ(p.Connection.fresh()->readings().greatestSeenContinuous, kC + milliseconds(5000));
  // The copy now refuses a continuous reading the original has passed.
  EXPECT_ERROR(copy.RequireFreshContext(AtMS(kNow + 5000), kC + milliseconds(4000)),
               ErrFreshnessRejected);
}

TEST_F(VerifiedTrustTest, FreshnessRefusals) {
  ProducedConnection p = Issue();
  EXPECT_ERROR(p.Trust.RequireFreshContext(base::WallTime(), kC),
               ErrConnectionFreshnessUnavailable);
  EXPECT_ERROR(p.Trust.RequireFreshContext(base::WallTime::FromUnixMillis(-1), kC),
               ErrConnectionFreshnessUnavailable);
  const VerifiedTrust none = VerifiedTrustTestPeer::WithoutFreshContext(p.Trust);
  EXPECT_ERROR(none.RequireFreshContext(AtMS(kNow), kC), ErrConnectionFreshnessUnavailable);
  EXPECT_ERROR(VerifiedTrust().RequireFreshContext(AtMS(kNow), kC),
               ErrConnectionFreshnessUnavailable);
  base::ManualContinuousClock clock(base::ContinuousTime::FromNanos(kC.count()));
  EXPECT_ERROR(p.Trust.RequireFreshContextSample(nullptr, &clock),
               ErrConnectionFreshnessUnavailable);
  EXPECT_ERROR(none.RequireFreshContextSample([] { return AtMS(kNow); }, &clock),
               ErrFreshnessUnavailable);
  EXPECT_FALSE(p.Trust.RequireFreshContextSample([] { return AtMS(kNow); }, &clock));
}

TEST_F(VerifiedTrustTest, ReadersHandOutCopies) {
  ProducedConnection p = Issue();
  FixedServiceEndpoint endpoint = p.Trust.RegistryEndpoint();
  const auto targets = endpoint.AllowedTargets;
  endpoint.AllowedTargets.clear();
  endpoint.Host = "elsewhere.example";
  EXPECT_EQ(p.Trust.RegistryEndpoint().AllowedTargets, targets);
  EXPECT_EQ(p.Trust.RegistryEndpoint().Host, "registry.example");
  auto id = p.Trust.ConnectionInfoID();
  id[0] ^= 1;
  EXPECT_EQ(p.Trust.ConnectionInfoID(), this->id);
  auto manifest = p.Trust.Manifest();
  manifest.Realm = "other.realm";
  EXPECT_EQ(p.Trust.Manifest().Realm, "test.realm");
  EXPECT_TRUE(p.Trust.Root() == producer.Trust.Root());
  EXPECT_TRUE(p.Trust.RelayEndpoint() == producer.Trust.RelayEndpoint());
}

TEST_F(VerifiedTrustTest, AuthorityOfAManufacturerTrust) {
  ProducedConnection p = Issue();
  EXPECT_FALSE(p.Trust.RequireAuthorityAt(AtMS(kNow)));
  EXPECT_FALSE(p.Trust.RequireAuthorityAt(AtMS(kNow + 3650ull * 86400000)));  // any time
  EXPECT_ERROR(p.Trust.RequireAuthorityAt(base::WallTime()), cspidentity::ErrAccountAuthority);
  EXPECT_ERROR(p.Trust.RequireAuthorityAt(base::WallTime::FromUnixMillis(-1)),
               cspidentity::ErrAccountAuthority);
  EXPECT_ERROR(VerifiedTrustTestPeer::WithScope(p.Trust, RegistryTrustScope())
                   .RequireAuthorityAt(AtMS(kNow)),
               cspidentity::ErrAccountAuthority);
}

TEST_F(VerifiedTrustTest, CustomerRuntimeScopeDigestEqualsTheBootstrapsOne) {
  ProducedConnection p = Issue();
  auto digest = p.Trust.CustomerRuntimeScopeDigest();
  ASSERT_TRUE(digest) << digest.error();
  EXPECT_EQ(*digest, ASSERT_VALUE(producer.Bootstrap.CustomerRuntimeScopeDigest()));
  EXPECT_RESULT_ERROR(
      VerifiedTrustTestPeer::WithProductRole(p.Trust, "qs-tablet").CustomerRuntimeScopeDigest(),
      cspidentity::ErrAccountAuthority);
  EXPECT_RESULT_ERROR(VerifiedTrust().CustomerRuntimeScopeDigest(),
                      cspidentity::ErrAccountAuthority);
}

// A company registry: the delegation ends at T0 + 61 s, inside the document's
// lifetime, so at that instant the freshness context alone would still pass.
class DelegatedTrustTest : public ProducedFixture {
 protected:
  void SetUp() override {
    auto d = trust.AccountDelegatedBootstrap("qs-companion", kProducedT0);
    const std::uint64_t iatS = kProducedT0 / 1000, expS = iatS + 61;
    testkit::TrustFactory::SetDelegationWindow(d, iatS, expS);
    trust.BindDelegationClaims(d);
    producer = trust.DelegatedProducer(d, kNow);
    compact = trust.SignDelegation(d);
    endMS = expS * 1000;
  }
  std::string compact;
  std::uint64_t endMS = 0;
};

TEST_F(DelegatedTrustTest, IssuanceCarriesTheDelegation) {
  auto body = Build();
  ASSERT_TRUE(body) << body.error();
  EXPECT_EQ(body->PublicRegistryDelegation, compact);  // key 20
  EXPECT_EQ(body->ExpiresAtMS, endMS);                 // the delegation's end bounds it
  ProducedConnection p = Issue();
  EXPECT_FALSE(p.Trust.RequireAuthorityAt(AtMS(kNow)));
  EXPECT_ERROR(p.Trust.RequireAuthorityAt(AtMS(endMS)), cspidentity::ErrAccountAuthority);
  auto digest = p.Trust.CustomerRuntimeScopeDigest();
  ASSERT_TRUE(digest) << digest.error();
  EXPECT_EQ(*digest, ASSERT_VALUE(producer.Bootstrap.CustomerRuntimeScopeDigest()));
}

TEST_F(DelegatedTrustTest, AnExpiredDelegationRefusesBeforeTheContext) {
  ProducedConnection p = Issue();
  const FreshReadings before = p.Trust.fresh()->readings();
  EXPECT_ERROR(p.Trust.RequireFreshContext(AtMS(endMS), kC + milliseconds(1000)),
               ErrConnectionFreshnessUnavailable);
  base::ManualContinuousClock clock(
      base::ContinuousTime::FromNanos((kC + milliseconds(1000)).count()));
  EXPECT_ERROR(p.Trust.RequireFreshContextSample([&] { return AtMS(endMS); }, &clock),
               ErrFreshnessUnavailable);
  const FreshReadings after = p.Trust.fresh()->readings();
  EXPECT_EQ(after.greatestSeenWallMS, before.greatestSeenWallMS);
  EXPECT_EQ(after.greatestSeenContinuous, before.greatestSeenContinuous);
  // The context itself would have accepted that instant.
  EXPECT_FALSE(p.Trust.fresh()->requireCurrent(p.Trust.ConnectionInfoID(), std::int64_t(endMS),
                                               kC + milliseconds(1000)));
  EXPECT_FALSE(p.Trust.RequireFreshContext(AtMS(endMS - 1), kC + milliseconds(1000)));
}

}  // namespace
}  // namespace cspconnectioninfo
