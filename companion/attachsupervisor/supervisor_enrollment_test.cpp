#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "companion/attachsupervisor/companion_supervisor.h"
#include "companion/attachsupervisor/supervisor_operations_testing.h"
#include "companion/csppostjoin/authority_testing.h"
#include "companion/csppostjoin/route_set.h"
#include "companion/csppostjoin/status2.h"
#include "testkit/error_assert.h"

namespace attachsupervisor {
namespace {

using namespace testing_util;
using Peer = CompanionSupervisorTestPeer;

// Consent and enrollment persistence in memory: logs each durable step in
// order, answers replays as the vault does, and fails a step on request.
class FakeEnrollmentPersistence final : public cspsupervisor::ConsentPersistence,
                                        public cspsupervisor::EnrollmentPersistence {
 public:
  base::Error CommitConsent(const cspsupervisor::ConsentRecord&, base::ByteView, const Hash32&,
                            const cspsupervisor::ConsentAudit&) override {
    return step("consent");
  }
  base::Error CommitDenial(const cspsupervisor::ConsentAudit&) override { return step("denial"); }

  base::Result<cspsupervisor::EnrollmentReceipt> CommitEnrollment(
      const cspsupervisor::PreparedConsent&, const cspenroll::EnrollmentConsent&,
      const cspenroll::RegistrationRequest&, const cspenroll::RegistrationResponse&,
      const cspenroll::RegistrationUpload&, base::ByteView, base::WallTime) override {
    if (base::Error err = step("commit")) return base::Fail(err);
    cspsupervisor::EnrollmentReceipt r{base::ToBytes("receipt"), Filled<32>(0xAB), committed};
    if (duplicateFirst) r.Duplicate = true;
    committed = true;
    return r;
  }
  base::Error CommitEnrollmentAck(base::ByteView, base::ByteView, base::ByteView, base::ByteView,
                                  base::ByteView, base::WallTime) override {
    return step("ack");
  }
  base::Error PersistPendingEnrollment(const cspsupervisor::PreparedConsent&,
                                       const cspenroll::EnrollmentConsent& consent,
                                       base::WallTime) override {
    lastPending = consent;
    return step("pending");
  }
  base::Error PersistPreparedRouteSet(const cspsupervisor::PreparedConsent&,
                                      const cspenroll::EnrollmentConsent&,
                                      const cspsupervisor::PreparedRouteSet*,
                                      base::WallTime) override {
    return step("route_set");
  }
  base::Error PersistPrimaryEndpointWaiting(const cspsupervisor::PreparedConsent&,
                                            const cspenroll::EnrollmentConsent&,
                                            const cspsupervisor::PreparedRouteSet*, base::ByteView,
                                            base::WallTime) override {
    return step("waiting");
  }
  base::Result<cspsupervisor::RegistrationExchange> PrepareRegistrationResponse(
      const cspsupervisor::PreparedConsent&, const cspenroll::EnrollmentConsent&,
      const cspenroll::RegistrationRequest& request, base::ByteView, base::WallTime) override {
    if (base::Error err = step("registration")) return base::Fail(err);
    cspsupervisor::RegistrationExchange x;
    x.Response.Profile = "stored-" + request.Profile;
    x.Replayed = answered;
    answered = true;
    return x;
  }

  base::Error step(std::string name) {
    log.push_back(name);
    if (afterStep) afterStep(name);
    return name == failAt ? kInjected : base::Error();
  }

  inline static const base::Error kInjected = base::Error::Fixed("injected persistence failure");
  std::vector<std::string> log;
  std::string failAt;
  bool committed = false, answered = false, duplicateFirst = false;
  std::function<void(const std::string&)> afterStep;
  cspenroll::EnrollmentConsent lastPending;
};

class EnrollmentStepsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = CompanionSupervisor::New(&gate, StartupOrigin("local_cli"), true, &persistence,
                                      &journal, 1, nullptr, nullptr, {});
    ASSERT_TRUE(s) << testkit::ErrorOf(s);
    sup = *s;
    ASSERT_FALSE(sup->Start());
    a = ProposeAwaiting(*sup);
    ASSERT_TRUE(a);
  }
  base::Result<PreparedEnrollment> Prepare(const cspenroll::EnrollmentConsent& c = {}) {
    return sup->PrepareEnrollment(a->ID, FullRequest(), c);
  }
  // Prepared and committed: "AUTHORIZED_AWAITING_AGENT_ACK".
  PreparedEnrollment Committed() {
    auto p = Prepare();
    EXPECT_TRUE(p) << testkit::ErrorOf(p);
    auto r = sup->CommitEnrollment(a->ID, p->Prepared, p->Consent, {}, {}, {}, {}, Now());
    EXPECT_TRUE(r) << testkit::ErrorOf(r);
    return *p;
  }

