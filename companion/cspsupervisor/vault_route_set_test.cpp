// The post-join steps before the consent over a real vault, with a stand-in
// for the route authority's prepared route set.
#include <gtest/gtest.h>

#include "companion/csppostjoin/context.h"
#include "companion/cspsupervisor/enrollment_errors.h"
#include "companion/cspsupervisor/enrollment_state.h"
#include "companion/cspsupervisor/enrollment_testing.h"
#include "testkit/error_assert.h"

namespace cspsupervisor {
namespace {

using testing_util::Enrollment;
using testing_util::Filled;

const base::WallTime kAt = base::WallTime::FromUnixMillis(1750000001000);

// A route set whose enrollment context names `attachment`; accepts the
// observations that begin with "waiting".
class FakeRoutes : public PreparedRouteSet {
 public:
  explicit FakeRoutes(base::ByteView attachment) {
    csppostjoin::EnrollmentContext c;
    c.Domain = std::string(csppostjoin::kEnrollmentContextDomain);
    c.ParentConnectionInfoID = base::NullableBytes(Filled<32>(1));
    c.ParentEnvelopeSHA256 = base::NullableBytes(Filled<32>(2));
    c.JoinTranscriptSHA256 = base::NullableBytes(Filled<32>(3));
    c.EnrollmentID = base::NullableBytes(Filled<32>(4));
    c.AttachmentID = base::NullableBytes(attachment);
    c.AgentBindingSHA256 = base::NullableBytes(Filled<32>(5));
    c.CompanionBindingSHA256 = base::NullableBytes(Filled<32>(6));
    c.ConsentRecordSHA256 = base::NullableBytes(Filled<32>(7));
    c.EffectiveGrantSHA256 = base::NullableBytes(Filled<32>(8));
    context = ASSERT_VALUE(csppostjoin::EncodeEnrollmentContext(c));
  }
  base::Bytes Bytes() const override { return routeSet; }
  std::array<std::uint8_t, 32> Digest() const override { return base::crypto::Sha256(routeSet); }
  base::Bytes EnrollmentContextBytes() const override { return context; }
  base::Bytes PreparedBindingBytes() const override { return base::ToBytes("binding context"); }
  base::Bytes ArtifactAuthorityBytes() const override { return authority; }
  base::Error ValidatePrimaryWaitingObservation(base::ByteView o) const override {
    const std::string_view prefix = "waiting";
    if (o.size() < prefix.size() || !std::equal(prefix.begin(), prefix.end(), o.begin()))
      return base::Error::New("observation refused");
    return base::Error();
  }

  base::Bytes routeSet = base::ToBytes("signed route set");
  base::Bytes context;
  base::Bytes authority = base::ToBytes("artifact authority");
};

class RouteSetTest : public testing_util::VaultTest {
 protected:
  void SetUp() override {
    VaultTest::SetUp();
    e.consent.RouteSet = base::NullableBytes(routes.Bytes());
    const auto digest = routes.Digest();
    e.consent.RouteSetSHA256 = base::NullableBytes(base::ByteView(digest));
  }
  base::Error Prepared(const PreparedRouteSet* r) {
    return persistence->PersistPreparedRouteSet(e.prepared, e.consent, r, kAt);
  }
  base::Error Waiting(const PreparedRouteSet* r, std::string_view observation) {
    return persistence->PersistPrimaryEndpointWaiting(e.prepared, e.consent, r,
                                                      base::AsBytes(observation), kAt);
  }
  vaultEnrollmentState State() {
    auto r = store.Get(enrollmentStateID(e.attachment(), e.boot()));
    EXPECT_TRUE(r.second);
    return ASSERT_VALUE(decodeEnrollmentState(r.first));
  }
  std::uint64_t Commits() { return store.Manifest().TransactionGeneration; }

  Enrollment e;
  FakeRoutes routes{e.attachment()};
};

TEST_F(RouteSetTest, StepsAreIdempotentAndLeadToThePendingEnrollment) {
  // Waiting before the route set is stored.
  EXPECT_TRUE(base::Is(Waiting(&routes, "waiting 1"), ErrRouteSetState));
  const auto before = Commits();
  ASSERT_FALSE(Prepared(&routes));
  ASSERT_FALSE(Prepared(&routes));
  EXPECT_EQ(Commits(), before + 1);
  EXPECT_EQ(State().State, kStateRouteSetPrepared);

  ASSERT_FALSE(Waiting(&routes, "waiting 1"));
  ASSERT_FALSE(Waiting(&routes, "waiting 1"));
  EXPECT_EQ(Commits(), before + 2);
  EXPECT_TRUE(base::Is(Waiting(&routes, "waiting 2"), ErrWaitingRetryMismatch));
  EXPECT_EQ(base::Bytes(State().WaitingObservation), base::ToBytes("waiting 1"));
  EXPECT_TRUE(base::Is(Prepared(&routes), ErrRouteSetRetryMismatch));

  ASSERT_FALSE(persistence->PersistPendingEnrollment(e.prepared, e.consent, kAt));
  const auto state = State();
  EXPECT_EQ(state.State, kStateConsentConfirmed);
  EXPECT_EQ(base::Bytes(state.RouteSet), routes.Bytes());
  EXPECT_EQ(base::Bytes(state.ArtifactAuthority), routes.authority);
  EXPECT_EQ(base::Bytes(state.WaitingObservation), base::ToBytes("waiting 1"));

  // The registration response carries the stored route set.
  ASSERT_FALSE(e.agentSide->ReadConsent(ASSERT_VALUE(cspwire::Marshal(e.consent))));
  auto request = ASSERT_VALUE(e.agentSide->BuildRequest());
  auto answer = persistence->PrepareRegistrationResponse(e.prepared, e.consent, request,
                                                         e.setup.SecretBytes.view(), kAt);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(base::ToBytes(answer->Response.RouteSet.view()), routes.Bytes());
}

TEST_F(RouteSetTest, RefusalsWriteNothing) {
  FakeRoutes noAuthority(e.attachment());
  noAuthority.authority.clear();
  EXPECT_TRUE(base::Is(Prepared(&noAuthority), ErrRouteSetPersistence));
  FakeRoutes otherSet(e.attachment());
  otherSet.routeSet = base::ToBytes("another route set");
  EXPECT_TRUE(base::Is(Prepared(&otherSet), ErrRouteSetPersistence));
  EXPECT_TRUE(base::Is(Prepared(nullptr), ErrRouteSetPersistence));
  EXPECT_TRUE(base::Is(Waiting(&routes, "refused"), ErrWaitingPersistence));

  // A stored record for another attachment than the route set's context names.
  ASSERT_FALSE(Prepared(&routes));
  FakeRoutes elsewhere(Filled<32>(0x99));
  EXPECT_TRUE(base::Is(Waiting(&elsewhere, "waiting 1"), ErrRouteSetState));
  EXPECT_EQ(State().State, kStateRouteSetPrepared);
}

TEST_F(RouteSetTest, AbortBeforeConsentRemovesTheWaitingState) {
  ASSERT_FALSE(Prepared(&routes));
  ASSERT_FALSE(Waiting(&routes, "waiting 1"));
  EXPECT_FALSE(persistence->AbortCredentialAttempt(kAt, e.attachment(), e.boot()));
  EXPECT_FALSE(store.Get(enrollmentStateID(e.attachment(), e.boot())).second);
}

}  // namespace
}  // namespace cspsupervisor
