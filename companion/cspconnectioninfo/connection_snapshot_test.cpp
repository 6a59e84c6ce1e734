#include "companion/cspconnectioninfo/connection_snapshot.h"

#include <gtest/gtest.h>

#include <chrono>

#include "base/hash.h"
#include "companion/cspconnectioninfo/produced_fixture_testing.h"
#include "companion/cspconnectioninfo/verified_trust_testing.h"
#include "companion/cspwire/cbor.h"
#include "testkit/error_assert.h"

namespace cspconnectioninfo {
namespace {

using std::chrono::milliseconds;
constexpr std::uint64_t kNow = kProducedNow;
constexpr base::Duration kC = kProducedContinuous;

template <typename T>
base::Bytes DigestOf(const T& value) {
  const auto d = base::crypto::Sha256(ASSERT_VALUE(cspwire::Marshal(value)));
  return base::Bytes(d.begin(), d.end());
}
base::Bytes Of(base::ByteView b) { return base::Bytes(b.begin(), b.end()); }

class ConnectionSnapshotTest : public ProducedFixture {
 protected:
  VerifiedTrust AsRole(std::string role) {
    return VerifiedTrustTestPeer::WithProductRole(issued.Trust, std::move(role));
  }
  ProducedConnection issued = Issue();
};

TEST_F(ConnectionSnapshotTest, IssuanceSnapshotFields) {
  const Body body = ASSERT_VALUE(issued.Connection.Body(kNow));
  auto s = issued.Connection.IssuanceSnapshotAt(issued.Trust, AtMS(kNow + 1000),
                                                kC + milliseconds(1000));
  ASSERT_TRUE(s) << s.error();
  const Envelope envelope = Signed(body);
  EXPECT_EQ(s->EnvelopeBytes, ASSERT_VALUE(cspwire::Marshal(envelope)));
  EXPECT_EQ(s->EnvelopeSHA256, DigestOf(envelope));
  EXPECT_EQ(s->ConnectionInfoID, id);
  EXPECT_EQ(s->RouteHandle, route);
  EXPECT_EQ(s->CompanionBindingSHA256, DigestOf(producer.Companion));
  EXPECT_EQ(s->IssuedAtMS, kNow);
  EXPECT_EQ(s->ExpiresAtMS, kNow + 300000);
  const ArtifactRootEntry root = producer.Trust.Root();
  EXPECT_EQ(s->Audience, root.Audience);
  EXPECT_EQ(s->RootEpoch, root.RootEpoch);
  EXPECT_EQ(s->RootKeyID, Of(root.RootKeyID));
  EXPECT_EQ(s->RootSHA256, DigestOf(root));
  const auto update = producer.Trust.ArtifactUpdateSHA256();
  EXPECT_EQ(s->ArtifactUpdateSHA256, Of(update));
  EXPECT_EQ(s->ArtifactBuildID, Of(body.ProducerArtifactBuildID));
  EXPECT_EQ(s->ArtifactChannel, "production");
  EXPECT_EQ(s->ManifestRevision, producer.Trust.Manifest().ManifestRevision);
  EXPECT_EQ(s->ManifestSHA256, Of(body.ServiceManifest.ManifestSHA256));
  const auto bundle = producer.Trust.RegistryBundle();
  EXPECT_EQ(s->BundleRevision, bundle.Revision);
  EXPECT_EQ(s->BundleSHA256, DigestOf(bundle));
  EXPECT_EQ(s->BundleSHA256, Of(body.RegistryTrust.BundleSHA256));
  EXPECT_EQ(s->PreferredKeyID, Of(bundle.PreferredKeyID));
  EXPECT_EQ(s->RegistryEndpointID, Of(producer.Trust.RegistryEndpoint().EndpointID));
  EXPECT_EQ(s->RelayEndpointID, Of(producer.Trust.RelayEndpoint().EndpointID));
  // Taking it confirmed freshness.
  EXPECT_EQ(issued.Trust.fresh()->readings().greatestSeenWallMS, kNow + 1000);
  EXPECT_TRUE(*s == ASSERT_VALUE(issued.Connection.routeAuthoritySnapshotAt(
                        issued.Trust, AtMS(kNow + 1000), kC + milliseconds(1000), "qs-companion")));
}

TEST_F(ConnectionSnapshotTest, RoleGates) {
  const auto at = AtMS(kNow);
  EXPECT_RESULT_ERROR(issued.Connection.IssuanceSnapshotAt(AsRole("qs-link"), at, kC),
                      ErrIssuanceProjection);
  EXPECT_RESULT_ERROR(issued.Connection.RouteVerificationSnapshotAt(issued.Trust, at, kC),
                      ErrControllerProjection);
  EXPECT_RESULT_ERROR(issued.Connection.PersistenceSnapshotAt(issued.Trust, at, kC),
                      ErrPersistenceProjection);
  EXPECT_RESULT_ERROR(
      issued.Connection.routeAuthoritySnapshotAt(AsRole("qs-relay"), at, kC, "qs-relay"),
      ErrIssuanceProjection);
  EXPECT_RESULT_ERROR(issued.Connection.routeAuthoritySnapshotAt(issued.Trust, at, kC, "qs-link"),
                      ErrIssuanceProjection);
  for (const char* role : {"qs-link", "qs-mobile", "qs-desktop"}) {
    auto route = issued.Connection.RouteVerificationSnapshotAt(AsRole(role), at, kC);
    EXPECT_TRUE(route) << role;
    auto kept = issued.Connection.PersistenceSnapshotAt(AsRole(role), at, kC);
    ASSERT_TRUE(kept) << role;
    EXPECT_EQ(kept->ConnectionInfoID, id);
    EXPECT_EQ(kept->FirstReceivedWallMS, kNow);
    EXPECT_EQ(kept->GreatestSeenWallMS, kNow);
    EXPECT_EQ(kept->ExpiresAtMS, kNow + 300000);
    EXPECT_EQ(kept->EffectiveContinuousDeadline, kC + milliseconds(300000));
    EXPECT_EQ(kept->RegistryBundleSHA256, DigestOf(producer.Trust.RegistryBundle()));
    EXPECT_EQ(kept->RegistryBundleRevision, producer.Trust.RegistryBundle().Revision);
  }
}

TEST_F(ConnectionSnapshotTest, AnotherDocumentsTrustIsRefusedBeforeFreshnessAdvances) {
  const base::Bytes otherID(32, 0x33);
  id = otherID;
  ProducedConnection other = Issue();
  const auto later = AtMS(kNow + 2000);
  const auto c = kC + milliseconds(2000);
  EXPECT_RESULT_ERROR(issued.Connection.IssuanceSnapshotAt(other.Trust, later, c),
                      ErrIssuanceProjection);
  EXPECT_RESULT_ERROR(issued.Connection.PersistenceSnapshotAt(
                          VerifiedTrustTestPeer::WithProductRole(other.Trust, "qs-link"), later, c),
                      ErrPersistenceProjection);
  for (const ProducedConnection* p : {&issued, &other}) {
    const FreshReadings r = p->Trust.fresh()->readings();
    EXPECT_EQ(r.greatestSeenWallMS, kNow);
    EXPECT_EQ(r.greatestSeenContinuous, kC);
  }
}

TEST_F(ConnectionSnapshotTest, TimesAndStaleDocuments) {
  EXPECT_RESULT_ERROR(issued.Connection.IssuanceSnapshotAt(issued.Trust, base::WallTime(), kC),
                      ErrIssuanceProjection);
  EXPECT_RESULT_ERROR(
      issued.Connection.IssuanceSnapshotAt(issued.Trust, AtMS(kNow), base::Duration(-1)),
      ErrIssuanceProjection);
  EXPECT_RESULT_ERROR(VerifiedConnection().IssuanceSnapshotAt(issued.Trust, AtMS(kNow), kC),
                      ErrIssuanceProjection);
  EXPECT_RESULT_ERROR(issued.Connection.IssuanceSnapshotAt(
                          VerifiedTrustTestPeer::WithoutFreshContext(issued.Trust), AtMS(kNow), kC),
                      ErrIssuanceProjection);
  // Past the continuous deadline: the freshness error is not passed on.
  EXPECT_RESULT_ERROR(issued.Connection.IssuanceSnapshotAt(issued.Trust, AtMS(kNow + 1000),
                                                           kC + milliseconds(300001)),
                      ErrIssuanceProjection);
  // Past the signed expiry: the body no longer verifies.
  EXPECT_RESULT_ERROR(issued.Connection.IssuanceSnapshotAt(issued.Trust, AtMS(kNow + 300001), kC),
                      ErrIssuanceProjection);
}

}  // namespace
}  // namespace cspconnectioninfo