  cspfeature::Gate gate{cspfeature::kMutationModeLocal};
  FakeEnrollmentPersistence persistence;
  NullJournalPersistence journal;
  std::shared_ptr<CompanionSupervisor> sup;
  std::shared_ptr<AttachmentContext> a;
};

TEST_F(EnrollmentStepsTest, PrepareFillsTheHashesAndMovesAfterTheWrite) {
  auto p = ASSERT_VALUE(Prepare());
  EXPECT_EQ(persistence.log, std::vector<std::string>{"pending"});
  EXPECT_EQ(a->State(), AttachmentState::kConsentConfirmedPendingEnrolment);
  ASSERT_EQ(p.Consent.ConsentRecordHash.size(), 32u);
  EXPECT_EQ(base::ToBytes(p.Consent.ConsentRecordHash.view()), base::ToBytes(p.Prepared.Hash));
  EXPECT_EQ(base::ToBytes(p.Consent.EffectiveGrantDigest.view()),
            base::ToBytes(p.Prepared.Effective.GrantHash));
  EXPECT_EQ(base::ToBytes(persistence.lastPending.ConsentRecordHash.view()),
            base::ToBytes(p.Prepared.Hash));
}

TEST_F(EnrollmentStepsTest, SubstitutedHashesWriteNothing) {
  // The real hashes, learnt from a prepared consent of this very attachment.
  auto real = ASSERT_VALUE(prepareConsent(a.get(), FullRequest()));
  const base::Bytes hash = base::ToBytes(real.Hash);
  const base::Bytes grant = base::ToBytes(real.Effective.GrantHash);
  auto flipped = [](base::Bytes b) {
    b[0] ^= 1;
    return b;
  };
  auto shortened = [](const base::Bytes& b) { return base::Bytes(b.begin(), b.end() - 1); };
  struct Case {
    const char* name;
    base::Bytes record, digest;
  } cases[] = {
      {"31-byte record hash", shortened(hash), grant},
      {"other record hash", flipped(hash), grant},
      {"31-byte grant digest", hash, shortened(grant)},
      {"other grant digest", hash, flipped(grant)},
  };
  for (const Case& c : cases) {
    cspenroll::EnrollmentConsent consent;
    consent.ConsentRecordHash = base::NullableBytes(c.record);
    consent.EffectiveGrantDigest = base::NullableBytes(c.digest);
    EXPECT_RESULT_ERROR(Prepare(consent), ErrEnrollmentSubstitution) << c.name;
    EXPECT_TRUE(persistence.log.empty()) << c.name;
    EXPECT_EQ(a->State(), AttachmentState::kAwaitingLocalY) << c.name;
  }
  cspenroll::EnrollmentConsent exact;
  exact.ConsentRecordHash = base::NullableBytes(hash);
  exact.EffectiveGrantDigest = base::NullableBytes(grant);
  EXPECT_TRUE(Prepare(exact));
}

