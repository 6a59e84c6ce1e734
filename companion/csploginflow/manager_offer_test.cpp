// The manager's configuration, intents and offers, the OPAQUE steps, the
// session table's lifetimes and the refusals.
#include <gtest/gtest.h>

#include <latch>
#include <semaphore>
#include <thread>

#include "companion/csploginflow/login_flow_testing.h"
#include "companion/csploginflow/manager.h"
#include "testkit/error_assert.h"

namespace csploginflow {
namespace {

using testing_util::ControllerSteps;
using testing_util::LoginFlowTest;

class ManagerTest : public LoginFlowTest {};

TEST_F(ManagerTest, NewChecksItsConfiguration) {
  struct Row {
    const char* name;
    std::function<void(Config&)> change;
    bool ok;
  } rows[] = {
      {"as given", [](Config&) {}, true},
      {"MaximumPending 1", [](Config& c) { c.MaximumPending = 1; }, true},
      {"MaximumPending 64", [](Config& c) { c.MaximumPending = 64; }, true},
      {"MaximumPending 0", [](Config& c) { c.MaximumPending = 0; }, false},
      {"MaximumPending 65", [](Config& c) { c.MaximumPending = 65; }, false},
      {"endpoint of 128 bytes", [](Config& c) { c.ApplicationEndpointID = std::string(128, 'e'); },
       true},
      {"endpoint of 129 bytes", [](Config& c) { c.ApplicationEndpointID = std::string(129, 'e'); },
       false},
      {"zero boot generation", [](Config& c) { c.BootGeneration = {}; }, false},
      {"no store", [](Config& c) { c.Store = nullptr; }, false},
      {"agent binding", [this](Config& c) { c.Companion = e.agent; }, false},
      {"private key of another identity",
       [this](Config& c) { c.CompanionPrivate = e.fx.agentKey.privateKey.view(); }, false},
      {"private key of 32 bytes",
       [this](Config& c) { c.CompanionPrivate = e.fx.companionKey.privateKey.view().first(32); },
       false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Config c = ManagerConfig();
    row.change(c);
    auto m = New(c);
    if (row.ok)
      EXPECT_TRUE(m) << m.error();
    else
      EXPECT_TRUE(base::Is(testkit::ErrorOf(m), ErrConfiguration));
  }
}

TEST_F(ManagerTest, OfferAnswersTheIntent) {
  auto m = NewManager(ManagerConfig());
  const auto intent = IntentAt(NowMS());
  auto accepted = ASSERT_VALUE(m->AcceptIntent(Signed(intent), now));
  auto body = ASSERT_VALUE(cspwire::Marshal(intent));
  auto offer = ASSERT_VALUE(csplogin::DecodeLoginOffer(accepted.Offer, intent, body));
  const ChannelPlan& plan = resolution->Plan;
  EXPECT_EQ(offer.body.LoginOfferID, base::NullableBytes(base::ByteView(accepted.Summary.OfferID)));
  EXPECT_EQ(offer.body.AcceptedAtMS, static_cast<std::uint64_t>(NowMS()));
  EXPECT_EQ(offer.body.ExpiresAtMS, intent.ExpiresAtMS);  // earlier than now + 300 s here
  EXPECT_EQ(offer.body.AttachmentID, base::NullableBytes(base::ByteView(plan.AttachmentID)));
  EXPECT_EQ(offer.body.ChannelSlotID, base::NullableBytes(base::ByteView(plan.ChannelSlotID)));
  EXPECT_EQ(offer.body.BootGeneration, base::NullableBytes(base::ByteView(e.boot)));
  EXPECT_EQ(offer.body.CompanionDisplayName, e.companion.DisplayName);
  EXPECT_EQ(offer.body.BindingRecordHash, base::NullableBytes(base::ByteView(base::crypto::Sha256(
                                              resolution->Record.BindingRecordBytes))));
  EXPECT_EQ(accepted.Summary.AttachmentID, plan.AttachmentID);
  EXPECT_EQ(accepted.Summary.Generation, plan.ChannelGeneration);
  EXPECT_EQ(accepted.Summary.LocalYRequired, plan.LocalYRequired);
  EXPECT_EQ(accepted.Summary.ExpiresAt, Ms(static_cast<std::int64_t>(intent.ExpiresAtMS)));
  EXPECT_EQ(m->State(accepted.Summary.OfferID), std::make_pair(State(kStateOfferCreated), true));
}

TEST_F(ManagerTest, ClockSkewIsTwoMinutesEitherWayInclusive) {
  struct Row {
    std::int64_t issuedOffset;
    bool accepted;
  } rows[] = {{-120000, true}, {120000, true}, {-120001, false}, {120001, false}, {0, true}};
  std::uint8_t id = 0x40;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.issuedOffset);
    auto m = NewManager(ManagerConfig());
    auto got = m->AcceptIntent(Signed(IntentAt(NowMS() + row.issuedOffset, id++)), now);
    if (row.accepted)
      EXPECT_TRUE(got) << got.error();
    else
      EXPECT_TRUE(base::Is(testkit::ErrorOf(got), ErrLoginUnavailable));
    EXPECT_EQ(ManagerTestPeer::Intents(*m), row.accepted ? 1u : 0u);
  }
}

TEST_F(ManagerTest, IntentExpiringNowIsAcceptedAndBoundsTheOffer) {
  auto m = NewManager(ManagerConfig());
  auto intent = IntentAt(NowMS() - 1000);
  intent.ExpiresAtMS = static_cast<std::uint64_t>(NowMS());
  auto accepted = ASSERT_VALUE(m->AcceptIntent(Signed(intent), now));
  EXPECT_EQ(accepted.Summary.ExpiresAt, now);
  intent.LoginIntentID = base::Bytes(32, 0x55);
  intent.ExpiresAtMS -= 1;
  EXPECT_TRUE(
      base::Is(testkit::ErrorOf(m->AcceptIntent(Signed(intent), now)), ErrLoginUnavailable));
}

TEST_F(ManagerTest, ZeroTimeRefusesAndExpires) {
  auto m = NewManager(ManagerConfig());
  EXPECT_TRUE(base::Is(testkit::ErrorOf(m->AcceptIntent(Signed(IntentAt(NowMS())), {})),
                       ErrLoginUnavailable));
  ControllerSteps login(e, IntentAt(NowMS()));
  ASSERT_FALSE(login.Accept(*m, now));
  EXPECT_TRUE(base::Is(testkit::ErrorOf(m->ConsumeKE1(login.offer, base::Bytes(96, 1), {})),
                       ErrLoginUnavailable));
  EXPECT_EQ(m->State(login.offer).first, kStateExpired);
  EXPECT_EQ(ManagerTestPeer::RecordSecrets(*m, login.offer), std::make_pair(0ul, 0ul));
}

TEST_F(ManagerTest, ResolutionFailuresAreUnavailableAndLeaveNothing) {
  struct Row {
    const char* name;
    std::function<void(ChannelPlan&)> change;
  } rows[] = {
      {"plan of another kind", [](ChannelPlan& p) { p.LocalYRequired = false; }},
      {"generation out of step", [](ChannelPlan& p) { p.ChannelGeneration = 7; }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    testing_util::CachedStore store(*resolution);
    store.ChangePlan(row.change);
    auto m = NewManager(ManagerConfig(&store));
    auto got = m->AcceptIntent(Signed(IntentAt(NowMS())), now);
    EXPECT_EQ(testkit::ErrorOf(got).Message(), "LOGIN_UNAVAILABLE");
    EXPECT_EQ(ManagerTestPeer::Sessions(*m), 0u);
    EXPECT_EQ(ManagerTestPeer::Intents(*m), 0u);
  }
}

TEST_F(ManagerTest, AnIntentIsAcceptedOnceUntilItsOfferIsAborted) {
  auto m = NewManager(ManagerConfig());
  const base::Bytes intent = Signed(IntentAt(NowMS()));
  auto first = ASSERT_VALUE(m->AcceptIntent(intent, now));
  EXPECT_TRUE(base::Is(testkit::ErrorOf(m->AcceptIntent(intent, now)), ErrLoginUnavailable));
  // An ended session still holds its intent.
  ASSERT_TRUE(m->ConsumeKE1(first.Summary.OfferID, base::Bytes(95, 1), now).error());
  EXPECT_TRUE(base::Is(testkit::ErrorOf(m->AcceptIntent(intent, now)), ErrLoginUnavailable));
  ASSERT_FALSE(m->AbortOffer(first.Summary.OfferID));
  EXPECT_EQ(m->State(first.Summary.OfferID).second, false);
  auto again = ASSERT_VALUE(m->AcceptIntent(intent, now));
  EXPECT_NE(again.Summary.OfferID, first.Summary.OfferID);
}

// Once the session is forgotten (300 s after its expiry) the intent has long
// expired, so presenting it again is still refused.
TEST_F(ManagerTest, AnIntentStaysRefusedAfterItsSessionIsRemoved) {
  auto m = NewManager(ManagerConfig());
  const auto body = IntentAt(NowMS());
  const base::Bytes intent = Signed(body);
  auto first = ASSERT_VALUE(m->AcceptIntent(intent, now));
  const std::int64_t removal = ASSERT_VALUE(first.Summary.ExpiresAt.UnixMillis()) + 300001;
  // Another intent at that time runs the expiry scan that removes the session.
  ASSERT_TRUE(m->AcceptIntent(Signed(IntentAt(removal, 0x2C)), Ms(removal)));
  EXPECT_EQ(m->State(first.Summary.OfferID).second, false);
  EXPECT_TRUE(
      base::Is(testkit::ErrorOf(m->AcceptIntent(intent, Ms(removal))), ErrLoginUnavailable));
}

TEST_F(ManagerTest, TheIntentTableHoldsOnlyLiveIntents) {
  Config c = ManagerConfig();
  c.MaximumPending = 64;
  auto m = NewManager(c);
  const std::int64_t start = NowMS();
  constexpr std::int64_t kStep = 5000;  // 60 sessions live per 300 s
  std::size_t most = 0;
  for (int i = 0; i < 10000; ++i) {
    auto intent = IntentAt(start + i * kStep);
    for (int b = 0; b < 4; ++b)
      intent.LoginIntentID.mutable_bytes()[b] = std::uint8_t(i >> (8 * b));
    auto got = m->AcceptIntent(Signed(intent), Ms(start + i * kStep));
    ASSERT_TRUE(got) << i << ": " << got.error();
    most = std::max(most, ManagerTestPeer::Intents(*m));
  }
  // Sessions are kept 300 s past their 300 s expiry: at most 121 at 5 s apart.
  EXPECT_LE(most, 121u);
  EXPECT_EQ(ManagerTestPeer::Intents(*m), ManagerTestPeer::Sessions(*m));
}

TEST_F(ManagerTest, PendingLimitCountsActiveSessions) {
  Config c = ManagerConfig();
  c.MaximumPending = 1;
  auto m = NewManager(c);
  std::uint8_t id = 0x60;
  auto another = [&] { return m->AcceptIntent(Signed(IntentAt(NowMS(), id++)), now); };

  ControllerSteps first(e, IntentAt(NowMS(), 0x50));
  ASSERT_FALSE(first.Accept(*m, now));
  EXPECT_TRUE(base::Is(testkit::ErrorOf(another()), ErrLoginUnavailable)) << "OFFER_CREATED";
  ASSERT_FALSE(first.Opaque(*m, now));
  ASSERT_FALSE(first.Bind(*m, now));
  ASSERT_TRUE(first.Finish(*m, now));
  EXPECT_TRUE(base::Is(testkit::ErrorOf(another()), ErrLoginUnavailable)) << "AWAITING_LOCAL_Y";
  ASSERT_TRUE(m->ConfirmLocalY(first.offer, false, now).error());
  EXPECT_EQ(m->State(first.offer).first, kStateDenied);
  auto second = another();
  ASSERT_TRUE(second) << second.error();
  EXPECT_TRUE(base::Is(testkit::ErrorOf(another()), ErrLoginUnavailable));
  ASSERT_FALSE(m->AbortOffer(second->Summary.OfferID));
  EXPECT_TRUE(another());
}

// A session whose step is busy in a slow commit holds its own lock; a new
// intent neither waits for it nor forgets that it is active.
TEST_F(ManagerTest, NewIntentsDoNotWaitBehindASlowCommit) {
  Config c = ManagerConfig();
  c.MaximumPending = 1;
  auto m = NewManager(c);
  std::latch entered(1);
  std::binary_semaphore release(0);
  std::atomic<bool> commitReturned{false};
  cached->commit = [&](const DurableCommit&) {
    entered.count_down();
    // Bounded only so that a regression fails instead of hanging.
    (void)release.try_acquire_for(std::chrono::seconds(20));
    commitReturned = true;
    return base::Error();
  };
  ControllerSteps slow(e, IntentAt(NowMS(), 0x70));
  ASSERT_FALSE(slow.Accept(*m, now));
  ASSERT_FALSE(slow.Opaque(*m, now));
  ASSERT_FALSE(slow.Bind(*m, now));
  ASSERT_TRUE(slow.Finish(*m, now));
  ASSERT_FALSE(slow.Ready(*m, now));
  base::Result<csplogin::CommittedBody> committed = base::Fail("not run");
  std::jthread committer([&] { committed = slow.Commit(*m, now); });
  entered.wait();
  // The expiry scan and the count only try the busy session's lock: neither waits.
  auto during = m->AcceptIntent(Signed(IntentAt(NowMS(), 0x71)), now);
  EXPECT_FALSE(commitReturned.load()) << "the intent waited for the commit";
  EXPECT_TRUE(base::Is(testkit::ErrorOf(during), ErrLoginUnavailable))
      << "a busy session counts as active";
  release.release();
  committer.join();
  ASSERT_TRUE(committed) << committed.error();
  EXPECT_TRUE(m->AcceptIntent(Signed(IntentAt(NowMS(), 0x72)), now));
}

TEST_F(ManagerTest, KE1IsConsumedOnceAndExactly96Bytes) {
  auto m = NewManager(ManagerConfig());
  ControllerSteps login(e, IntentAt(NowMS()));
  ASSERT_FALSE(login.Accept(*m, now));
  EXPECT_TRUE(base::Is(testkit::ErrorOf(m->ConsumeKE1(login.offer, base::Bytes(95, 1), now)),
                       ErrLoginUnavailable));
  EXPECT_EQ(m->State(login.offer).first, kStateFailedClosed);
  EXPECT_EQ(ManagerTestPeer::RecordSecrets(*m, login.offer), std::make_pair(0ul, 0ul));

  ControllerSteps twice(e, IntentAt(NowMS(), 0x33));
  ASSERT_FALSE(twice.Accept(*m, now));
  auto ke1 = ASSERT_VALUE(twice.driver.KE1());
  ASSERT_TRUE(m->ConsumeKE1(twice.offer, ke1, now));
  EXPECT_EQ(m->State(twice.offer).first, kStateOpaqueAttempted);
  EXPECT_TRUE(
      base::Is(testkit::ErrorOf(m->ConsumeKE1(twice.offer, ke1, now)), ErrLoginUnavailable));
  EXPECT_EQ(m->State(twice.offer).first, kStateFailedClosed);
}

TEST_F(ManagerTest, ARefusedKE3EndsTheSession) {
  auto m = NewManager(ManagerConfig());
  ControllerSteps login(e, IntentAt(NowMS()));
  ASSERT_FALSE(login.Accept(*m, now));
  auto ke1 = ASSERT_VALUE(login.driver.KE1());
  auto ke2 = ASSERT_VALUE(m->ConsumeKE1(login.offer, ke1, now));
  auto ke3 = ASSERT_VALUE(login.driver.KE3(ke2));
  base::Bytes bad = ke3;
  bad[10] ^= 1;
  EXPECT_TRUE(base::Is(m->ConsumeKE3(login.offer, bad, now), ErrLoginUnavailable));
  EXPECT_EQ(m->State(login.offer).first, kStateFailedClosed);
  EXPECT_TRUE(base::Is(m->ConsumeKE3(login.offer, ke3, now), ErrLoginUnavailable));
}

TEST_F(ManagerTest, OutOfOrderStepsEndTheSession) {
  auto m = NewManager(ManagerConfig());
  ControllerSteps login(e, IntentAt(NowMS()));
  ASSERT_FALSE(login.Accept(*m, now));
  EXPECT_TRUE(base::Is(m->ConsumeKE3(login.offer, base::Bytes(64, 1), now), ErrLoginUnavailable));
  EXPECT_EQ(m->State(login.offer).first, kStateFailedClosed);
}

TEST_F(ManagerTest, ExpiryAppliesAtLookup) {
  auto m = NewManager(ManagerConfig());
  ControllerSteps login(e, IntentAt(NowMS()));
  ASSERT_FALSE(login.Accept(*m, now));
  ASSERT_FALSE(login.Opaque(*m, now));
  const std::int64_t expiry = ASSERT_VALUE(login.summary.ExpiresAt.UnixMillis());
  EXPECT_TRUE(base::Is(testkit::ErrorOf(m->AdmissionCandidate(login.offer, Ms(expiry))),
                       ErrLoginUnavailable))
      << "not bound yet";
  EXPECT_EQ(m->State(login.offer).first, kStateOpaqueComplete) << "the candidate changes nothing";
  auto sealed = ASSERT_VALUE(login.driver.Channel()->Seal(ASSERT_VALUE(login.driver.AgentBind())));
  EXPECT_TRUE(base::Is(testkit::ErrorOf(m->ReceiveAgentBind(login.offer, sealed, Ms(expiry + 1))),
                       ErrLoginUnavailable));
  EXPECT_EQ(m->State(login.offer).first, kStateExpired);
}

TEST_F(ManagerTest, AdmissionCandidateOfABoundSession) {
  auto m = NewManager(ManagerConfig());
  ControllerSteps login(e, IntentAt(NowMS()));
  ASSERT_FALSE(login.Accept(*m, now));
  ASSERT_FALSE(login.Opaque(*m, now));
  ASSERT_FALSE(login.Bind(*m, now));
  auto c = ASSERT_VALUE(m->AdmissionCandidate(login.offer, now));
  const BindingRecord& r = resolution->Record;
  EXPECT_EQ(base::ToBytes(base::ByteView(c.ControllerIdentity)), r.AgentPublicKey);
  EXPECT_EQ(c.ControllerPublicID, r.AgentPublicID);
  EXPECT_EQ(c.ControllerName, r.AgentDisplayName);
  EXPECT_EQ(c.Profile, "link_login_v1");
  EXPECT_EQ(c.EffectiveGrantHash, r.EffectiveGrantDigest);
  EXPECT_EQ(c.RequestedGrantHash, r.Authorization.RequestedGrantHash);
  EXPECT_EQ(c.Authorization.EffectiveCapabilities, r.Authorization.EffectiveCapabilities);
}

TEST_F(ManagerTest, CloseEndsEverything) {
  auto m = NewManager(ManagerConfig());
  ControllerSteps login(e, IntentAt(NowMS()));
  ASSERT_FALSE(login.Accept(*m, now));
  EXPECT_FALSE(m->Close());
  EXPECT_FALSE(m->Close());
  EXPECT_EQ(m->State(login.offer).second, false);
  EXPECT_TRUE(base::Is(testkit::ErrorOf(m->AcceptIntent(Signed(IntentAt(NowMS(), 2)), now)),
                       ErrLoginUnavailable));
  EXPECT_TRUE(base::Is(testkit::ErrorOf(m->ConsumeKE1(login.offer, base::Bytes(96, 1), now)),
                       ErrLoginUnavailable));
  EXPECT_TRUE(base::Is(m->AbortOffer(login.offer), ErrLoginUnavailable));
  EXPECT_TRUE(base::Is(m->AbortOffer(OfferID{}), ErrLoginUnavailable));
}

}  // namespace
}  // namespace csploginflow
