#include "companion/cspcustomeraccess/owner.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "base/sync.h"
#include "base/testing/manual_clock.h"
#include "base/timer.h"
#include "companion/cspcustomeraccess/cspcustomeraccess_testing.h"
#include "companion/cspcustomeraccess/installation_testing.h"
#include "companion/cspcustomeraccess/owner_testing.h"
#include "testkit/error_assert.h"

namespace cspcustomeraccess {
namespace {

using namespace std::chrono_literals;

// Long enough never to be reached by a passing test; the waits end on events.
constexpr base::Duration kPatience = 30s;

bool Ends(const base::Context& ctx) { return ctx.WaitFor(kPatience); }

LocalSession Session(bool agent, std::string media) {
  return LocalSession{{agent, std::move(media)}, "ABCDE-23456", true};
}

// The local person's current session, which a test changes.
struct LocalCell {
  std::shared_ptr<std::mutex> mu = std::make_shared<std::mutex>();
  std::shared_ptr<LocalSession> session;
  explicit LocalCell(LocalSession s) : session(std::make_shared<LocalSession>(std::move(s))) {}
  void Set(LocalSession s) {
    std::lock_guard lock(*mu);
    *session = std::move(s);
  }
  LocalAccessReader Reader() const {
    return [mu = mu, session = session]() -> base::Result<LocalSession> {
      std::lock_guard lock(*mu);
      return *session;
    };
  }
};

class OwnerTest : public ::testing::Test {
 protected:
  std::shared_ptr<FakeLifetimeSource> source = std::make_shared<FakeLifetimeSource>();
  LocalCell local{Session(true, "interactive")};