TEST_F(EnrollmentStepsTest, RegistrationResponseIsReplayed) {
  cspenroll::RegistrationRequest request;
  request.Profile = "r";
  // Not yet pending: nothing asked of the vault.
  EXPECT_RESULT_ERROR(sup->PrepareRegistrationResponse(a->ID, {}, {}, request, {}, Now()),
                      ErrRegistrationResponseUnavailable);
  EXPECT_TRUE(persistence.log.empty());
  auto p = ASSERT_VALUE(Prepare());
  auto first = ASSERT_VALUE(
      sup->PrepareRegistrationResponse(a->ID, p.Prepared, p.Consent, request, {}, Now()));
  auto again = ASSERT_VALUE(
      sup->PrepareRegistrationResponse(a->ID, p.Prepared, p.Consent, request, {}, Now()));
  EXPECT_FALSE(first.Replayed);
  EXPECT_TRUE(again.Replayed);
  EXPECT_EQ(again.Response.Profile, first.Response.Profile);
  EXPECT_EQ(a->State(), AttachmentState::kConsentConfirmedPendingEnrolment);
  // An unknown attachment is reported as unavailable, not by the guard's text.
  EXPECT_RESULT_ERROR(sup->PrepareRegistrationResponse(AttachmentID(Filled<32>(0x42)), p.Prepared,
                                                       p.Consent, request, {}, Now()),
                      ErrRegistrationResponseUnavailable);
}

TEST_F(EnrollmentStepsTest, CommitIsIdempotent) {
  auto p = ASSERT_VALUE(Prepare());
  auto first =
      ASSERT_VALUE(sup->CommitEnrollment(a->ID, p.Prepared, p.Consent, {}, {}, {}, {}, Now()));
  EXPECT_FALSE(first.Duplicate);
  EXPECT_EQ(a->State(), AttachmentState::kAuthorizedAwaitingAgentAck);
  auto again =
      ASSERT_VALUE(sup->CommitEnrollment(a->ID, p.Prepared, p.Consent, {}, {}, {}, {}, Now()));
  EXPECT_TRUE(again.Duplicate);
  EXPECT_EQ(again.Receipt, first.Receipt);
  EXPECT_EQ(again.ReceiptHash, first.ReceiptHash);
  EXPECT_EQ(a->State(), AttachmentState::kAuthorizedAwaitingAgentAck);
  EXPECT_EQ(persistence.log, (std::vector<std::string>{"pending", "commit", "commit"}));
}

TEST_F(EnrollmentStepsTest, CommitRefusesDuplicatesOutOfPlace) {
  // A first commit answered as a duplicate.
  auto p = ASSERT_VALUE(Prepare());
  persistence.duplicateFirst = true;
  EXPECT_RESULT_ERROR(sup->CommitEnrollment(a->ID, p.Prepared, p.Consent, {}, {}, {}, {}, Now()),
                      ErrUnexpectedDuplicate);
  EXPECT_EQ(a->State(), AttachmentState::kConsentConfirmedPendingEnrolment);

  // A replay the vault does not recognise.
  persistence.duplicateFirst = false;
  persistence.committed = false;
  ASSERT_TRUE(sup->CommitEnrollment(a->ID, p.Prepared, p.Consent, {}, {}, {}, {}, Now()));
  persistence.committed = false;
  EXPECT_RESULT_ERROR(sup->CommitEnrollment(a->ID, p.Prepared, p.Consent, {}, {}, {}, {}, Now()),
                      ErrEnrollmentDuplicate);
}

TEST_F(EnrollmentStepsTest, AckIsDurableFirst) {
  Committed();
  persistence.failAt = "ack";
  EXPECT_ERROR(sup->ConfirmEnrollmentAck(a->ID, {}, {}, {}, Now()),
               FakeEnrollmentPersistence::kInjected);
  EXPECT_EQ(a->State(), AttachmentState::kAuthorizedAwaitingAgentAck);
  persistence.failAt.clear();
  ASSERT_FALSE(sup->ConfirmEnrollmentAck(a->ID, {}, {}, {}, Now()));
  EXPECT_EQ(a->State(), AttachmentState::kAuthorizedAwaitingChannel);
  // Stored again, the attachment does not move twice.
  EXPECT_ERROR(sup->ConfirmEnrollmentAck(a->ID, {}, {}, {}, Now()), ErrEnrollmentAckRecovery);
}

