// The Mobile detach transaction: the coordinator's whole sequence checked
// against the gate at every step, recovery after a restart, and each refusal
// that changes (or must not change) the gate.
#include "companion/attachsupervisor/mobile_detach.h"

#include <gtest/gtest.h>

#include <future>
#include <limits>
#include <string>

#include "base/context.h"
#include "base/hash.h"
#include "base/io.h"
#include "companion/attachsupervisor/mobile_detach_testing.h"
#include "companion/attachsupervisor/operation_journal.h"
#include "companion/attachsupervisor/operation_journal_testing.h"
#include "testkit/error_assert.h"
#include "testkit/known_answers.h"

namespace attachsupervisor {
namespace {

using namespace std::chrono_literals;
using namespace testing_util;
using Peer = MobileDetachTestPeer;
using SPeer = CompanionSupervisorTestPeer;
using Bytes32 = std::array<std::uint8_t, 32>;

const Bytes32 kCatalogDigest = Filled<32>(0xCD);

class MobileDetachTest : public MobileGateTest<MemoryJournalPersistence> {
 protected:
  void SetUp() override {
    Start({&blocker});
    ASSERT_NE(s, nullptr);
  }

  MobileDetachGateToken Confirmed() {
    auto handle = s->PrepareLocalMobileDetach();
    EXPECT_TRUE(handle) << testkit::ErrorOf(handle);
    auto token = s->ConfirmLocalMobileDetach(*handle);
    EXPECT_TRUE(token) << testkit::ErrorOf(token);
    return token ? *token : MobileDetachGateToken();
  }

  std::shared_ptr<OperationAdmissionLease> Admit(const ServedAttachment& a, EndpointDependency d) {
    auto lease = s->AcquireOperationAdmission({a.Attachment->ID, s->BootGeneration(), d, true});
    EXPECT_TRUE(lease) << testkit::ErrorOf(lease);
    return lease ? *lease : nullptr;
  }
};

// ---- The coordinator's sequences -------------------------------------------------------

// The calls the endpoint catalog's coordinator makes, in its order, each
// followed by the gate state the supervisor must then report.
struct ScriptedStep {
  std::string call;
  MobileGateState gate;
};

// Replays a detach as the coordinator runs it. `failAt` names a step whose
// call is made to fail (the coordinator then rolls back and stops).
class ScriptedDetachCoordinator {
 public:
  ScriptedDetachCoordinator(
      CompanionSupervisor& s, std::vector<ServedAttachment> targets,
      std::vector<AttachmentID> eligible,
      std::function<std::shared_ptr<ChannelFinalizationLease>(const ServedAttachment&)> acquire)
      : s_(s),
        served_(std::move(targets)),
        eligible_(std::move(eligible)),
        acquire_(std::move(acquire)) {}

  base::Error Detach(std::string_view failAt = "") {
    auto handle = s_.PrepareLocalMobileDetach();
    if (!handle) return handle.error();
    note("PrepareLocalMobileDetach");
    auto token = s_.ConfirmLocalMobileDetach(*handle);
    if (!token) return token.error();
    note("ConfirmLocalMobileDetach");
    token_ = *token;
    if (base::Error err = beforeCommit(failAt)) {
      s_.RollbackLocalMobileDetach(token_);
      note("RollbackLocalMobileDetach");
      for (auto it = leases_.rbegin(); it != leases_.rend(); ++it) (*it)->Release();
      return err;
    }
    if (base::Error err = s_.PublishLocalMobileDetachCommitted(token_)) return err;
    note("PublishLocalMobileDetachCommitted");
    for (auto it = leases_.rbegin(); it != leases_.rend(); ++it) (*it)->Release();
    note("release finalization leases, product cleanup, DETACHED written");
    if (base::Error err = s_.PublishLocalMobileDetachCleanupComplete(token_)) return err;
    note("PublishLocalMobileDetachCleanupComplete");
    return base::Error();
  }

  std::vector<ScriptedStep> steps;
  MobileDetachGateToken token_;

 private:
  base::Error beforeCommit(std::string_view failAt) {
    const base::Context ctx = base::Context::Background();
    if (base::Error err = s_.WaitLocalMobileDetachDrain(&ctx, token_)) return err;
    note("WaitLocalMobileDetachDrain");
    std::vector<MobileDetachFinalizationTarget> targets;
    std::vector<AttachmentID> attachments;
    for (const auto& a : served_) {
      targets.push_back({a.Attachment->ID, s_.BootGeneration(), a.Slot, 1});
      attachments.push_back(a.Attachment->ID);
    }
    auto validate = [&]() -> base::Error {
      if (base::Error err = s_.ValidateLocalMobileDetachJournal(token_, attachments)) return err;
      note("ValidateLocalMobileDetachJournal");
      if (base::Error err = s_.ValidateLocalMobileDetachTargets(token_, targets, eligible_))
        return err;
      note("ValidateLocalMobileDetachTargets");
      return base::Error();
    };
    if (base::Error err = validate()) return err;
    for (const auto& a : served_) {
      auto lease = acquire_(a);
      if (!lease) return ErrHandleUnavailable;
      leases_.push_back(lease);
    }
    note("AcquireDirectCompanionFinalization");
    if (base::Error err = validate()) return err;
    auto effect =
        s_.AuthorizeLocalMobileDetachEffect(token_, targets, kCatalogDigest, leases_, eligible_);
    if (!effect) return effect.error();
    note("AuthorizeLocalMobileDetachEffect");
    // The durable commit enters the effect just before its vault write.
    if (base::Error err = (*effect)->Enter(targets, kCatalogDigest)) return err;
    note("Enter");
    if (failAt == "vault write") return base::Error::Fixed("vault write failed");
    return base::Error();
  }

