// The route set authority over the real registry trust store (in a temporary
// vault) and real issued connection information.
#include "companion/csppostjoin/issued_route_services.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "companion/cspconnectioninfo/bootstrap_trust.h"
#include "companion/csppostjoin/authority_testing.h"
#include "testkit/error_assert.h"
#include "testkit/issued_route_services.h"

namespace csppostjoin {
namespace {

using fixture::At;
using fixture::kT0;
using namespace std::chrono_literals;

class IssuedRouteServicesTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(real.SetupError()) << real.SetupError().Message();
    real.SetWall(kT0 + 3000);
  }
  std::int64_t Reading() const { return real.continuous.Now().Nanos(); }
  base::Result<std::unique_ptr<CompanionRouteSetAuthority>> Make() {
    return NewCompanionRouteSetAuthority(real.services.Connection, real.clock, real.services.Store,
                                         At(0), chain.fx.companionKey.privateKey.view(), nullptr);
  }
  base::Result<PreparedRouteSet> Prepare(CompanionRouteSetAuthority& a) {
    return a.PrepareEnrollment(chain.consent, attachment, chain.agent, chain.companion, At(1000),
                               At(3000));
  }
  cspenroll::EnrollmentConsent With(const PreparedRouteSet& routes) const {
    cspenroll::EnrollmentConsent c = chain.consent;
    c.RouteSet = routes.Bytes();
    c.RouteSetSHA256 = base::NullableBytes(base::ByteView(routes.Digest()));
    return c;
  }
  // A newer registry authority for the same trust scope (bundle revision 6),
  // installed into the store.
  base::Error InstallNewerAuthority() {
    auto parts = real.trust.ManufacturerBootstrap("qs-companion", kT0 - 1000);
    parts.Bundle.Revision = 6;
    auto s = real.trust.SignBootstrap(parts);
    auto newer = cspconnectioninfo::VerifyRegistryServiceArtifactsAt(
        s.Profile, s.Manifest, s.Update, s.EndpointID, std::uint64_t(kT0 + 3000));
    if (!newer) return newer.error();
    auto installed = real.store.InstallBootstrapVerified(*newer);
    return installed ? base::Error() : installed.error();
  }

  testkit::EnrollChain chain;
  base::Bytes attachment = base::Bytes(32, 0xA7);
  testkit::IssuedRouteServicesFixture real{chain.companion, chain.fx.companionKey,
                                           std::uint64_t(kT0)};
};

TEST_F(IssuedRouteServicesTest, BothServicesAnswerForTheConnectionsTrust) {
  auto own = real.issued.Connection.IssuanceSnapshotAt(real.issued.Trust, At(3000),
                                                       base::Duration(Reading()));
  ASSERT_TRUE(own) << own.error().Message();
  auto snapshot = real.services.Connection->RouteAuthoritySnapshotAt(kProductRoleCompanion,
                                                                     At(3000), Reading());
  ASSERT_TRUE(snapshot) << snapshot.error().Message();
  EXPECT_EQ(*snapshot, *own);
  const IssuanceSnapshot& g = *snapshot;
  EXPECT_EQ(g.ConnectionInfoID, base::Bytes(32, 0x11));
  EXPECT_EQ(g.CompanionBindingSHA256, base::ToBytes(digestBinding(chain.companion)));
  EXPECT_EQ(g.IssuedAtMS, std::uint64_t(kT0));
  for (auto [role, at, reading] : {std::tuple{std::string_view("qs-link"), At(3000), Reading()},
                                   std::tuple{kProductRoleCompanion, base::WallTime(), Reading()},
                                   std::tuple{kProductRoleCompanion, At(3000), std::int64_t(-1)}})
    EXPECT_RESULT_ERROR(real.services.Connection->RouteAuthoritySnapshotAt(role, at, reading),
                        cspconnectioninfo::ErrIssuanceProjection)
        << role;

  EXPECT_FALSE(real.services.Store->RequireCurrentVerified());
  EXPECT_EQ(real.services.Store->RequestTime(), At(3000));
  const base::Error stepError = base::Error::Fixed("step failed");
  base::WallTime verifiedAt;
  EXPECT_ERROR(real.services.Store->WithCurrentVerified([&](base::WallTime t) {
    verifiedAt = t;
    return stepError;
  }),
               stepError);
  EXPECT_EQ(verifiedAt, At(3000));
}