TEST_F(EnrollmentStepsTest, StepsOfAnEarlierBootWriteNothing) {
  auto p = ASSERT_VALUE(Prepare());
  persistence.log.clear();
  ASSERT_FALSE(sup->EmergencyStop("local_runtime_stop"));
  ASSERT_FALSE(sup->Start());
  ASSERT_TRUE(sup->Propose(SampleProposal()));
  const auto id = a->ID;
  EXPECT_RESULT_ERROR(sup->PrepareEnrollment(id, FullRequest(), {}), ErrAttachmentBootRejected);
  EXPECT_RESULT_ERROR(sup->PrepareRegistrationResponse(id, p.Prepared, p.Consent, {}, {}, Now()),
                      ErrRegistrationResponseUnavailable);
  EXPECT_RESULT_ERROR(sup->CommitEnrollment(id, p.Prepared, p.Consent, {}, {}, {}, {}, Now()),
                      ErrAttachmentBootRejected);
  EXPECT_ERROR(sup->ConfirmEnrollmentAck(id, {}, {}, {}, Now()), ErrAttachmentBootRejected);
  EXPECT_TRUE(persistence.log.empty());
}

TEST_F(EnrollmentStepsTest, WithoutEnrollmentPersistence) {
  NullConsentPersistence plain;
  auto s = ASSERT_VALUE(CompanionSupervisor::New(&gate, StartupOrigin("local_cli"), true, &plain,
                                                 &journal, 1, nullptr, nullptr, {}));
  ASSERT_FALSE(s->Start());
  auto b = ProposeAwaiting(*s);
  EXPECT_RESULT_ERROR(s->PrepareEnrollment(b->ID, FullRequest(), {}),
                      ErrEnrollmentPersistenceUnavailable);
  EXPECT_RESULT_ERROR(s->PrepareRegistrationResponse(b->ID, {}, {}, {}, {}, Now()),
                      ErrRegistrationResponseUnavailable);
  EXPECT_RESULT_ERROR(s->CommitEnrollment(b->ID, {}, {}, {}, {}, {}, {}, Now()),
                      ErrEnrollmentPersistenceUnavailable);
  EXPECT_ERROR(s->ConfirmEnrollmentAck(b->ID, {}, {}, {}, Now()),
               ErrEnrollmentPersistenceUnavailable);
}

// ---- Post-join ---------------------------------------------------------------------

TEST_F(EnrollmentStepsTest, PostJoinInputsAreRequired) {
  csppostjoin::fixture::AuthorityFixture fx;
  auto authority = ASSERT_VALUE(fx.Make());
  const RegisterPrimaryEndpoint ok = [](const base::Context&, base::ByteView) {
    return base::Result<base::Bytes>(base::Bytes{});
  };
  struct Case {
    const char* name;
    csppostjoin::CompanionRouteSetAuthority* authority;
    RegisterPrimaryEndpoint callback;
    base::WallTime activation, now;
  } cases[] = {
      {"no authority", nullptr, ok, fx.activation, Now()},
      {"no callback", authority.get(), nullptr, fx.activation, Now()},
      {"zero activation", authority.get(), ok, base::WallTime(), Now()},
      {"zero now", authority.get(), ok, fx.activation, base::WallTime()},
  };
  for (const Case& c : cases) {
    EXPECT_RESULT_ERROR(sup->PrepareEnrollmentWithRouteSet(a->ID, FullRequest(), {}, c.activation,
                                                           c.now, c.authority, c.callback,
                                                           fx.chain.agent, fx.chain.companion),
                        ErrPostJoinPersistenceUnavailable)
        << c.name;
  }
  EXPECT_TRUE(persistence.log.empty());
}

// The route set is prepared and stored; the relay registration fails: the
// durable state stays at the route set, no consent record is written and the
// attachment still awaits its Y.
TEST_F(EnrollmentStepsTest, PostJoinFailedRegistrationStopsAtTheRouteSet) {
  csppostjoin::fixture::AuthorityFixture fx;
  auto authority = ASSERT_VALUE(fx.Make());
  cspenroll::EnrollmentConsent consent = fx.chain.consent;
  consent.ConsentRecordHash = base::NullableBytes();
  consent.EffectiveGrantDigest = base::NullableBytes();
  bool called = false;
  const RegisterPrimaryEndpoint failing = [&](const base::Context& ctx, base::ByteView routeSet) {
    called = true;
    EXPECT_TRUE(ctx.CanEnd());
    EXPECT_FALSE(routeSet.empty());
    return base::Result<base::Bytes>(base::Fail(base::Error::Fixed("relay unreachable")));
  };
  auto r = sup->PrepareEnrollmentWithRouteSet(a->ID, FullRequest(), consent, fx.activation,
                                              csppostjoin::fixture::At(3000), authority.get(),
                                              failing, fx.chain.agent, fx.chain.companion);
  EXPECT_RESULT_ERROR(r, ErrPrimaryRegistrationRejected);
  EXPECT_TRUE(called);
  EXPECT_EQ(persistence.log, std::vector<std::string>{"route_set"});
  EXPECT_EQ(a->State(), AttachmentState::kAwaitingLocalY);
}