  LeaseFields Fields() {
    LeaseFields f;
    f.source = source;
    return f;
  }
  VerifiedLease Lease(const LeaseFields& f) { return VerifiedLeaseTestPeer::Make(f); }
  std::shared_ptr<Owner> Make(const LeaseFields& f, const LocalSession& s) {
    return ASSERT_VALUE(NewOwner(Lease(f), s, local.Reader()));
  }
  std::shared_ptr<Owner> Make() { return Make(Fields(), Session(true, "interactive")); }
};

TEST_F(OwnerTest, RightsCombineLeaseAndLocalMedia) {
  struct Case {
    bool localAgent;
    std::string media;
    rightsClaims lease;
    bool agent, files;
    std::uint64_t bitrate;
  } cases[] = {
      {true, "none", {2500, true, true}, true, false, 0},
      {true, "none", {2500, true, false}, false, false, 0},
      {true, "view", {2500, true, true}, true, false, 2500},
      {false, "view", {2500, true, true}, false, false, 2500},
      {true, "interactive", {2500, true, true}, true, true, 2500},
      {true, "interactive", {900, false, false}, false, false, 900},
      {false, "interactive", {2500, true, true}, false, true, 2500},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.media + (c.localAgent ? " agent" : "") + " lease " +
                 std::to_string(c.lease.Bitrate) + (c.lease.Files ? " files" : "") +
                 (c.lease.Agent ? " agent" : ""));
    source = std::make_shared<FakeLifetimeSource>();
    local.Set(Session(c.localAgent, c.media));
    auto f = Fields();
    f.rights = c.lease;
    auto owner = Make(f, Session(c.localAgent, c.media));
    auto snap = ASSERT_VALUE(owner->Snapshot());
    EXPECT_TRUE(snap.current());
    EXPECT_EQ(snap.AgentAllowed(), c.agent);
    EXPECT_EQ(snap.MediaFilesAllowed(), c.files);
    EXPECT_EQ(snap.MaxStreamingBitrateKbps(), c.bitrate);
    EXPECT_EQ(owner->RequireAgent().ok(), c.agent);
  }
}

TEST_F(OwnerTest, ConstructionRefusals) {
  auto f = Fields();
  f.anchor = 10s;  // after the clock's reading: nothing of it counts yet
  EXPECT_RESULT_ERROR(NewOwner(Lease(f), Session(true, "view"), local.Reader()), ErrLeaseEnded);
  f = Fields();
  EXPECT_RESULT_ERROR(NewOwner(Lease(f), Session(false, "none"), local.Reader()), ErrProofRejected);
  EXPECT_RESULT_ERROR(
      NewOwner(Lease(f), LocalSession{{true, "view"}, "abcde-23456", false}, local.Reader()),
      ErrProofRejected);
  f.source = nullptr;
  EXPECT_RESULT_ERROR(NewOwner(Lease(f), Session(true, "view"), local.Reader()), ErrProofRejected);
  source->Set(60s);  // the lease's last moment has passed
  EXPECT_RESULT_ERROR(NewOwner(Lease(Fields()), Session(true, "view"), local.Reader()),
                      ErrLeaseEnded);
  source->Set(59s);
  ASSERT_TRUE(NewOwner(Lease(Fields()), Session(true, "view"), local.Reader()));
  // One owner per source.
  EXPECT_RESULT_ERROR(NewOwner(Lease(Fields()), Session(true, "view"), local.Reader()),
                      ErrProofRejected);
}

TEST_F(OwnerTest, RenewAcceptsOnlyAMonotoneSuccessor) {
  auto other = std::make_shared<FakeLifetimeSource>();
  struct Case {
    std::string name;
    std::function<void(LeaseFields&)> change;
    bool accepted;
  } cases[] = {
      {"the same lease again", [](LeaseFields&) {}, true},
      {"same sequence, other document", [](LeaseFields& f) { f.digestByte = 9; }, false},
      {"another source", [&](LeaseFields& f) { f.source = other; }, false},
      {"another lease ID", [](LeaseFields& f) { f.leaseID = "x"; }, false},
      {"another generation",
       [](LeaseFields& f) {
         f.generation = 3;
         f.sequence = 3;
       },
       false},
      {"lower sequence",
       [](LeaseFields& f) {
         f.sequence = 1;
         f.digestByte = 9;
       },
       false},
      {"lower policy revision",
       [](LeaseFields& f) {
         f.sequence = 3;
         f.policyRevision = 1;
         f.digestByte = 9;
       },
       false},
      {"lower issued-at",
       [](LeaseFields& f) {
         f.sequence = 3;
         f.issuedAt -= 1;
         f.digestByte = 9;
       },
       false},
      {"higher sequence, same revision, same rights",
       [](LeaseFields& f) {
         f.sequence = 3;
         f.digestByte = 9;
       },
       true},
      {"higher sequence, same revision, lower bitrate",
       [](LeaseFields& f) {
         f.sequence = 3;
         f.digestByte = 9;
         f.rights.Bitrate = 100;
       },
       false},
      {"higher sequence, same revision, higher bitrate",
       [](LeaseFields& f) {
         f.sequence = 3;
         f.digestByte = 9;
         f.rights.Bitrate = 9000;
       },
       false},
      {"higher sequence and revision, other rights",
       [](LeaseFields& f) {
         f.sequence = 3;
         f.policyRevision = 3;
         f.digestByte = 9;
         f.rights = {100, false, false};
       },
       true},
      {"a successor already over",
       [](LeaseFields& f) {
         f.sequence = 3;
         f.digestByte = 9;
         f.duration = 1s;
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    source = std::make_shared<FakeLifetimeSource>();
    auto current = Fields();
    current.sequence = 2;
    current.policyRevision = 2;
    current.digestByte = 2;
    auto owner = Make(current, Session(true, "interactive"));
    source->Set(5s);
    auto next = current;
    if (c.change) c.change(next);
    if (next.source == nullptr) next.source = source;
    auto err = owner->Renew(Lease(next));
    auto snap = ASSERT_VALUE(owner->Snapshot());
    if (c.accepted) {
      EXPECT_TRUE(err.ok()) << err;
      EXPECT_EQ(snap.rights(), next.rights);
      EXPECT_EQ(snap.revision(), next.policyRevision);
    } else {
      EXPECT_ERROR(err, ErrProofRejected);
      EXPECT_EQ(snap.rights(), current.rights);
      EXPECT_EQ(snap.revision(), current.policyRevision);
    }
  }
}

TEST_F(OwnerTest, NarrowingRestrictsSessionsForGoodAndKeepsTheOwnerLive) {
  auto owner = Make();
  auto session = ASSERT_VALUE(owner->SessionContext(base::Context::Background()));
  auto f = Fields();
  f.sequence = 2;
  f.policyRevision = 2;
  f.digestByte = 2;
  f.rights.Bitrate = 1000;
  ASSERT_TRUE(owner->Renew(Lease(f)).ok());
  ASSERT_TRUE(Ends(session.ctx));
  EXPECT_ERROR(session.ctx.Cause(), ErrSessionRightsRestricted);
  session.cancel();
  EXPECT_EQ(ASSERT_VALUE(owner->Snapshot()).MaxStreamingBitrateKbps(), 1000u);
  EXPECT_RESULT_ERROR(owner->SessionContext(base::Context::Background()),
                      ErrSessionRightsRestricted);
  // Restoring the bitrate does not lift the restriction.
  f.sequence = 3;
  f.policyRevision = 3;
  f.digestByte = 3;
  f.rights.Bitrate = 2500;
  ASSERT_TRUE(owner->Renew(Lease(f)).ok());
  EXPECT_EQ(ASSERT_VALUE(owner->Snapshot()).MaxStreamingBitrateKbps(), 2500u);
  EXPECT_RESULT_ERROR(owner->SessionContext(base::Context::Background()),
                      ErrSessionRightsRestricted);
  // Agent work is not a session context: still allowed.
  auto agent = ASSERT_VALUE(owner->AgentContext(base::Context::Background()));
  agent.cancel();
  EXPECT_EQ(OwnerTestPeer::Scopes(*owner), 0u);
}

TEST_F(OwnerTest, WithdrawnAgentUseCancelsEveryAgentContext) {
  auto owner = Make();
  auto a = ASSERT_VALUE(owner->AgentContext(base::Context::Background()));
  auto b = ASSERT_VALUE(owner->AgentContext(base::Context::Background()));
  auto f = Fields();
  f.sequence = 2;
  f.policyRevision = 2;
  f.digestByte = 2;
  f.rights.Agent = false;
  ASSERT_TRUE(owner->Renew(Lease(f)).ok());
  // Cancelled by the renewal itself, not by a later watcher round.
  EXPECT_TRUE(a.ctx.Done());
  EXPECT_TRUE(b.ctx.Done());
  a.cancel();
  b.cancel();
  EXPECT_RESULT_ERROR(owner->AgentContext(base::Context::Background()), ErrProofRejected);
  EXPECT_EQ(OwnerTestPeer::Scopes(*owner), 0u);
}

TEST_F(OwnerTest, LocalAgentWithdrawalCancelsAgentWork) {
  auto owner = Make();
  auto a = ASSERT_VALUE(owner->AgentContext(base::Context::Background()));
  // The local person takes agent use back: the bound reader refuses the
  // changed flag, and the watcher ends the agent work without any call.
  local.Set(Session(false, "interactive"));
  ASSERT_TRUE(Ends(a.ctx));
  a.cancel();
  EXPECT_RESULT_ERROR(owner->AgentContext(base::Context::Background()), ErrProofRejected);
}

TEST_F(OwnerTest, LoweredLocalMediaEndsSessionsRaisedMediaIsAccepted) {
  auto owner = Make();
  auto session = ASSERT_VALUE(owner->SessionContext(base::Context::Background()));
  local.Set(Session(true, "view"));
  ASSERT_TRUE(Ends(session.ctx));
  EXPECT_ERROR(session.ctx.Cause(), ErrProofRejected);
  session.cancel();
  EXPECT_RESULT_ERROR(owner->Snapshot(), ErrProofRejected);
  // Back at "interactive" the reader accepts again, but the sessions stay
  // restricted.
  local.Set(Session(true, "interactive"));
  EXPECT_TRUE(owner->Snapshot());
  EXPECT_RESULT_ERROR(owner->SessionContext(base::Context::Background()), ErrProofRejected);

  source = std::make_shared<FakeLifetimeSource>();
  local.Set(Session(true, "view"));
  auto viewer = Make(Fields(), Session(true, "view"));
  auto kept = ASSERT_VALUE(viewer->SessionContext(base::Context::Background()));
  local.Set(Session(true, "interactive"));
  auto snap = ASSERT_VALUE(viewer->Snapshot());
  EXPECT_EQ(snap.local().Policy.Media, "interactive");
  EXPECT_TRUE(snap.MediaFilesAllowed());
  EXPECT_FALSE(kept.ctx.Done());
  kept.cancel();
}

TEST_F(OwnerTest, SnapshotBeforeARevisionChangeGrantsNothing) {
  auto owner = Make();
  auto before = ASSERT_VALUE(owner->Snapshot());
  ASSERT_TRUE(before.AgentAllowed());
  auto f = Fields();
  f.sequence = 2;
  f.policyRevision = 2;
  f.digestByte = 2;  // the same rights, a new revision
  ASSERT_TRUE(owner->Renew(Lease(f)).ok());
  EXPECT_FALSE(before.current());
  EXPECT_FALSE(before.AgentAllowed());
  EXPECT_FALSE(before.MediaFilesAllowed());
  EXPECT_EQ(before.MaxStreamingBitrateKbps(), 0u);
  EXPECT_TRUE(ASSERT_VALUE(owner->Snapshot()).AgentAllowed());
  EXPECT_FALSE(Snapshot().current());
}

TEST_F(OwnerTest, CloseEndsEverythingAndIsIdempotent) {
  auto owner = Make();
  auto session = ASSERT_VALUE(owner->SessionContext(base::Context::Background()));
  auto agent = ASSERT_VALUE(owner->AgentContext(base::Context::Background()));
  auto general = ASSERT_VALUE(owner->Context(base::Context::Background()));
  owner->Close();
  owner->Close();
  EXPECT_TRUE(session.ctx.Done());
  EXPECT_ERROR(session.ctx.Cause(), ErrLeaseEnded);
  EXPECT_TRUE(agent.ctx.Done());
  EXPECT_TRUE(general.ctx.Done());
  EXPECT_TRUE(owner->Done().Done());
  session.cancel();
  agent.cancel();
  general.cancel();
  EXPECT_EQ(OwnerTestPeer::Scopes(*owner), 0u);
  EXPECT_RESULT_ERROR(owner->Snapshot(), ErrLeaseEnded);
  EXPECT_ERROR(owner->RequireAgent(), ErrLeaseEnded);
  EXPECT_ERROR(owner->Renew(Lease(Fields())), ErrLeaseEnded);
  EXPECT_RESULT_ERROR(owner->SessionContext(base::Context::Background()), ErrLeaseEnded);
  EXPECT_RESULT_ERROR(owner->Context(base::Context::Background()), ErrLeaseEnded);
  EXPECT_RESULT_ERROR(owner->AgentContext(base::Context::Background()), ErrProofRejected);
}

TEST_F(OwnerTest, EndedParentIsRefused) {
  auto owner = Make();
  auto parent = base::WithCancel(base::Context::Background());
  parent.cancel();
  EXPECT_RESULT_ERROR(owner->SessionContext(parent.ctx), ErrProofRejected);
  EXPECT_RESULT_ERROR(owner->AgentContext(parent.ctx), ErrProofRejected);
  EXPECT_RESULT_ERROR(owner->Context(parent.ctx), ErrProofRejected);
}

// Nothing but the clock moves: the watchers alone end every context, on the
// shared timer service.
TEST_F(OwnerTest, LeaseExpiryEndsEveryContextWithoutOtherActivity) {
  auto owner = Make();
  auto session = ASSERT_VALUE(owner->SessionContext(base::Context::Background()));
  auto agent = ASSERT_VALUE(owner->AgentContext(base::Context::Background()));
  auto general = ASSERT_VALUE(owner->Context(base::Context::Background()));
  source->Set(59s);
  EXPECT_FALSE(session.ctx.WaitFor(3 * kOwnerWatchInterval));
  source->Set(60s);
  ASSERT_TRUE(Ends(session.ctx));
  ASSERT_TRUE(Ends(agent.ctx));
  ASSERT_TRUE(Ends(general.ctx));
  EXPECT_ERROR(session.ctx.Cause(), ErrLeaseEnded);
  EXPECT_TRUE(owner->Done().Done());
  session.cancel();
  agent.cancel();
  general.cancel();
  EXPECT_EQ(OwnerTestPeer::Scopes(*owner), 0u);
}

// The same on a timer service whose clock only the test moves: once the
// lease is over, one watch interval on the timers is all it takes.
TEST_F(OwnerTest, ExpiryReachesEveryContextWithinOneWatchInterval) {
  base::ManualContinuousClock timerClock;
  base::TimerService& timers = timerClock.Timers();
  auto owner = ASSERT_VALUE(NewOwner(Lease(Fields()), Session(true, "interactive"), local.Reader(),
                                     OwnerServices{&timers, nullptr}));
  auto session = ASSERT_VALUE(owner->SessionContext(base::Context::Background()));
  auto agent = ASSERT_VALUE(owner->AgentContext(base::Context::Background()));
  auto general = ASSERT_VALUE(owner->Context(base::Context::Background()));
  // Each watcher has made its first check and waits on its timer.
  while (timers.PendingCount() < 3) std::this_thread::yield();
  source->Set(60s);
  EXPECT_FALSE(session.ctx.Done());
  timerClock.Advance(kOwnerWatchInterval);
  ASSERT_TRUE(Ends(session.ctx));
  ASSERT_TRUE(Ends(agent.ctx));
  ASSERT_TRUE(Ends(general.ctx));
  EXPECT_ERROR(session.ctx.Cause(), ErrLeaseEnded);
  session.cancel();
  agent.cancel();
  general.cancel();
  EXPECT_EQ(OwnerTestPeer::Scopes(*owner), 0u);
  EXPECT_EQ(timers.PendingCount(), 0u);
}

TEST_F(OwnerTest, ClockFailureEndsTheOwner) {
  auto owner = Make();
  auto session = ASSERT_VALUE(owner->SessionContext(base::Context::Background()));
  source->Fail();
  ASSERT_TRUE(Ends(session.ctx));
  EXPECT_ERROR(session.ctx.Cause(), ErrClockUnavailable);
  session.cancel();
  EXPECT_RESULT_ERROR(owner->Snapshot(), ErrClockUnavailable);
}

TEST_F(OwnerTest, GeneralContextEndsOnAnyRightsChange) {
  auto owner = Make();
  auto general = ASSERT_VALUE(owner->Context(base::Context::Background()));
  auto f = Fields();
  f.sequence = 2;
  f.policyRevision = 2;
  f.digestByte = 2;
  f.rights.Bitrate = 9000;  // wider: sessions stay, the general context ends
  auto session = ASSERT_VALUE(owner->SessionContext(base::Context::Background()));
  ASSERT_TRUE(owner->Renew(Lease(f)).ok());
  ASSERT_TRUE(Ends(general.ctx));
  EXPECT_FALSE(session.ctx.Done());
  general.cancel();
  session.cancel();
}

// The watcher's check calls the local reader, which resolves the channel's
// binding under other locks: it must run on a worker, never on the timer
// thread.
TEST_F(OwnerTest, WatcherChecksRunOffTheTimerThread) {
  std::thread::id timerThread;
  base::Signal seen;
  base::SharedTimers().Post([&] {
    timerThread = std::this_thread::get_id();
    seen.Notify();
  });
  ASSERT_TRUE(seen.Wait(base::Context::Background()).ok());
  std::atomic<int> reads{0};
  std::atomic<bool> onTimerThread{false};
  LocalAccessReader reader = [&, inner = local.Reader()] {
    if (std::this_thread::get_id() == timerThread) onTimerThread = true;
    ++reads;
    return inner();
  };
  auto owner = ASSERT_VALUE(NewOwner(Lease(Fields()), Session(true, "interactive"), reader));
  auto session = ASSERT_VALUE(owner->SessionContext(base::Context::Background()));
  auto agent = ASSERT_VALUE(owner->AgentContext(base::Context::Background()));
  // Several watcher rounds of each.
  int start = reads;
  while (reads < start + 8) {
    ASSERT_FALSE(session.ctx.WaitFor(kOwnerWatchInterval));
  }
  EXPECT_FALSE(onTimerThread);
  session.cancel();
  agent.cancel();
  EXPECT_EQ(OwnerTestPeer::Scopes(*owner), 0u);
}

// Ending a watched context never waits for the owner's lock on the timer
// thread: while the lock is held, the end callbacks of three ending contexts
// run and the timer thread goes on serving.
TEST_F(OwnerTest, ContextEndsDoNotWaitForTheOwnersLockOnTheTimerThread) {
  base::ManualContinuousClock timerClock;
  base::TimerService& timers = timerClock.Timers();
  auto owner = ASSERT_VALUE(NewOwner(Lease(Fields()), Session(true, "interactive"), local.Reader(),
                                     OwnerServices{&timers, nullptr}));
  auto parent = base::WithCancel(base::Context::Background());
  auto session = ASSERT_VALUE(owner->SessionContext(parent.ctx));
  auto agent = ASSERT_VALUE(owner->AgentContext(parent.ctx));
  auto general = ASSERT_VALUE(owner->Context(parent.ctx));
  // Each watcher waits on its timer, the state its end has to undo.
  while (timers.PendingCount() < 3) std::this_thread::yield();
  bool served = false;
  {
    auto held = OwnerTestPeer::Lock(*owner);
    parent.cancel();
    // Waited for off the timer service, which a wrong end would hold up.
    auto marker = std::make_shared<std::promise<void>>();
    base::SharedTimers().Post([marker] { marker->set_value(); });
    served = marker->get_future().wait_for(kPatience) == std::future_status::ready;
  }
  EXPECT_TRUE(served);
  session.cancel();
  agent.cancel();
  general.cancel();
  EXPECT_EQ(OwnerTestPeer::Scopes(*owner), 0u);
  EXPECT_EQ(timers.PendingCount(), 0u);
}

TEST_F(OwnerTest, RegisteredVerifierYieldsOneOwner) {
  testing::RuntimeWorld w;
  auto admission = w.Admission();
  auto reserved =
      ASSERT_VALUE(admission->VerifyReservation(w.Reservation(w.ReservationClaims()), w.Bounds()));
  auto active = ASSERT_VALUE(admission->ActivateReservation(reserved));
  auto lease = ASSERT_VALUE(active->Verify(w.Lease(w.LeaseClaims()), w.Bounds()));
  auto owner = ASSERT_VALUE(NewOwner(lease, Session(true, "interactive"), local.Reader()));
  EXPECT_EQ(ASSERT_VALUE(owner->Snapshot()).MaxStreamingBitrateKbps(), 2500u);
  EXPECT_RESULT_ERROR(NewOwner(lease, Session(true, "interactive"), local.Reader()),
                      ErrProofRejected);
  // Renewal through the verifier.
  auto next =
      ASSERT_VALUE(active->Verify(w.Lease(w.LeaseClaims(testing::kT0 + 2, 60, 2)), w.Bounds()));
  EXPECT_TRUE(owner->Renew(next).ok());
  // The renewal (exp kT0 + 62, verified at U = kT0 + 7) has 55 s of local life.
  w.clock->Advance(54s);
  EXPECT_TRUE(owner->Snapshot());
  w.clock->Advance(1s);
  EXPECT_RESULT_ERROR(owner->Snapshot(), ErrLeaseEnded);
}

class InstallationOwnerTest : public ::testing::Test {
 protected:
  testing::RuntimeWorld w;
  std::shared_ptr<InstallationVerifier> active = Activate();
  LocalCell local{Session(true, "view")};

  std::shared_ptr<InstallationVerifier> Activate() {
    auto joinSide = w.InstallationAdmission();
    auto policy = ASSERT_VALUE(joinSide->VerifyReservation(
        w.InstallationReservation(w.InstallationReservationClaims()), w.Bounds()));
    return ASSERT_VALUE(joinSide->ActivateReservation(policy));
  }
  VerifiedInstallationLease Lease(std::uint64_t sequence = 1, std::uint64_t revision = 1,
                                  std::uint64_t bitrate = 2500) {
    auto c = w.InstallationLeaseClaims(testing::kT0 + sequence - 1, 60, sequence);
    c.Set("policy_revision", std::to_string(revision))
        .Set("rights", R"({"max_streaming_bitrate_kbps":)" + std::to_string(bitrate) +
                           R"(,"file_transfer_allowed":true,"agent_api_allowed":true})");
    return ASSERT_VALUE(active->Verify(w.InstallationLease(c), w.Bounds()));
  }
};

TEST_F(InstallationOwnerTest, OwnsTheVerifiersLatestLeaseOnce) {
  auto lease = Lease();
  auto owner = ASSERT_VALUE(NewInstallationOwner(lease, Session(true, "view"), local.Reader()));
  auto snap = ASSERT_VALUE(owner->Snapshot());
  EXPECT_EQ(snap.MaxStreamingBitrateKbps(), 2500u);
  EXPECT_FALSE(snap.MediaFilesAllowed());
  EXPECT_RESULT_ERROR(NewInstallationOwner(lease, Session(true, "view"), local.Reader()),
                      ErrProofRejected);
  auto session = ASSERT_VALUE(owner->SessionContext(base::Context::Background()));
  ASSERT_TRUE(owner->RenewInstallation(Lease(2, 2, 1000)).ok());
  ASSERT_TRUE(Ends(session.ctx));
  EXPECT_ERROR(session.ctx.Cause(), ErrSessionRightsRestricted);
  session.cancel();
  EXPECT_EQ(ASSERT_VALUE(owner->Snapshot()).MaxStreamingBitrateKbps(), 1000u);
  // The renewal (iat kT0 + 1, exp kT0 + 61, verified at U = kT0 + 7) lives 54 s.
  w.clock->Advance(54s);
  EXPECT_RESULT_ERROR(owner->Snapshot(), ErrLeaseEnded);
}

TEST_F(InstallationOwnerTest, LocalPolicyMustFitByTheHandoverRule) {
  struct Case {
    std::string name;
    LocalSession given, current;
    bool reader;
    base::Error want;
  } cases[] = {
      {"no reader", Session(true, "view"), Session(true, "view"), false, ErrProofRejected},
      {"media lowered", Session(true, "interactive"), Session(true, "view"), true,
       ErrLocalPolicyUnavailable},
      {"agent flag changed", Session(true, "view"), Session(false, "view"), true,
       ErrLocalPolicyUnavailable},
      {"another label", Session(true, "view"), LocalSession{{true, "view"}, "ZZZZZ-23456", true},
       true, ErrLocalPolicyUnavailable},
      {"an invalid given session", Session(false, "none"), Session(true, "view"), true,
       ErrLocalPolicyUnavailable},
      {"media raised", Session(true, "view"), Session(true, "interactive"), true, base::Error()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    active = Activate();
    local.Set(c.current);
    auto made = NewInstallationOwner(Lease(), c.given, c.reader ? local.Reader() : nullptr);
    if (c.want) {
      EXPECT_RESULT_ERROR(made, c.want);
    } else {
      ASSERT_TRUE(made) << made.error();
      EXPECT_EQ(ASSERT_VALUE((*made)->Snapshot()).local().Policy.Media, "interactive");
    }
  }
}

TEST_F(InstallationOwnerTest, ClaimAfterTheLeasesEndMakesTheVerifierTerminal) {
  auto lease = Lease();
  // 53 s of local life; ownerLease's own check would refuse first, so the
  // claim is reached through the verifier directly.
  w.clock->Advance(53s);
  EXPECT_ERROR(active->claimOwner(lease.SHA256()), ErrLeaseEnded);
  EXPECT_TRUE(InstallationVerifierTestPeer::Terminal(*active));
  EXPECT_RESULT_ERROR(NewInstallationOwner(lease, Session(true, "view"), local.Reader()),
                      ErrLeaseEnded);
}

}  // namespace
}  // namespace cspcustomeraccess