// A store with its own request clock: the request time is that clock's, the
// step runs at the validation time, and a request time after it is refused.
TEST_F(IssuedRouteServicesTest, TheRequestTimeIsTheStoresRequestClock) {
  std::atomic<std::int64_t> requestMS = kT0 + 2000;
  auto bounded = real.store.WithTimeBounds(
      [&] { return base::WallTime::FromUnixMillis(requestMS.load()); }, [] { return At(3000); });
  ASSERT_TRUE(bounded) << bounded.error().Message();
  IssuedRouteServices services =
      NewIssuedRouteServices(*bounded, real.issued.Connection, real.issued.Trust);
  EXPECT_EQ(services.Store->RequestTime(), At(2000));
  base::WallTime verifiedAt;
  EXPECT_FALSE(services.Store->WithCurrentVerified([&](base::WallTime t) {
    verifiedAt = t;
    return base::Error();
  }));
  EXPECT_EQ(verifiedAt, At(3000));

  auto authority =
      NewCompanionRouteSetAuthority(services.Connection, real.clock, services.Store, At(0),
                                    chain.fx.companionKey.privateKey.view(), nullptr);
  ASSERT_TRUE(authority) << authority.error().Message();
  auto routes = Prepare(**authority);
  ASSERT_TRUE(routes) << routes.error().Message();
  EXPECT_FALSE(routes->WithPrimaryRegistryCapability(
      [](base::ByteView, const RegistryCapabilityProjection& p) {
        EXPECT_EQ(p.Body.IssuedAtMS, std::uint64_t(kT0 + 2000));  // the request time
        return base::Error();
      }));
  requestMS = kT0 + 3001;
  EXPECT_RESULT_ERROR(Prepare(**authority), ErrEnrollmentActivationClock);
}

// The enrollment's route set under the real services: every verifier accepts
// it, it stays current for its lifetime on the shared continuous clock only,
// and it follows the registry authority the store keeps.
TEST_F(IssuedRouteServicesTest, TheAuthorityRunsOverTheRealStoreAndConnection) {
  auto authority = Make();
  ASSERT_TRUE(authority) << authority.error().Message();
  auto routes = Prepare(**authority);
  ASSERT_TRUE(routes) << routes.error().Message();
  const cspenroll::EnrollmentConsent consent = With(*routes);
  EXPECT_FALSE((*authority)->RequireCurrent(consent, chain.agent, chain.companion, At(3000)));
  // The commit runs under the store's coordinator lock: the store refuses a
  // call from inside it instead of waiting for itself.
  base::WallTime committedAt;
  base::Error inner;
  RegistryTrustStore& store = *real.services.Store;
  EXPECT_FALSE((*authority)
                   ->WithCurrentRouteSet(consent, chain.agent, chain.companion, At(3000),
                                         [&](base::WallTime at) {
                                           committedAt = at;
                                           inner = store.RequireCurrentVerified();
                                           return base::Error();
                                         }));
  EXPECT_EQ(committedAt, At(3000));
  EXPECT_TRUE(inner);
  EXPECT_FALSE(store.RequireCurrentVerified());

  const base::ByteView companionKey = chain.companion.IdentityKey;
  EXPECT_FALSE(routes->WithPrimaryRegistryCapability(
      [&](base::ByteView envelope, const RegistryCapabilityProjection& p) {
        // An error returned here fails the EXPECT_FALSE around the call.
        auto verified = VerifyRegistryCapability(envelope, companionKey);
        if (!verified) return verified.error();
        auto projected = verified->Projection();
        if (!projected) return projected.error();
        EXPECT_EQ(projected->Body, p.Body);
        EXPECT_EQ(p.Body.IssuedAtMS, std::uint64_t(kT0 + 3000));  // the store's request time
        return base::Error();
      }));
  EXPECT_TRUE(RestorePreparedRouteSet(routes->Bytes(), routes->EnrollmentContextBytes(),
                                      routes->PreparedBindingBytes(),
                                      routes->ArtifactAuthorityBytes(), companionKey));
  EXPECT_TRUE(VerifyHistoricalRouteEvidence(routes->EnrollmentContextBytes(),
                                            routes->PreparedBindingBytes(), routes->Bytes(),
                                            chain.agent, chain.companion));

  auto second = Make();
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_ERROR((*second)->RequireCurrent(consent, chain.agent, chain.companion, At(3000)),
               ErrAuthorityNotCurrent);

  // 120 s after the issue on the continuous clock the route set is over, the
  // wall clock standing still.
  real.continuous.Advance(117s);
  EXPECT_FALSE((*authority)->RequireCurrent(consent, chain.agent, chain.companion, At(3000)));
  real.continuous.Advance(3s + 1ns);
  EXPECT_ERROR((*authority)->RequireCurrent(consent, chain.agent, chain.companion, At(3000)),
               ErrAuthorityNotCurrent);

  // Another registry authority in the store: its refusal passes unchanged,
  // and no authority can be built for the connection any more.
  auto fresh = Make();
  ASSERT_TRUE(fresh) << fresh.error().Message();
  auto later = Prepare(**fresh);
  ASSERT_TRUE(later) << later.error().Message();
  ASSERT_FALSE(InstallNewerAuthority());
  EXPECT_ERROR((*fresh)->RequireCurrent(With(*later), chain.agent, chain.companion, At(3000)),
               cspregistrytrust::ErrChangedDuringAuthorization);
  EXPECT_RESULT_ERROR(Make(), ErrAuthorityRejected);
}

}  // namespace
}  // namespace csppostjoin