// A post-join consent naming other hashes is refused before the route set
// is prepared: nothing is written and the relay is never asked.
TEST_F(EnrollmentStepsTest, PostJoinSubstitutedHashesWriteNothing) {
  csppostjoin::fixture::AuthorityFixture fx;
  auto authority = ASSERT_VALUE(fx.Make());
  auto real = ASSERT_VALUE(prepareConsent(a.get(), FullRequest()));
  const base::Bytes hash = base::ToBytes(real.Hash);
  const base::Bytes grant = base::ToBytes(real.Effective.GrantHash);
  base::Bytes other = hash;
  other[31] ^= 0x80;
  struct Case {
    const char* name;
    base::Bytes record, digest;
  } cases[] = {
      {"31-byte record hash", base::Bytes(hash.begin(), hash.end() - 1), grant},
      {"other record hash", other, grant},
      {"31-byte grant digest", hash, base::Bytes(grant.begin() + 1, grant.end())},
  };
  int relayCalls = 0;
  const RegisterPrimaryEndpoint relay = [&](const base::Context&, base::ByteView) {
    ++relayCalls;
    return base::Result<base::Bytes>(base::Bytes{});
  };
  for (const Case& c : cases) {
    cspenroll::EnrollmentConsent consent = fx.chain.consent;
    consent.ConsentRecordHash = base::NullableBytes(c.record);
    consent.EffectiveGrantDigest = base::NullableBytes(c.digest);
    EXPECT_RESULT_ERROR(
        sup->PrepareEnrollmentWithRouteSet(a->ID, FullRequest(), consent, fx.activation,
                                           csppostjoin::fixture::At(3000), authority.get(), relay,
                                           fx.chain.agent, fx.chain.companion),
        ErrPostJoinSubstitution)
        << c.name;
    EXPECT_TRUE(persistence.log.empty()) << c.name;
    EXPECT_EQ(a->State(), AttachmentState::kAwaitingLocalY) << c.name;
  }
  EXPECT_EQ(relayCalls, 0);
}

// The primary route capability runs out while the route set is stored: the
// registration is not attempted and nothing further is written.
TEST_F(EnrollmentStepsTest, PostJoinExpiredCapabilityIsNotRegistered) {
  csppostjoin::fixture::AuthorityFixture fx;
  auto authority = ASSERT_VALUE(fx.Make());
  cspenroll::EnrollmentConsent consent = fx.chain.consent;
  consent.ConsentRecordHash = base::NullableBytes();
  consent.EffectiveGrantDigest = base::NullableBytes();
  persistence.afterStep = [&](const std::string& name) {
    if (name == "route_set") fx.clock->Advance(std::chrono::minutes(10));
  };
  int relayCalls = 0;
  const RegisterPrimaryEndpoint relay = [&](const base::Context&, base::ByteView) {
    ++relayCalls;
    return base::Result<base::Bytes>(base::Bytes{});
  };
  EXPECT_RESULT_ERROR(
      sup->PrepareEnrollmentWithRouteSet(a->ID, FullRequest(), consent, fx.activation,
                                         csppostjoin::fixture::At(3000), authority.get(), relay,
                                         fx.chain.agent, fx.chain.companion),
      ErrPrimaryRegistrationExpired);
  EXPECT_EQ(relayCalls, 0);
  EXPECT_EQ(persistence.log, std::vector<std::string>{"route_set"});
  EXPECT_EQ(a->State(), AttachmentState::kAwaitingLocalY);
}