  void note(std::string call) { steps.push_back({std::move(call), s_.MobileGateSnapshot().State}); }

  CompanionSupervisor& s_;
  const std::vector<ServedAttachment> served_;
  const std::vector<AttachmentID> eligible_;
  const std::function<std::shared_ptr<ChannelFinalizationLease>(const ServedAttachment&)> acquire_;
  std::vector<std::shared_ptr<ChannelFinalizationLease>> leases_;
};

TEST_F(MobileDetachTest, CoordinatorDetachFollowsTheGateTable) {
  auto a = SPeer::Serve(*s, 1);
  auto b = SPeer::Serve(*s, 2);
  Peer::AddChannel(*s, *b.Attachment, 0x22, Route::kViaMobile, 0x32);
  const std::uint64_t generation = Generation();
  ScriptedDetachCoordinator coordinator(*s, {a, b}, {a.Attachment->ID},
                                        [&](const ServedAttachment& x) { return Finalizer(x); });
  ASSERT_FALSE(coordinator.Detach());

  using G = MobileGateState;
  const std::vector<std::pair<std::string, G>> want = {
      {"PrepareLocalMobileDetach", G::kOpen},
      {"ConfirmLocalMobileDetach", G::kClosing},
      {"WaitLocalMobileDetachDrain", G::kClosing},
      {"ValidateLocalMobileDetachJournal", G::kClosing},
      {"ValidateLocalMobileDetachTargets", G::kClosing},
      {"AcquireDirectCompanionFinalization", G::kClosing},
      {"ValidateLocalMobileDetachJournal", G::kClosing},
      {"ValidateLocalMobileDetachTargets", G::kClosing},
      {"AuthorizeLocalMobileDetachEffect", G::kClosing},
      {"Enter", G::kClosing},
      {"PublishLocalMobileDetachCommitted", G::kCommittedCleanupPending},
      {"release finalization leases, product cleanup, DETACHED written",
       G::kCommittedCleanupPending},
      {"PublishLocalMobileDetachCleanupComplete", G::kDetached},
  };
  ASSERT_EQ(coordinator.steps.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(coordinator.steps[i].call, want[i].first) << i;
    EXPECT_EQ(coordinator.steps[i].gate, want[i].second) << want[i].first;
  }
  EXPECT_EQ(Generation(), generation);
  EXPECT_EQ(Peer::PersistentAttempt(*s), coordinator.token_.AttemptID());
  EXPECT_EQ(s->WaitingInventory().MobileLifecycleTransitions, 0);
  // Both durable blockers were asked with the resolved attachments.
  EXPECT_GE(blocker.calls.load(), 3);
  // No "mobile_only" admission while detached.
  EXPECT_RESULT_ERROR(s->AcquireOperationAdmission({a.Attachment->ID, s->BootGeneration(),
                                                    EndpointDependency::kMobileOnly, true}),
                      ErrMobileAdmissionClosed);
}

// A failure of the durable commit after Enter: the coordinator rolls back,
// the gate reopens with the generation advanced and a new detach can run.
TEST_F(MobileDetachTest, CoordinatorRollsBackAFailedVaultWrite) {
  auto a = SPeer::Serve(*s, 1);
  const std::uint64_t generation = Generation();
  ScriptedDetachCoordinator coordinator(*s, {a}, {a.Attachment->ID},
                                        [&](const ServedAttachment& x) { return Finalizer(x); });
  EXPECT_TRUE(static_cast<bool>(coordinator.Detach("vault write")));
  ASSERT_FALSE(coordinator.steps.empty());
  EXPECT_EQ(coordinator.steps.back().call, "RollbackLocalMobileDetach");
  EXPECT_EQ(coordinator.steps.back().gate, MobileGateState::kOpen);
  EXPECT_EQ(Generation(), generation + 1);
  EXPECT_EQ(s->WaitingInventory().MobileLifecycleTransitions, 0);

  ScriptedDetachCoordinator again(*s, {a}, {a.Attachment->ID}, [&](const ServedAttachment& x) {
    return SPeer::AcquireFinalization(*s, x, Now()).value_or(nullptr);
  });
  ASSERT_FALSE(again.Detach());
  EXPECT_EQ(Gate(), MobileGateState::kDetached);
}

// After a restart the loader hands back COMMITTED_CLEANUP_PENDING; the
// coordinator's recovery completes the cleanup with the persisted attempt.
TEST_F(MobileDetachTest, RecoveredCleanupAfterRestart) {
  const Bytes32 attempt = Filled<32>(0xA7);
  FakeStartupLoader pending;
  pending.snapshot = {MobileGateState::kCommittedCleanupPending, false, attempt};
  auto r = Peer::Started(clock, &gate, &consent, &journal, &pending, {&blocker});
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->MobileGateSnapshot().State, MobileGateState::kCommittedCleanupPending);

