// The second half of a login: binds, reconciliation with status 0 and 2,
// local consent, the durable commit, the committed message and the handoff.
#include <gtest/gtest.h>

#include "companion/csploginflow/login_flow_testing.h"
#include "companion/csploginflow/manager.h"
#include "companion/csppostjoin/adoption.h"
#include "companion/cspsupervisor/login_graph.h"
#include "testkit/error_assert.h"

namespace csploginflow {
namespace {

using base::ByteView;
using testing_util::ControllerSteps;
using testing_util::FakeStatus2Coordinator;
using testing_util::LoginFlowTest;

template <typename T>
base::Bytes B(const T& v) {
  return base::ToBytes(ByteView(v));
}

class CommitTest : public LoginFlowTest {
 protected:
  // A login up to its reconciliation reply.
  base::Result<csplogin::ReconciliationBody> ToFinished(
      Manager& m, ControllerSteps& login, const base::Context& ctx = base::Context::Background()) {
    if (base::Error err = login.Accept(m, now)) return base::Fail(err);
    if (base::Error err = login.Opaque(m, now)) return base::Fail(err);
    if (base::Error err = login.Bind(m, now)) return base::Fail(err);
    return login.Finish(m, now, ctx);
  }
  // Plans every login of the cached store as a status-2 recovery.
  csplogin::LoginIntentBody Status2Intent(const Bytes32& route = {}) {
    cached->ChangePlan([&](ChannelPlan& p) {
      p.RecoveryStatus = 2;
      p.RecoveryRouteAttachmentID = route;
    });
    csplogin::LoginIntentBody i = IntentAt(NowMS());
    i.RecoveryEnrollmentID = base::Bytes(32, 1);
    i.RecoveryCommitNonce = base::Bytes(32, 2);
    i.RecoveryReceiptHash = base::Bytes(32, 3);
    return i;
  }
};

TEST_F(CommitTest, AWholeLoginOverTheVaultStoreIsHandedOverOnce) {
  auto m = NewManager(ManagerConfig(&login));
  ControllerSteps steps(e, e.LoginIntent());
  auto committed = ASSERT_VALUE(steps.ToCommitted(*m, now));
  EXPECT_EQ(committed.ChannelGeneration, 1u);
  EXPECT_TRUE(committed.ApplicationAdoptionTarget.IsNull()) << "no endpoint: no keys 11 and 12";
  EXPECT_EQ(m->State(steps.offer).first, kStateConnected);
  // The vault holds the channel at the new generation with this transcript.
  const auto slot =
      ASSERT_VALUE(cspsupervisor::loadSlot(store, ByteView(steps.summary.ChannelSlotID)));
  EXPECT_EQ(slot.TranscriptHash,
            base::NullableBytes(base::ByteView(steps.driver.TranscriptHash())));

  auto handoff = ASSERT_VALUE(m->TakeConnectedChannelResult(steps.offer, now));
  EXPECT_TRUE(base::Is(testkit::ErrorOf(m->TakeConnectedChannelResult(steps.offer, now)),
                       ErrLoginUnavailable));
  EXPECT_TRUE(base::Is(m->AbortOffer(steps.offer), ErrLoginUnavailable));
  EXPECT_EQ(m->State(steps.offer).first, kStateConnected);

  auto [none, zeroTime] = csploginhandoff::Consume(handoff, base::WallTime());
  EXPECT_FALSE(zeroTime);
  EXPECT_TRUE(handoff->holds());
  auto [value, ok] = csploginhandoff::Consume(handoff, now);
  ASSERT_TRUE(ok);
  EXPECT_FALSE(csploginhandoff::Consume(handoff, now).second);
  ASSERT_TRUE(value->Channel);
  EXPECT_FALSE(value->Channel->closed());
  EXPECT_EQ(value->ChannelID, steps.driver.Keys().ChannelID);
  EXPECT_EQ(value->AttachmentID, steps.summary.AttachmentID);
  EXPECT_EQ(value->ChannelSlotID, steps.summary.ChannelSlotID);
  EXPECT_EQ(value->ChannelGeneration, 1u);
  EXPECT_EQ(B(value->TranscriptHash), B(steps.driver.TranscriptHash()));
  EXPECT_EQ(value->ControllerIdentity,
            ASSERT_VALUE(cspwire::JoinFingerprint(e.fx.agentKey.publicKey)));
  EXPECT_EQ(value->ControllerName, resolution->Record.AgentDisplayName);
  // The consumed channel carries the application.
  auto up = ASSERT_VALUE(steps.driver.Channel()->Seal(base::AsBytes("app")));
  auto opened = ASSERT_VALUE(value->Channel->Open(up));
  EXPECT_EQ(base::AsString(opened.view()), "app");
  // Discard after a successful Consume does nothing; Close leaves the consumer's channel.
  csploginhandoff::Discard(handoff);
  m->Close();
  EXPECT_FALSE(value->Channel->closed());
}

TEST_F(CommitTest, TheHandoffDisposesOfTheChannelWhenTheSessionEndsFirst) {
  struct Row {
    const char* name;
    std::function<bool(Manager&, std::shared_ptr<ConnectedHandoff>&, base::WallTime expiry)> end;
    State after;  // empty: the session is gone
  } rows[] = {
      {"consumed after the expiry",
       [](Manager&, std::shared_ptr<ConnectedHandoff>& h, base::WallTime expiry) {
         return csploginhandoff::Consume(h, *expiry.Add(std::chrono::milliseconds(1))).second;
       },
       State(kStateExpired)},
      {"manager closed first",
       [](Manager& m, std::shared_ptr<ConnectedHandoff>& h, base::WallTime) {
         m.Close();
         return csploginhandoff::Consume(h, base::WallTime::FromUnixMillis(1)).second;
       },
       State()},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto m = NewManager(ManagerConfig());
    ControllerSteps steps(e, IntentAt(NowMS()));
    ASSERT_TRUE(steps.ToCommitted(*m, now));
    auto handoff = ASSERT_VALUE(m->TakeConnectedChannelResult(steps.offer, now));
    EXPECT_FALSE(row.end(*m, handoff, steps.summary.ExpiresAt));
    EXPECT_FALSE(handoff->holds()) << "disposed of";
    EXPECT_EQ(m->State(steps.offer).first, row.after);
    // The committed channel was closed: the controller's next record goes nowhere.
    int disposed = 0;
    csploginhandoff::Discard(handoff, [&](ConnectedChannelResult) { ++disposed; });
    EXPECT_EQ(disposed, 0);
  }
}

TEST_F(CommitTest, AFailedCommitSendsNoCommittedMessage) {
  auto m = NewManager(ManagerConfig());
  cached->commit = [](const DurableCommit&) { return base::Error::New("vault full"); };
  ControllerSteps steps(e, IntentAt(NowMS()));
  auto got = steps.ToCommitted(*m, now);
  EXPECT_EQ(testkit::ErrorOf(got).Message(), "LOGIN_UNAVAILABLE");
  EXPECT_EQ(m->State(steps.offer).first, kStateFailedClosed);
  ASSERT_EQ(cached->commits.size(), 1u);
  // The commit carried the session's identifiers and transcript.
  const DurableCommit& c = cached->commits[0];
  EXPECT_EQ(B(c.LoginOfferID), B(steps.offer));
  EXPECT_EQ(B(c.TranscriptHash), B(steps.driver.TranscriptHash()));
  EXPECT_EQ(B(c.BootGeneration), B(e.boot));
  EXPECT_EQ(c.ChannelGeneration, resolution->Plan.ChannelGeneration);
}

// Every refusal of the second half ends the session in FAILED_CLOSED with
// nothing secret left in it: no keys, no record secrets, no channel.
TEST_F(CommitTest, EveryRefusalEndsFailedClosedWithNothingSecretLeft) {
  using Step = std::function<base::Error(Manager&, ControllerSteps&)>;
  auto sealed = [](ControllerSteps& steps, std::string_view plaintext) {
    return ASSERT_VALUE(steps.driver.Channel()->Seal(base::AsBytes(plaintext)));
  };
  auto errorOf = [](const auto& r) { return r ? base::Error() : r.error(); };
  struct Row {
    const char* name;
    int stepsFirst;  // 1 OPAQUE, 2 bind, 3 finished, 4 ready
    Step refused;
  } rows[] = {
      {"a bind that does not verify", 1,
       [&](Manager& m, ControllerSteps& s) {
         return errorOf(m.ReceiveAgentBind(s.offer, sealed(s, "not a bind"), now));
       }},
      {"a frame the channel cannot open", 1,
       [&](Manager& m, ControllerSteps& s) {
         return errorOf(m.ReceiveAgentBind(s.offer, base::Bytes(80, 0x11), now));
       }},
      {"a finished message that does not verify", 2,
       [&](Manager& m, ControllerSteps& s) {
         return errorOf(m.ReceiveAgentFinished(s.offer, sealed(s, "not finished"), now));
       }},
      {"an ack that does not verify", 4,
       [&](Manager& m, ControllerSteps& s) {
         return errorOf(m.ReceiveAgentAckAndCommit(s.offer, sealed(s, "not an ack"), now));
       }},
      {"an ack before the ready message", 3,
       [&](Manager& m, ControllerSteps& s) {
         return errorOf(m.ReceiveAgentAckAndCommit(
             s.offer, ASSERT_VALUE(s.driver.Channel()->Seal(ASSERT_VALUE(s.driver.AgentAck()))),
             now));
       }},
      {"a commit the store refuses", 4,
       [&](Manager& m, ControllerSteps& s) {
         cached->commit = [](const DurableCommit&) { return base::Error::New("vault full"); };
         return errorOf(s.Commit(m, now));
       }},
  };
  std::uint8_t id = 0xA0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    cached->commit = nullptr;
    auto m = NewManager(ManagerConfig());
    ControllerSteps steps(e, IntentAt(NowMS(), id++));
    ASSERT_FALSE(steps.Accept(*m, now));
    ASSERT_FALSE(steps.Opaque(*m, now));
    if (row.stepsFirst >= 2) {
      ASSERT_FALSE(steps.Bind(*m, now));
    }
    if (row.stepsFirst >= 3) {
      ASSERT_TRUE(steps.Finish(*m, now));
    }
    if (row.stepsFirst >= 4) {
      ASSERT_FALSE(steps.Ready(*m, now));
    }
    EXPECT_EQ(row.refused(*m, steps).Message(), "LOGIN_UNAVAILABLE");
    EXPECT_EQ(m->State(steps.offer).first, kStateFailedClosed);
    const auto held = ManagerTestPeer::Secrets(*m, steps.offer);
    EXPECT_EQ(held.recordSecrets, 0u);
    EXPECT_EQ(held.keys, 0u);
    EXPECT_FALSE(held.opaque);
    EXPECT_FALSE(held.channel);
    EXPECT_FALSE(held.handoff);
  }
}

// Key 12 is the target's domain digest (ApplicationAdoptionTargetDigest), which
// the controller's own check of the committed message recomputes.
TEST_F(CommitTest, TheCommittedMessageCarriesTheAdoptionTargetOnlyWithAnEndpoint) {
  Config c = ManagerConfig();
  c.ApplicationEndpointID = std::string(128, 'a');
  auto m = NewManager(c);
  ControllerSteps steps(e, IntentAt(NowMS()));
  ASSERT_FALSE(steps.Accept(*m, now));
  ASSERT_FALSE(steps.Opaque(*m, now));
  ASSERT_FALSE(steps.Bind(*m, now));
  ASSERT_TRUE(steps.Finish(*m, now));
  ASSERT_FALSE(steps.Ready(*m, now));
  auto committed = ASSERT_VALUE(steps.Commit(*m, now));
  ASSERT_FALSE(committed.ApplicationAdoptionTarget.empty());
  csppostjoin::ApplicationAdoptionTarget target;
  ASSERT_FALSE(cspwire::UnmarshalExact(committed.ApplicationAdoptionTarget.view(), target));
  const ByteView channelID(steps.driver.Keys().ChannelID);
  EXPECT_FALSE(csppostjoin::validateApplicationAdoptionTarget(channelID, target));
  EXPECT_EQ(target.ApplicationEndpointID, c.ApplicationEndpointID);
  EXPECT_EQ(target.AttachmentID, base::NullableBytes(ByteView(steps.summary.AttachmentID)));
  EXPECT_EQ(target.ChannelSlotID, base::NullableBytes(ByteView(steps.summary.ChannelSlotID)));
  EXPECT_EQ(target.ChannelGeneration, steps.summary.Generation);
  EXPECT_EQ(target.BootGeneration, base::NullableBytes(ByteView(e.boot)));
  EXPECT_EQ(target.GrantVersion, resolution->Record.Authorization.GrantVersion);
  EXPECT_EQ(target.CompanionBindingSHA256, base::NullableBytes(ByteView(base::crypto::Sha256(
                                               ASSERT_VALUE(cspwire::Marshal(e.companion))))));
  EXPECT_EQ(committed.ApplicationAdoptionTargetSHA256,
            base::NullableBytes(ByteView(
                ASSERT_VALUE(csppostjoin::ApplicationAdoptionTargetDigest(channelID, target)))));
  EXPECT_EQ(m->State(steps.offer).first, kStateConnected);
}

TEST_F(CommitTest, ARefusalAlwaysDenies) {
  struct Row {
    const char* name;
    bool localYRequired;
    bool beforeFinished;
  } rows[] = {
      {"local Y required", true, false},
      {"local Y not required", false, false},
      {"before the agent finished", true, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    testing_util::CachedStore store(*resolution);
    auto intent = IntentAt(NowMS());
    if (!row.localYRequired) {  // a rekey of the slot may skip local Y
      store.ChangePlan([](ChannelPlan& p) {
        p.LocalYRequired = false;
        p.ExpectedChannelGeneration = 1;
        p.ChannelGeneration = 2;
      });
      intent.AttachmentHint = base::NullableBytes(ByteView(resolution->Plan.AttachmentID));
      intent.ChannelSlotHint = base::NullableBytes(ByteView(resolution->Plan.ChannelSlotID));
    }
    auto m = NewManager(ManagerConfig(&store));
    ControllerSteps steps(e, intent);
    ASSERT_FALSE(steps.Accept(*m, now));
    ASSERT_FALSE(steps.Opaque(*m, now));
    ASSERT_FALSE(steps.Bind(*m, now));
    if (!row.beforeFinished) {
      ASSERT_TRUE(steps.Finish(*m, now));
    }
    EXPECT_EQ(testkit::ErrorOf(m->ConfirmLocalY(steps.offer, false, now)).Message(),
              "login local consent rejected");
    EXPECT_EQ(m->State(steps.offer).first, kStateDenied);
    EXPECT_TRUE(base::Is(testkit::ErrorOf(m->ConfirmLocalY(steps.offer, true, now)),
                         ErrLocalConsentRejected));
  }
}

TEST_F(CommitTest, Status2ConfigurationDecidesAtTheFinishedStep) {
  FakeStatus2Coordinator coordinator;
  auto [ended, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  struct Row {
    const char* name;
    Status2Coordinator* status2;
    bool direct;
    base::Context ctx;
    bool ok;
  } rows[] = {
      {"neither", nullptr, false, base::Context::Background(), false},
      {"both", &coordinator, true, base::Context::Background(), false},
      {"direct", nullptr, true, base::Context::Background(), true},
      {"coordinated", &coordinator, false, base::Context::Background(), true},
      {"ended context", nullptr, true, ended, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Config c = ManagerConfig();
    c.Status2 = row.status2;
    c.DirectStatus2 = row.direct;
    auto m = NewManager(c);
    ControllerSteps steps(e, Status2Intent());
    auto r = ToFinished(*m, steps, row.ctx);
    EXPECT_EQ(m->State(steps.offer).first, kStateFailedClosed) << "the login ends either way";
    if (!row.ok) {
      EXPECT_EQ(testkit::ErrorOf(r).Message(), "LOGIN_UNAVAILABLE");
      EXPECT_FALSE(m->TakePublishedStatus2(steps.offer));
      continue;
    }
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->Status, 2u);
    EXPECT_EQ(r->DirectRetry, row.direct);
    auto core = ASSERT_VALUE(csppostjoin::DecodeStatus2ReconciliationCore(r->Status2Core.view()));
    EXPECT_EQ(core.PrimaryLoginOfferID, base::NullableBytes(ByteView(steps.offer)));
    EXPECT_EQ(core.PrimaryTranscriptSHA512,
              base::NullableBytes(ByteView(steps.driver.TranscriptHash())));
    EXPECT_TRUE(m->TakePublishedStatus2(steps.offer));
    EXPECT_FALSE(m->TakePublishedStatus2(steps.offer));
  }
}

TEST_F(CommitTest, CoordinatedStatus2PublishesForTheRouteAttachment) {
  const Bytes32 route = [] {
    Bytes32 r{};
    r.fill(0x9D);
    return r;
  }();
  struct Row {
    const char* name;
    Bytes32 route;
    Bytes32 want;
  } rows[] = {
      {"no recovery route", {}, resolution->Plan.AttachmentID},
      {"recovery route", route, route},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FakeStatus2Coordinator coordinator;
    Config c = ManagerConfig();
    c.Status2 = &coordinator;
    auto m = NewManager(c);
    ControllerSteps steps(e, Status2Intent(row.route));
    auto r = ASSERT_VALUE(ToFinished(*m, steps));
    const base::Bytes want = base::ToBytes(ByteView(row.want));
    EXPECT_EQ(coordinator.prepared, std::vector<base::Bytes>{want});
    EXPECT_EQ(coordinator.published, std::vector<base::Bytes>{want});
    EXPECT_EQ(r.RetryCapabilitySHA256, base::NullableBytes(base::Bytes(32, 0xCA)));
    EXPECT_EQ(r.RetryRelease, base::NullableBytes(base::Bytes(90, 0xE1)));
  }
}

TEST_F(CommitTest, Status2FailuresPublishNothing) {
  struct Row {
    const char* name;
    std::function<void(FakeStatus2Coordinator&)> set;
    std::size_t publishes;
  } rows[] = {
      {"core changed", [](FakeStatus2Coordinator& f) { f.changeCore = true; }, 0},
      {"preparation refused",
       [](FakeStatus2Coordinator& f) { f.prepareError = base::Error::New("no route"); }, 0},
      {"publication refused",
       [](FakeStatus2Coordinator& f) { f.publishError = base::Error::New("no vault"); }, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FakeStatus2Coordinator coordinator;
    row.set(coordinator);
    Config c = ManagerConfig();
    c.Status2 = &coordinator;
    auto m = NewManager(c);
    ControllerSteps steps(e, Status2Intent());
    EXPECT_EQ(testkit::ErrorOf(ToFinished(*m, steps)).Message(), "LOGIN_UNAVAILABLE");
    EXPECT_EQ(coordinator.published.size(), row.publishes);
    EXPECT_FALSE(m->TakePublishedStatus2(steps.offer));
    EXPECT_EQ(m->State(steps.offer).first, kStateFailedClosed);
  }
}

}  // namespace
}  // namespace csploginflow