// The whole post-join prepare: three writes in their order, the attachment
// moved only after the last, the route set carried in the returned consent.
TEST_F(EnrollmentStepsTest, PostJoinDurableOrder) {
  csppostjoin::fixture::AuthorityFixture fx;
  auto authority = ASSERT_VALUE(fx.Make());
  cspenroll::EnrollmentConsent consent = fx.chain.consent;
  consent.ConsentRecordHash = base::NullableBytes();
  consent.EffectiveGrantDigest = base::NullableBytes();
  const base::ByteView signer = fx.chain.fx.companionKey.publicKey;
  const RegisterPrimaryEndpoint relay = [&](const base::Context&,
                                            base::ByteView routeSet) -> base::Result<base::Bytes> {
    // The relay has seen nothing move yet.
    EXPECT_EQ(a->State(), AttachmentState::kAwaitingLocalY);
    auto set = csppostjoin::verifyRouteSet(routeSet, signer);
    if (!set) return base::Fail(set.error());
    auto body = set->primary().body();
    if (!body) return base::Fail(body.error());
    csppostjoin::WaitingObservation o{std::string(csppostjoin::kWaitingObservationDomain),
                                      1,
                                      body->RouteAuthorityID,
                                      body->RouteHandle,
                                      body->Role,
                                      base::NullableBytes(set->primary().digest()),
                                      body->CompanionBindingSHA256,
                                      1,
                                      body->IssuedAtMS + 10,
                                      body->ExpiresAtMS};
    return csppostjoin::EncodeWaitingObservation(o);
  };
  auto p = ASSERT_VALUE(sup->PrepareEnrollmentWithRouteSet(
      a->ID, FullRequest(), consent, fx.activation, csppostjoin::fixture::At(3000), authority.get(),
      relay, fx.chain.agent, fx.chain.companion));
  EXPECT_EQ(persistence.log, (std::vector<std::string>{"route_set", "waiting", "pending"}));
  EXPECT_EQ(a->State(), AttachmentState::kConsentConfirmedPendingEnrolment);
  EXPECT_FALSE(p.Consent.RouteSet.empty());
  EXPECT_EQ(p.Consent.RouteSetSHA256.size(), 32u);
  EXPECT_EQ(base::ToBytes(p.Consent.ConsentRecordHash.view()), base::ToBytes(p.Prepared.Hash));
}

// A waiting write that fails keeps the attachment where it was.
TEST_F(EnrollmentStepsTest, PostJoinWaitingPersistenceFailure) {
  csppostjoin::fixture::AuthorityFixture fx;
  auto authority = ASSERT_VALUE(fx.Make());
  cspenroll::EnrollmentConsent consent = fx.chain.consent;
  consent.ConsentRecordHash = base::NullableBytes();
  consent.EffectiveGrantDigest = base::NullableBytes();
  const base::ByteView signer = fx.chain.fx.companionKey.publicKey;
  const RegisterPrimaryEndpoint relay = [&](const base::Context&,
                                            base::ByteView routeSet) -> base::Result<base::Bytes> {
    auto set = ASSERT_VALUE(csppostjoin::verifyRouteSet(routeSet, signer));
    auto body = ASSERT_VALUE(set.primary().body());
    return csppostjoin::EncodeWaitingObservation(
        {std::string(csppostjoin::kWaitingObservationDomain), 1, body.RouteAuthorityID,
         body.RouteHandle, body.Role, base::NullableBytes(set.primary().digest()),
         body.CompanionBindingSHA256, 1, body.IssuedAtMS + 10, body.ExpiresAtMS});
  };
  persistence.failAt = "waiting";
  EXPECT_RESULT_ERROR(
      sup->PrepareEnrollmentWithRouteSet(a->ID, FullRequest(), consent, fx.activation,
                                         csppostjoin::fixture::At(3000), authority.get(), relay,
                                         fx.chain.agent, fx.chain.companion),
      ErrPrimaryWaitingPersistence);
  EXPECT_EQ(persistence.log, (std::vector<std::string>{"route_set", "waiting"}));
  EXPECT_EQ(a->State(), AttachmentState::kAwaitingLocalY);
}

}  // namespace
}  // namespace attachsupervisor