  EXPECT_ERROR(r->PublishRecoveredMobileDetachCleanupComplete(Bytes32{}),
               ErrRecoveredCleanupRejected);
  EXPECT_ERROR(r->PublishRecoveredMobileDetachCleanupComplete(Filled<32>(0xA8)),
               ErrRecoveredCleanupAuthority);
  EXPECT_EQ(r->MobileGateSnapshot().State, MobileGateState::kCommittedCleanupPending);
  EXPECT_FALSE(r->PublishRecoveredMobileDetachCleanupComplete(attempt));
  EXPECT_EQ(r->MobileGateSnapshot().State, MobileGateState::kDetached);
  EXPECT_ERROR(r->PublishRecoveredMobileDetachCleanupComplete(attempt),
               ErrRecoveredCleanupAuthority);
}

// In the same process the recovered publication accepts the live attempt
// once its commit is published.
TEST_F(MobileDetachTest, RecoveredCleanupOfTheLiveAttempt) {
  auto a = SPeer::Serve(*s, 1);
  auto token = Confirmed();
  const std::vector<MobileDetachFinalizationTarget> targets{TargetOf(a)};
  auto effect = ASSERT_VALUE(s->AuthorizeLocalMobileDetachEffect(
      token, targets, kCatalogDigest, {Finalizer(a)}, {a.Attachment->ID}));
  ASSERT_FALSE(effect->Enter(targets, kCatalogDigest));
  ASSERT_FALSE(s->PublishLocalMobileDetachCommitted(token));
  EXPECT_FALSE(s->RollbackLocalMobileDetach(token));  // committed: nothing changes
  EXPECT_EQ(Gate(), MobileGateState::kCommittedCleanupPending);
  EXPECT_EQ(s->WaitingInventory().MobileLifecycleTransitions, 1);
  EXPECT_FALSE(s->PublishRecoveredMobileDetachCleanupComplete(token.AttemptID()));
  EXPECT_EQ(Gate(), MobileGateState::kDetached);
  EXPECT_ERROR(s->PublishLocalMobileDetachCleanupComplete(token), ErrDetachCleanupAuthority);
}

// ---- Preparation and confirmation ---------------------------------------------------

TEST_F(MobileDetachTest, PreparationNeedsADurableBlocker) {
  auto bare = Peer::Started(clock, &gate, &consent, &journal, &loader, {});
  ASSERT_NE(bare, nullptr);
  EXPECT_RESULT_ERROR(bare->PrepareLocalMobileDetach(), ErrDetachPreparationUnavailable);
}

// A failing random source: its error comes back unchanged and nothing is
// stored, so the next draw still has all eight places.
TEST_F(MobileDetachTest, RandomSourceFailureStoresNothing) {
  base::MemoryReader exhausted{base::ByteView()};
  Peer::SetRandom(*s, &exhausted);
  EXPECT_RESULT_ERROR(s->PrepareLocalMobileDetach(), base::ErrEOF);
  EXPECT_EQ(Peer::Preparations(*s), 0u);
  Peer::SetRandom(*s, &SystemRandomReader());
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(s->PrepareLocalMobileDetach());
}

TEST_F(MobileDetachTest, NinthPreparationRefusedUntilTheOldOnesExpire) {
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(s->PrepareLocalMobileDetach());
  EXPECT_RESULT_ERROR(s->PrepareLocalMobileDetach(), ErrDetachPreparationQuota);
  clock.Advance(120s - 1ns);
  EXPECT_RESULT_ERROR(s->PrepareLocalMobileDetach(), ErrDetachPreparationQuota);
  clock.Advance(1ns);
  ASSERT_TRUE(s->PrepareLocalMobileDetach());
  EXPECT_EQ(Peer::Preparations(*s), 1u);
}

TEST_F(MobileDetachTest, ConfirmationConsumesItsHandleAndDropsTheOthers) {
  auto first = ASSERT_VALUE(s->PrepareLocalMobileDetach());
  auto other = ASSERT_VALUE(s->PrepareLocalMobileDetach());
  EXPECT_RESULT_ERROR(s->ConfirmLocalMobileDetach(LocalMobileDetachHandle()),
                      ErrDetachConfirmationRejected);
  auto token = ASSERT_VALUE(s->ConfirmLocalMobileDetach(first));
  EXPECT_EQ(Gate(), MobileGateState::kClosing);
  EXPECT_EQ(token.drainDeadline(), clock.Now() + 30s);
  EXPECT_RESULT_ERROR(s->ConfirmLocalMobileDetach(first), ErrDetachConfirmationUnavailable);
  EXPECT_RESULT_ERROR(s->ConfirmLocalMobileDetach(other), ErrDetachConfirmationUnavailable);
  EXPECT_RESULT_ERROR(s->PrepareLocalMobileDetach(), ErrDetachPreparationUnavailable);
}

// A failed confirmation still consumes its preparation.
TEST_F(MobileDetachTest, ExpiredPreparationIsConsumedByItsFailedConfirmation) {
  auto handle = ASSERT_VALUE(s->PrepareLocalMobileDetach());
  clock.Advance(120s);
  EXPECT_RESULT_ERROR(s->ConfirmLocalMobileDetach(handle), ErrDetachConfirmationUnavailable);
  EXPECT_EQ(Peer::Preparations(*s), 0u);
  EXPECT_EQ(Gate(), MobileGateState::kOpen);
}

// ---- The drain -------------------------------------------------------------------------

TEST_F(MobileDetachTest, OnlyMobileOnlyAdmissionsBlockTheDrain) {
  auto a = SPeer::Serve(*s, 1);
  auto common = Admit(a, EndpointDependency::kCommon);
  auto companion = Admit(a, EndpointDependency::kCompanionOnly);
  auto token = Confirmed();
  const base::Context ctx = base::Context::Background();
  EXPECT_FALSE(s->WaitLocalMobileDetachDrain(&ctx, token));
  EXPECT_EQ(clock.Timers().PendingCount(), 0u);
  common->Release();
  companion->Release();
}

TEST_F(MobileDetachTest, ReleasingTheLastBlockerWakesTheDrain) {
  auto a = SPeer::Serve(*s, 1);
  auto first = Admit(a, EndpointDependency::kMobileOnly);
  auto second = Admit(a, EndpointDependency::kMobileOnly);
  auto token = Confirmed();
  // Taken after confirmation: refused, never a blocker.
  EXPECT_RESULT_ERROR(s->AcquireOperationAdmission({a.Attachment->ID, s->BootGeneration(),
                                                    EndpointDependency::kMobileOnly, true}),
                      ErrMobileAdmissionClosed);
  auto waiter = std::async(std::launch::async, [&] {
    const base::Context ctx = base::Context::Background();
    return s->WaitLocalMobileDetachDrain(&ctx, token);
  });
  ASSERT_TRUE(EventuallyTrue([&] { return clock.Timers().PendingCount() == 1; }));
  first->Release();
  EXPECT_EQ(waiter.wait_for(0s), std::future_status::timeout);  // one blocker is still live
  second->Release();
  EXPECT_FALSE(Watchdog(waiter, "the drain wait"));
  EXPECT_EQ(clock.Timers().PendingCount(), 0u);
  EXPECT_EQ(Gate(), MobileGateState::kClosing);
}

TEST_F(MobileDetachTest, DrainCancelledLeavesTheGateClosing) {
  auto a = SPeer::Serve(*s, 1);
  auto blocking = Admit(a, EndpointDependency::kMobileOnly);
  auto token = Confirmed();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto waiter = std::async(std::launch::async,
                           [&, c = ctx] { return s->WaitLocalMobileDetachDrain(&c, token); });
  ASSERT_TRUE(EventuallyTrue([&] { return clock.Timers().PendingCount() == 1; }));
  cancel();
  EXPECT_ERROR(Watchdog(waiter, "the drain wait"), ErrDetachDrainCancelled);
  EXPECT_EQ(clock.Timers().PendingCount(), 0u);
  EXPECT_EQ(Gate(), MobileGateState::kClosing);
  EXPECT_TRUE(s->RollbackLocalMobileDetach(token));
  blocking->Release();
}

// The deadline passing during the wait times it out; the caller's rollback
// then reopens the gate. When another token check ran first, that check has
// reopened it already and the rollback answers false.
TEST_F(MobileDetachTest, DrainDeadlineReopensTheGate) {
  for (bool otherCheckFirst : {false, true}) {
    SCOPED_TRACE(otherCheckFirst);
    auto a = SPeer::Serve(*s, static_cast<std::uint8_t>(otherCheckFirst ? 2 : 1));
    auto blocking = Admit(a, EndpointDependency::kMobileOnly);
    const std::uint64_t generation = Generation();
    auto token = Confirmed();
    auto waiter = std::async(std::launch::async, [&] {
      const base::Context ctx = base::Context::Background();
      return s->WaitLocalMobileDetachDrain(&ctx, token);
    });
    ASSERT_TRUE(EventuallyTrue([&] { return clock.Timers().PendingCount() == 1; }));
    clock.Advance(30s);
    EXPECT_ERROR(Watchdog(waiter, "the drain wait"), ErrDetachDrainTimedOut);
    EXPECT_EQ(clock.Timers().PendingCount(), 0u);
    EXPECT_EQ(Gate(), MobileGateState::kClosing);  // the wait itself changes nothing
    if (otherCheckFirst) {
      EXPECT_ERROR(s->ValidateLocalMobileDetachJournal(token, {a.Attachment->ID}),
                   ErrDetachDrainTimedOut);
      EXPECT_EQ(Gate(), MobileGateState::kOpen);
      EXPECT_FALSE(s->RollbackLocalMobileDetach(token));
    } else {
      EXPECT_TRUE(s->RollbackLocalMobileDetach(token));
    }
    EXPECT_EQ(Gate(), MobileGateState::kOpen);
    EXPECT_EQ(Generation(), generation + 1);
    blocking->Release();
  }
}

TEST_F(MobileDetachTest, DrainRefusals) {
  auto token = Confirmed();
  const base::Context ctx = base::Context::Background();
  EXPECT_ERROR(s->WaitLocalMobileDetachDrain(nullptr, token), ErrDetachDrainRejected);
  EXPECT_ERROR(s->WaitLocalMobileDetachDrain(&ctx, MobileDetachGateToken()),
               ErrDetachDrainRejected);
  auto stale = Peer::Token(token.AttemptID(), token.Boot(), token.GateGeneration() + 1,
                           token.drainDeadline());
  EXPECT_ERROR(s->WaitLocalMobileDetachDrain(&ctx, stale), ErrDetachDrainAuthority);
  // The drain deadline is the supervisor's; a holder's copy is not compared.
  auto extended = Peer::Token(token.AttemptID(), token.Boot(), token.GateGeneration(),
                              token.drainDeadline() + 1h);
  EXPECT_FALSE(s->WaitLocalMobileDetachDrain(&ctx, extended));
}

// ---- Journal and durable blockers ---------------------------------------------------

TEST_F(MobileDetachTest, JournalValidation) {
  auto a = SPeer::Serve(*s, 1);
  auto token = Confirmed();
  const std::vector<AttachmentID> one{a.Attachment->ID};
  EXPECT_ERROR(s->ValidateLocalMobileDetachJournal(token, {}), ErrDetachJournalRejected);
  EXPECT_ERROR(
      s->ValidateLocalMobileDetachJournal(
          token, {a.Attachment->ID, AttachmentID(Filled<32>(2)), AttachmentID(Filled<32>(3))}),
      ErrDetachJournalRejected);
  EXPECT_FALSE(s->ValidateLocalMobileDetachJournal(token, one));

  blocker.blocked = true;
  EXPECT_ERROR(s->ValidateLocalMobileDetachJournal(token, one), ErrDetachSpecializedNotDrained);
  blocker.blocked = false;
  blocker.fail = base::Error::Fixed("broker unavailable");
  EXPECT_ERROR(s->ValidateLocalMobileDetachJournal(token, one), ErrDetachSpecializedNotDrained);
  blocker.fail = base::Error();
  {
    std::lock_guard lock(blocker.mu);
    EXPECT_EQ(blocker.seen, one);
  }

  auto request = Request(a.Attachment->ID.bytes()[0], 1, 1750000200000);
  request.EndpointDependency = "mobile_only";
  ASSERT_TRUE(s->OperationJournal().Reserve(request, Now()));
  EXPECT_ERROR(s->ValidateLocalMobileDetachJournal(token, one), ErrDetachJournalNotDrained);
  EXPECT_EQ(Gate(), MobileGateState::kClosing);  // refusals leave the gate
}

// What changes while the lock is released for the journal and the durable
// blockers is caught after re-locking: the deadline passing during the
// journal validation, a finalization lease released during Enter.
TEST_F(MobileDetachTest, ChangesWhileUnlockedAreCaughtAfterRelocking) {
  auto a = SPeer::Serve(*s, 1);
  const std::uint64_t generation = Generation();
  auto token = Confirmed();
  blocker.during = [&] { clock.Advance(30s); };
  EXPECT_ERROR(s->ValidateLocalMobileDetachJournal(token, {a.Attachment->ID}),
               ErrDetachJournalAuthority);
  EXPECT_EQ(Gate(), MobileGateState::kOpen);
  EXPECT_EQ(Generation(), generation + 1);

  auto again = Confirmed();
  auto lease = Finalizer(a);
  const std::vector<MobileDetachFinalizationTarget> targets{TargetOf(a)};
  auto effect = ASSERT_VALUE(s->AuthorizeLocalMobileDetachEffect(again, targets, kCatalogDigest,
                                                                 {lease}, {a.Attachment->ID}));
  blocker.during = [&] { lease->Release(); };
  EXPECT_ERROR(effect->Enter(targets, kCatalogDigest), ErrDetachEffectAuthority);
  blocker.during = nullptr;
  EXPECT_ERROR(s->PublishLocalMobileDetachCommitted(again), ErrDetachCommitAuthority);
  EXPECT_EQ(Gate(), MobileGateState::kClosing);
}

// ---- Targets ----------------------------------------------------------------------------

TEST_F(MobileDetachTest, TargetValidationRefusals) {
  auto a = SPeer::Serve(*s, 1);
  auto b = SPeer::Serve(*s, 2);
  Peer::AddChannel(*s, *b.Attachment, 0x22, Route::kViaMobile, 0x32);
  auto token = Confirmed();
  const auto ta = TargetOf(a);
  const auto tb = TargetOf(b);
  const AttachmentID A = a.Attachment->ID;
  const AttachmentID B = b.Attachment->ID;
  auto with = [](MobileDetachFinalizationTarget t, auto change) {
    change(t);
    return t;
  };
  struct Case {
    const char* name;
    std::vector<MobileDetachFinalizationTarget> targets;
    std::vector<AttachmentID> eligible;
    base::Error want;
  };
  const std::vector<Case> cases = {
      {"no target", {}, {A}, ErrDetachTargetSetRejected},
      {"three targets", {ta, tb, ta}, {A}, ErrDetachTargetSetRejected},
      {"zero slot",
       {with(ta, [](auto& t) { t.Slot = ChannelSlotID(); }), tb},
       {A},
       ErrDetachTargetBinding},
      {"generation 0",
       {with(ta, [](auto& t) { t.Generation = 0; }), tb},
       {A},
       ErrDetachTargetBinding},
      {"other boot",
       {with(ta, [](auto& t) { t.Boot = BootGeneration(Filled<16>(9)); }), tb},
       {A},
       ErrDetachTargetBinding},
      {"duplicated", {ta, ta}, {A}, ErrDetachTargetDuplicated},
      {"catalog over the pilot limit",
       {ta, tb},
       {A, B, AttachmentID(Filled<32>(3))},
       ErrCatalogTargetPilot},
      {"catalog zero", {ta, tb}, {AttachmentID()}, ErrCatalogTargetIdentity},
      {"catalog repeat", {ta, tb}, {A, A}, ErrCatalogTargetDuplicated},
      {"in scope without a target", {ta}, {A}, ErrDetachTargetIncomplete},
      {"a target out of scope", {ta, tb}, {}, ErrDetachTargetNoAuthority},
      {"catalog attachment not live",
       {ta, tb},
       {A, AttachmentID(Filled<32>(3))},
       ErrDetachCatalogTargetUnavailable},
      {"stale generation",
       {with(ta, [](auto& t) { t.Generation = 2; }), tb},
       {A},
       ErrDetachDirectAmbiguous},
  };
  for (const auto& c : cases) {
    EXPECT_ERROR(s->ValidateLocalMobileDetachTargets(token, c.targets, c.eligible), c.want)
        << c.name;
  }
  // Either order passes.
  EXPECT_FALSE(s->ValidateLocalMobileDetachTargets(token, {ta, tb}, {A}));
  EXPECT_FALSE(s->ValidateLocalMobileDetachTargets(token, {tb, ta}, {A}));
  EXPECT_EQ(Gate(), MobileGateState::kClosing);
}

TEST_F(MobileDetachTest, TwoDirectChannelsMakeTheTargetAmbiguous) {
  auto a = SPeer::Serve(*s, 1);
  Peer::AddChannel(*s, *a.Attachment, 0x21, Route::kDirectCompanion, 0x31);
  auto token = Confirmed();
  EXPECT_ERROR(s->ValidateLocalMobileDetachTargets(token, {TargetOf(a)}, {a.Attachment->ID}),
               ErrDetachDirectAmbiguous);
}

TEST_F(MobileDetachTest, ConnectingChannelOrUnconnectedAttachmentIsPendingAuthority) {
  auto a = SPeer::Serve(*s, 1);
  auto token = Confirmed();
  auto connecting =
      Peer::AddChannel(*s, *a.Attachment, 0x21, Route::kViaMobile, 0x31, ChannelState::kConnecting);
  EXPECT_ERROR(s->ValidateLocalMobileDetachTargets(token, {TargetOf(a)}, {a.Attachment->ID}),
               ErrDetachPendingChannel);
  EXPECT_RESULT_ERROR(s->CurrentMobileDetachTargetAttachments(s->BootGeneration(), {}),
                      ErrCurrentDetachChanging);
  SPeer::Channels(*s)->Close(connecting->ID);
  SPeer::File(*s, 2, nullptr);  // live, not connected
  EXPECT_ERROR(s->ValidateLocalMobileDetachTargets(token, {TargetOf(a)}, {a.Attachment->ID}),
               ErrDetachPendingAttachment);
}

TEST_F(MobileDetachTest, CurrentTargetAttachments) {
  auto a = SPeer::Serve(*s, 2);
  auto b = SPeer::Serve(*s, 1);
  SPeer::Serve(*s, 3);
  Peer::AddChannel(*s, *a.Attachment, 0x22, Route::kViaMobile, 0x32);
  const BootGeneration boot = s->BootGeneration();
  EXPECT_RESULT_ERROR(s->CurrentMobileDetachTargetAttachments(BootGeneration(), {}),
                      ErrCurrentDetachRejected);
  EXPECT_RESULT_ERROR(s->CurrentMobileDetachTargetAttachments(BootGeneration(Filled<16>(7)), {}),
                      ErrCurrentDetachUnavailable);
  auto got = ASSERT_VALUE(s->CurrentMobileDetachTargetAttachments(boot, {b.Attachment->ID}));
  EXPECT_EQ(got, (std::vector<AttachmentID>{b.Attachment->ID, a.Attachment->ID}));  // sorted
  EXPECT_RESULT_ERROR(s->CurrentMobileDetachTargetAttachments(
                          boot, {b.Attachment->ID, AttachmentID(Filled<32>(3))}),
                      ErrCurrentDetachPilot);
  EXPECT_RESULT_ERROR(s->CurrentMobileDetachTargetAttachments(boot, {AttachmentID(Filled<32>(9))}),
                      ErrCurrentDetachCatalogNotConnected);
}

// ---- The effect ------------------------------------------------------------------------

TEST_F(MobileDetachTest, EffectAuthorizationRefusals) {
  auto a = SPeer::Serve(*s, 1);
  auto token = Confirmed();
  auto lease = Finalizer(a);
  const std::vector<MobileDetachFinalizationTarget> targets{TargetOf(a)};
  const std::vector<AttachmentID> eligible{a.Attachment->ID};
  EXPECT_RESULT_ERROR(s->AuthorizeLocalMobileDetachEffect(token, {TargetOf(a), TargetOf(a)},
                                                          kCatalogDigest, {lease, lease}, eligible),
                      ErrDetachEffectBinding);
  EXPECT_RESULT_ERROR(
      s->AuthorizeLocalMobileDetachEffect(token, targets, Bytes32{}, {lease}, eligible),
      ErrDetachEffectBinding);
  EXPECT_RESULT_ERROR(
      s->AuthorizeLocalMobileDetachEffect(token, targets, kCatalogDigest, {}, eligible),
      ErrDetachEffectBinding);
  lease->Release();
  EXPECT_RESULT_ERROR(
      s->AuthorizeLocalMobileDetachEffect(token, targets, kCatalogDigest, {lease}, eligible),
      ErrDetachFinalizationAuthority);
  auto fresh = ASSERT_VALUE(SPeer::AcquireFinalization(*s, a, Now()));
  auto effect = ASSERT_VALUE(
      s->AuthorizeLocalMobileDetachEffect(token, targets, kCatalogDigest, {fresh}, eligible));
  EXPECT_EQ(effect->AttemptID(), token.AttemptID());
  ASSERT_FALSE(effect->Enter(targets, kCatalogDigest));
  EXPECT_RESULT_ERROR(
      s->AuthorizeLocalMobileDetachEffect(token, targets, kCatalogDigest, {fresh}, eligible),
      ErrDetachEffectAuthority);
  fresh->Release();
}

TEST_F(MobileDetachTest, SecondEnterRefusedEvenWhenTheFirstFailed) {
  auto a = SPeer::Serve(*s, 1);
  auto token = Confirmed();
  auto lease = Finalizer(a);
  const std::vector<MobileDetachFinalizationTarget> targets{TargetOf(a)};
  auto effect = ASSERT_VALUE(s->AuthorizeLocalMobileDetachEffect(token, targets, kCatalogDigest,
                                                                 {lease}, {a.Attachment->ID}));
  EXPECT_ERROR(effect->Enter(targets, Filled<32>(0xCE)), ErrDetachLeaseTargetChanged);
  EXPECT_ERROR(effect->Enter(targets, kCatalogDigest), ErrDetachLeaseConsumed);
  EXPECT_ERROR(s->PublishLocalMobileDetachCommitted(token), ErrDetachCommitAuthority);
  // Several leases may be issued for one attempt; the effect is entered once.
  auto second = ASSERT_VALUE(s->AuthorizeLocalMobileDetachEffect(token, targets, kCatalogDigest,
                                                                 {lease}, {a.Attachment->ID}));
  EXPECT_FALSE(second->Enter(targets, kCatalogDigest));
  EXPECT_FALSE(s->PublishLocalMobileDetachCommitted(token));
  lease->Release();
}

TEST_F(MobileDetachTest, EnterRechecksBlockersAndTheJournal) {
  auto a = SPeer::Serve(*s, 1);
  auto token = Confirmed();
  auto lease = Finalizer(a);
  const std::vector<MobileDetachFinalizationTarget> targets{TargetOf(a)};
  auto authorize = [&] {
    return s->AuthorizeLocalMobileDetachEffect(token, targets, kCatalogDigest, {lease},
                                               {a.Attachment->ID});
  };
  blocker.blocked = true;
  auto e1 = ASSERT_VALUE(authorize());
  EXPECT_ERROR(e1->Enter(targets, kCatalogDigest), ErrDetachEffectDurable);
  blocker.blocked = false;

  auto request = Request(a.Attachment->ID.bytes()[0], 1, 1750000200000);
  request.EndpointDependency = "mobile_only";
  ASSERT_TRUE(s->OperationJournal().Reserve(request, Now()));
  auto e2 = ASSERT_VALUE(authorize());
  EXPECT_ERROR(e2->Enter(targets, kCatalogDigest), ErrDetachEffectJournal);

  auto e3 = ASSERT_VALUE(authorize());
  clock.Advance(30s);
  EXPECT_ERROR(e3->Enter(targets, kCatalogDigest), ErrDetachEffectAuthority);
  EXPECT_EQ(Gate(), MobileGateState::kOpen);  // the deadline check reopened it
  lease->Release();
}

TEST_F(MobileDetachTest, EnterRefusesLiveBlockers) {
  auto a = SPeer::Serve(*s, 1);
  auto blocking = Admit(a, EndpointDependency::kMobileOnly);
  auto token = Confirmed();
  auto lease = Finalizer(a);
  const std::vector<MobileDetachFinalizationTarget> targets{TargetOf(a)};
  auto effect = ASSERT_VALUE(s->AuthorizeLocalMobileDetachEffect(token, targets, kCatalogDigest,
                                                                 {lease}, {a.Attachment->ID}));
  EXPECT_ERROR(effect->Enter(targets, kCatalogDigest), ErrDetachEffectLiveBlockers);
  blocking->Release();
  lease->Release();
}

// ---- Rollback and the generation ------------------------------------------------------

TEST_F(MobileDetachTest, RollbackAtTheLargestGenerationLeavesTheGateDetached) {
  SPeer::SetGateGeneration(*s, std::numeric_limits<std::uint64_t>::max());
  auto token = Confirmed();
  EXPECT_FALSE(s->RollbackLocalMobileDetach(token));
  EXPECT_EQ(Gate(), MobileGateState::kDetached);
  EXPECT_EQ(Generation(), 0u);
  EXPECT_FALSE(s->RollbackLocalMobileDetach(token));
  EXPECT_RESULT_ERROR(s->PrepareLocalMobileDetach(), ErrDetachPreparationUnavailable);
}

TEST_F(MobileDetachTest, StaleTokensChangeNothing) {
  auto token = Confirmed();
  const std::uint64_t g = token.GateGeneration();
  const std::vector<MobileDetachGateToken> stale = {
      MobileDetachGateToken(),
      Peer::Token(Filled<32>(0x5A), token.Boot(), g, token.drainDeadline()),
      Peer::Token(token.AttemptID(), BootGeneration(Filled<16>(9)), g, token.drainDeadline()),
      Peer::Token(token.AttemptID(), token.Boot(), g + 1, token.drainDeadline()),
  };
  for (const auto& t : stale) {
    EXPECT_FALSE(s->RollbackLocalMobileDetach(t));
    EXPECT_ERROR(s->PublishLocalMobileDetachCommitted(t), ErrDetachCommitAuthority);
    EXPECT_ERROR(s->PublishLocalMobileDetachCleanupComplete(t), ErrDetachCleanupAuthority);
  }
  EXPECT_EQ(Gate(), MobileGateState::kClosing);
  EXPECT_EQ(Generation(), g);
}

// ---- The finalization target digest ---------------------------------------------------

testkit::KnownAnswers Answers() {
  testkit::KnownAnswers a(std::string(QS_SOURCE_ROOT) +
                          "/companion/attachsupervisor/testdata/finalization_digest.txt");
  EXPECT_FALSE(a.empty());
  return a;
}

MobileDetachFinalizationTarget T(std::uint8_t a, std::uint8_t slot, std::uint64_t generation) {
  return {AttachmentID(Filled<32>(a)), BootGeneration(Filled<16>(0xB0)),
          ChannelSlotID(Filled<32>(slot)), generation};
}

base::Bytes Bytes(const Bytes32& d) { return base::Bytes(d.begin(), d.end()); }

TEST(MobileFinalizationDigest, KnownAnswers) {
  const auto answers = Answers();
  const auto one = T(0x01, 0x11, 1);
  const auto two = T(0x02, 0x12, 0x0102030405060708);
  auto d1 = ASSERT_VALUE(mobileFinalizationDigest({one}, false, kDetachFinalizationLabel));
  EXPECT_EQ(Bytes(d1), answers.Bytes("detach_one"));
  auto d2 = ASSERT_VALUE(mobileFinalizationDigest({two, one}, false, kDetachFinalizationLabel));
  auto d2r = ASSERT_VALUE(mobileFinalizationDigest({one, two}, false, kDetachFinalizationLabel));
  EXPECT_EQ(Bytes(d2), answers.Bytes("detach_two"));
  EXPECT_EQ(d2, d2r);
  auto r1 =
      ASSERT_VALUE(mobileFinalizationDigest({T(0x01, 0x11, 7)}, true, kReturnFinalizationLabel));
  EXPECT_EQ(Bytes(r1), answers.Bytes("return_one"));

  // No attachment: the label and one zero byte.
  auto empty = ASSERT_VALUE(mobileFinalizationDigest({}, true, kReturnFinalizationLabel));
  EXPECT_EQ(Bytes(empty), answers.Bytes("return_empty"));
  const std::uint8_t zero = 0;
  const auto direct = base::crypto::Sha256(
      {base::ByteView(reinterpret_cast<const std::uint8_t*>(kReturnFinalizationLabel.data()),
                      kReturnFinalizationLabel.size()),
       base::ByteView(&zero, 1)});
  EXPECT_EQ(Bytes(empty), base::Bytes(direct.begin(), direct.end()));
}

TEST(MobileFinalizationDigest, Refusals) {
  struct Case {
    const char* name;
    std::vector<MobileDetachFinalizationTarget> targets;
    bool allowEmpty;
    base::Error want;
  };
  auto zeroBoot = T(0x01, 0x11, 1);
  zeroBoot.Boot = BootGeneration();
  const std::vector<Case> cases = {
      {"empty refused", {}, false, ErrFinalizationDigestRejected},
      {"three", {T(1, 1, 1), T(2, 2, 1), T(3, 3, 1)}, true, ErrFinalizationDigestRejected},
      {"zero attachment", {T(0, 1, 1)}, true, ErrFinalizationTargetRejected},
      {"zero boot", {zeroBoot}, true, ErrFinalizationTargetRejected},
      {"zero slot", {T(1, 0, 1)}, true, ErrFinalizationTargetRejected},
      {"generation 0", {T(1, 1, 0)}, true, ErrFinalizationTargetRejected},
      {"same attachment", {T(1, 1, 1), T(1, 2, 1)}, true, ErrFinalizationTargetRejected},
  };
  for (const auto& c : cases) {
    EXPECT_RESULT_ERROR(mobileFinalizationDigest(c.targets, c.allowEmpty, kDetachFinalizationLabel),
                        c.want)
        << c.name;
  }
}

}  // namespace
}  // namespace attachsupervisor
