// The Mobile return: the coordinator's local and recovered sequences checked
// against the gate at every step, and the refusals of each phase.
#include "companion/attachsupervisor/mobile_return.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <limits>
#include <string>

#include "base/hash.h"
#include "companion/attachsupervisor/mobile_detach_testing.h"
#include "testkit/error_assert.h"

namespace attachsupervisor {
namespace {

using namespace std::chrono_literals;
using namespace testing_util;
using Peer = MobileDetachTestPeer;
using SPeer = CompanionSupervisorTestPeer;
using Bytes32 = std::array<std::uint8_t, 32>;
using G = MobileGateState;

const Bytes32 kCatalogDigest = Filled<32>(0xCD);
const Bytes32 kPersistentDigest = Filled<32>(0xCE);
const Bytes32 kDetachAttempt = Filled<32>(0xA1);

class MobileReturnTest : public MobileGateTest<NullJournalPersistence> {
 protected:
  void SetUp() override {
    loader.snapshot = {G::kDetached, false, kDetachAttempt};
    Start({});
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(Gate(), G::kDetached);
  }

  MobileReturnGateToken Confirmed() {
    auto handle = s->PrepareLocalMobileReturn();
    EXPECT_TRUE(handle) << testkit::ErrorOf(handle);
    auto token = s->ConfirmLocalMobileReturn(*handle);
    EXPECT_TRUE(token) << testkit::ErrorOf(token);
    return token ? *token : MobileReturnGateToken();
  }

  // Token, effect entered and RETURNING published, with no attachment.
  MobileReturnGateToken Committed() {
    auto token = Confirmed();
    auto effect = s->AuthorizeLocalMobileReturnEffect(token, {}, kCatalogDigest, {});
    EXPECT_TRUE(effect) << testkit::ErrorOf(effect);
    EXPECT_FALSE((*effect)->Enter({}, kCatalogDigest));
    EXPECT_FALSE(s->PublishLocalMobileReturnCommitted(token));
    return token;
  }
};

// ---- The coordinator's sequences -------------------------------------------------------

TEST_F(MobileReturnTest, CoordinatorReturnFollowsTheGateTable) {
  auto a = SPeer::Serve(*s, 1);
  auto b = SPeer::Serve(*s, 2);
  const std::uint64_t generation = Generation();
  std::vector<std::pair<std::string, G>> steps;
  auto note = [&](std::string call) { steps.push_back({std::move(call), Gate()}); };

  auto handle = ASSERT_VALUE(s->PrepareLocalMobileReturn());
  note("PrepareLocalMobileReturn");
  auto token = ASSERT_VALUE(s->ConfirmLocalMobileReturn(handle));
  note("ConfirmLocalMobileReturn");
  const std::vector<MobileDetachFinalizationTarget> targets{TargetOf(b), TargetOf(a)};
  ASSERT_FALSE(s->ValidateLocalMobileReturnTargets(token, targets));
  note("ValidateLocalMobileReturnTargets");
  std::vector<std::shared_ptr<ChannelFinalizationLease>> leases{Finalizer(b), Finalizer(a)};
  note("AcquireDirectCompanionFinalization");
  ASSERT_FALSE(s->ValidateLocalMobileReturnTargets(token, targets));
  note("ValidateLocalMobileReturnTargets");
  auto effect =
      ASSERT_VALUE(s->AuthorizeLocalMobileReturnEffect(token, targets, kCatalogDigest, leases));
  EXPECT_EQ(effect->AttemptID(), token.AttemptID());
  note("AuthorizeLocalMobileReturnEffect");
  ASSERT_FALSE(effect->Enter(targets, kCatalogDigest));
  note("effect Enter");
  ASSERT_FALSE(s->PublishLocalMobileReturnCommitted(token));
  note("PublishLocalMobileReturnCommitted");
  EXPECT_FALSE(s->RollbackLocalMobileReturn(token));  // committed: nothing changes
  auto completion = ASSERT_VALUE(
      s->AuthorizeLocalMobileReturnCompletion(token, targets, kPersistentDigest, leases));
  note("AuthorizeLocalMobileReturnCompletion");
  ASSERT_FALSE(completion->Enter(targets, kPersistentDigest));
  note("completion Enter");
  EXPECT_EQ(s->WaitingInventory().MobileLifecycleTransitions, 1);
  for (auto it = leases.rbegin(); it != leases.rend(); ++it) (*it)->Release();
  note("release finalization leases");
  ASSERT_FALSE(s->PublishLocalMobileReturnOpen(token));
  note("PublishLocalMobileReturnOpen");
  EXPECT_EQ(s->WaitingInventory().MobileLifecycleTransitions, 1);  // still in flight
  completion->Finish();
  note("completion Finish");

  const std::vector<std::pair<std::string, G>> want = {
      {"PrepareLocalMobileReturn", G::kDetached},
      {"ConfirmLocalMobileReturn", G::kDetached},
      {"ValidateLocalMobileReturnTargets", G::kDetached},
      {"AcquireDirectCompanionFinalization", G::kDetached},
      {"ValidateLocalMobileReturnTargets", G::kDetached},
      {"AuthorizeLocalMobileReturnEffect", G::kDetached},
      {"effect Enter", G::kDetached},
      {"PublishLocalMobileReturnCommitted", G::kReturning},
      {"AuthorizeLocalMobileReturnCompletion", G::kReturning},
      {"completion Enter", G::kReturning},
      {"release finalization leases", G::kReturning},
      {"PublishLocalMobileReturnOpen", G::kOpen},
      {"completion Finish", G::kOpen},
  };
  EXPECT_EQ(steps, want);
  EXPECT_EQ(Generation(), generation + 1);
  EXPECT_EQ(Peer::PersistentAttempt(*s), token.AttemptID());
  EXPECT_EQ(s->WaitingInventory().MobileLifecycleTransitions, 0);
  EXPECT_TRUE(s->AcquireOperationAdmission(
      {a.Attachment->ID, s->BootGeneration(), EndpointDependency::kMobileOnly, true}));
}

// A start that finds RETURNING: the coordinator's recovery completes it.
TEST_F(MobileReturnTest, CoordinatorRecoveryFollowsTheGateTable) {
  const Bytes32 attempt = Filled<32>(0xA2);
  FakeStartupLoader returning;
  returning.snapshot = {G::kReturning, false, attempt};
  auto r = Peer::Started(clock, &gate, &consent, &journal, &returning, {});
  ASSERT_NE(r, nullptr);
  auto gateOf = [&] { return r->MobileGateSnapshot().State; };
  const std::uint64_t generation = r->MobileGateSnapshot().Generation;
  EXPECT_EQ(r->MobileGateSnapshot().Boot, r->BootGeneration());
  EXPECT_EQ(gateOf(), G::kReturning);

  EXPECT_RESULT_ERROR(r->AuthorizeRecoveredMobileReturnCompletion(Bytes32{}, kPersistentDigest),
                      ErrRecoveredReturnRejected);
  EXPECT_RESULT_ERROR(
      r->AuthorizeRecoveredMobileReturnCompletion(Filled<32>(0xA3), kPersistentDigest),
      ErrRecoveredReturnAuthority);
  auto lease =
      ASSERT_VALUE(r->AuthorizeRecoveredMobileReturnCompletion(attempt, kPersistentDigest));
  EXPECT_EQ(lease->AttemptID(), attempt);
  EXPECT_EQ(lease->Boot(), r->BootGeneration());
  EXPECT_EQ(gateOf(), G::kReturning);
  EXPECT_ERROR(r->PublishRecoveredMobileReturnOpen(attempt), ErrRecoveredOpenAuthority);
  ASSERT_FALSE(lease->Enter(kPersistentDigest));
  EXPECT_EQ(gateOf(), G::kReturning);
  EXPECT_RESULT_ERROR(r->AuthorizeRecoveredMobileReturnCompletion(attempt, kPersistentDigest),
                      ErrRecoveredReturnAuthority);  // one recovered completion per boot
  EXPECT_ERROR(r->PublishRecoveredMobileReturnOpen(Bytes32{}), ErrRecoveredOpenRejected);
  ASSERT_FALSE(r->PublishRecoveredMobileReturnOpen(attempt));
  EXPECT_EQ(gateOf(), G::kOpen);
  EXPECT_EQ(r->MobileGateSnapshot().Generation, generation + 1);
  lease->Finish();
  lease->Finish();
  EXPECT_EQ(r->WaitingInventory().MobileLifecycleTransitions, 0);
}

// ---- Refusals ---------------------------------------------------------------------------

TEST_F(MobileReturnTest, PreparationNeedsTheGateDetached) {
  for (G state : {G::kOpen, G::kClosing, G::kCommittedCleanupPending, G::kReturning}) {
    SPeer::SetGate(*s, state);
    EXPECT_RESULT_ERROR(s->PrepareLocalMobileReturn(), ErrReturnPreparationUnavailable)
        << static_cast<int>(state);
  }
  SPeer::SetGate(*s, G::kDetached);
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(s->PrepareLocalMobileReturn());
  EXPECT_RESULT_ERROR(s->PrepareLocalMobileReturn(), ErrReturnPreparationQuota);
  clock.Advance(120s);
  EXPECT_TRUE(s->PrepareLocalMobileReturn());
}

TEST_F(MobileReturnTest, ConfirmationConsumesItsHandleAndDropsTheOthers) {
  auto first = ASSERT_VALUE(s->PrepareLocalMobileReturn());
  auto other = ASSERT_VALUE(s->PrepareLocalMobileReturn());
  EXPECT_RESULT_ERROR(s->ConfirmLocalMobileReturn(LocalMobileReturnHandle()),
                      ErrReturnConfirmationRejected);
  auto token = ASSERT_VALUE(s->ConfirmLocalMobileReturn(first));
  EXPECT_EQ(Gate(), G::kDetached);
  EXPECT_RESULT_ERROR(s->ConfirmLocalMobileReturn(first), ErrReturnConfirmationUnavailable);
  EXPECT_RESULT_ERROR(s->ConfirmLocalMobileReturn(other), ErrReturnConfirmationUnavailable);
  EXPECT_RESULT_ERROR(s->PrepareLocalMobileReturn(), ErrReturnPreparationUnavailable);
  EXPECT_TRUE(s->RollbackLocalMobileReturn(token));
  EXPECT_FALSE(s->RollbackLocalMobileReturn(token));
  EXPECT_TRUE(s->PrepareLocalMobileReturn());
}

// With no live attachment the empty set passes and needs no finalizer; the
// target digest is that of the return label and one zero byte.
TEST_F(MobileReturnTest, NoAttachmentMeansAnEmptyTargetSet) {
  auto token = Confirmed();
  EXPECT_FALSE(s->ValidateLocalMobileReturnTargets(token, {}));
  auto effect = ASSERT_VALUE(s->AuthorizeLocalMobileReturnEffect(token, {}, kCatalogDigest, {}));
  const std::uint8_t zero = 0;
  const auto want = base::crypto::Sha256(
      {base::ByteView(reinterpret_cast<const std::uint8_t*>(kReturnFinalizationLabel.data()),
                      kReturnFinalizationLabel.size()),
       base::ByteView(&zero, 1)});
  auto digest = ASSERT_VALUE(mobileFinalizationDigest({}, true, kReturnFinalizationLabel));
  EXPECT_TRUE(std::equal(digest.begin(), digest.end(), want.begin(), want.end()));
  EXPECT_FALSE(effect->Enter({}, kCatalogDigest));
}

TEST_F(MobileReturnTest, TargetValidationRefusals) {
  auto a = SPeer::Serve(*s, 1);
  auto b = SPeer::Serve(*s, 2);
  auto token = Confirmed();
  const auto ta = TargetOf(a);
  const auto tb = TargetOf(b);
  auto bad = ta;
  bad.Generation = 0;
  struct Case {
    const char* name;
    std::vector<MobileDetachFinalizationTarget> targets;
    base::Error want;
  };
  const std::vector<Case> cases = {
      {"three", {ta, tb, ta}, ErrReturnTargetSetRejected},
      {"binding", {bad, tb}, ErrReturnTargetBinding},
      {"duplicated", {ta, ta}, ErrReturnTargetDuplicated},
      {"incomplete", {ta}, ErrReturnTargetIncomplete},
      {"empty with attachments", {}, ErrReturnTargetIncomplete},
  };
  for (const auto& c : cases)
    EXPECT_ERROR(s->ValidateLocalMobileReturnTargets(token, c.targets), c.want) << c.name;
  Peer::AddChannel(*s, *a.Attachment, 0x21, Route::kDirectCompanion, 0x31);
  EXPECT_ERROR(s->ValidateLocalMobileReturnTargets(token, {ta, tb}), ErrReturnDirectAmbiguous);
  auto connecting =
      Peer::AddChannel(*s, *b.Attachment, 0x22, Route::kViaMobile, 0x32, ChannelState::kConnecting);
  EXPECT_ERROR(s->ValidateLocalMobileReturnTargets(token, {ta, tb}), ErrReturnPendingChannel);
  SPeer::Channels(*s)->Close(connecting->ID);
  SPeer::File(*s, 3, nullptr);
  EXPECT_ERROR(s->ValidateLocalMobileReturnTargets(token, {ta, tb}), ErrReturnPendingAttachment);
}

TEST_F(MobileReturnTest, EffectLeaseIsSpentByItsFirstEnter) {
  auto a = SPeer::Serve(*s, 1);
  auto token = Confirmed();
  auto lease = Finalizer(a);
  const std::vector<MobileDetachFinalizationTarget> targets{TargetOf(a)};
  EXPECT_RESULT_ERROR(s->AuthorizeLocalMobileReturnEffect(token, targets, Bytes32{}, {lease}),
                      ErrReturnEffectBinding);
  EXPECT_RESULT_ERROR(s->AuthorizeLocalMobileReturnEffect(token, targets, kCatalogDigest, {}),
                      ErrReturnEffectBinding);
  EXPECT_RESULT_ERROR(s->AuthorizeLocalMobileReturnEffect(token, {}, kCatalogDigest, {}),
                      ErrReturnFinalizationAuthority);  // the attachment needs its target
  auto effect =
      ASSERT_VALUE(s->AuthorizeLocalMobileReturnEffect(token, targets, kCatalogDigest, {lease}));
  EXPECT_ERROR(effect->Enter({}, kCatalogDigest), ErrReturnEffectTargetChanged);
  EXPECT_ERROR(effect->Enter(targets, kCatalogDigest), ErrReturnEffectLeaseConsumed);
  EXPECT_ERROR(s->PublishLocalMobileReturnCommitted(token), ErrReturnCommitAuthority);
  lease->Release();
}

TEST_F(MobileReturnTest, CompletionRefusals) {
  auto token = Committed();
  EXPECT_EQ(Gate(), G::kReturning);
  EXPECT_FALSE(s->RollbackLocalMobileReturn(token));
  EXPECT_EQ(Gate(), G::kReturning);
  EXPECT_ERROR(s->PublishLocalMobileReturnOpen(token), ErrReturnOpenAuthority);
  EXPECT_RESULT_ERROR(s->AuthorizeLocalMobileReturnCompletion(token, {}, Bytes32{}, {}),
                      ErrReturnCompletionRejected);
  EXPECT_RESULT_ERROR(
      s->AuthorizeRecoveredMobileReturnCompletion(token.AttemptID(), kPersistentDigest),
      ErrRecoveredReturnAuthority);  // the local attempt is active

  auto unused =
      ASSERT_VALUE(s->AuthorizeLocalMobileReturnCompletion(token, {}, kPersistentDigest, {}));
  auto first =
      ASSERT_VALUE(s->AuthorizeLocalMobileReturnCompletion(token, {}, kPersistentDigest, {}));
  EXPECT_ERROR(first->Enter({}, Filled<32>(0x01)), ErrReturnCompletionTargetChanged);
  first->Finish();                                                 // nothing entered: nothing to do
  EXPECT_EQ(s->WaitingInventory().MobileLifecycleTransitions, 1);  // the attempt is active
  EXPECT_ERROR(first->Enter({}, kPersistentDigest), ErrReturnCompletionLeaseConsumed);
  ASSERT_FALSE(unused->Enter({}, kPersistentDigest));
  EXPECT_RESULT_ERROR(s->AuthorizeLocalMobileReturnCompletion(token, {}, kPersistentDigest, {}),
                      ErrReturnCompletionAuthority);
  ASSERT_FALSE(s->PublishLocalMobileReturnOpen(token));
  unused->Finish();
}

// Finish fires the in-flight signal once; an emergency stop waits for it.
TEST_F(MobileReturnTest, EmergencyStopWaitsForTheCompletion) {
  auto token = Committed();
  auto completion =
      ASSERT_VALUE(s->AuthorizeLocalMobileReturnCompletion(token, {}, kPersistentDigest, {}));
  ASSERT_FALSE(completion->Enter({}, kPersistentDigest));
  auto stop =
      std::async(std::launch::async, [&] { return s->EmergencyStop("local_runtime_stop"); });
  EXPECT_EQ(stop.wait_for(0s), std::future_status::timeout);
  ASSERT_FALSE(s->PublishLocalMobileReturnOpen(token));
  EXPECT_EQ(stop.wait_for(0s), std::future_status::timeout);  // open, but still in flight
  completion->Finish();
  EXPECT_FALSE(Watchdog(stop, "the emergency stop"));
  completion->Finish();
  EXPECT_EQ(s->State(), SupervisorState::kStopped);
}

TEST_F(MobileReturnTest, RecoveredEnterAfterTheGenerationChanged) {
  const Bytes32 attempt = Filled<32>(0xA2);
  FakeStartupLoader returning;
  returning.snapshot = {G::kReturning, false, attempt};
  auto r = Peer::Started(clock, &gate, &consent, &journal, &returning, {});
  ASSERT_NE(r, nullptr);
  auto lease =
      ASSERT_VALUE(r->AuthorizeRecoveredMobileReturnCompletion(attempt, kPersistentDigest));
  EXPECT_ERROR(lease->Enter(Filled<32>(0x01)), ErrRecoveredReturnTargetChanged);
  EXPECT_ERROR(lease->Enter(kPersistentDigest), ErrRecoveredReturnLeaseConsumed);
  auto second =
      ASSERT_VALUE(r->AuthorizeRecoveredMobileReturnCompletion(attempt, kPersistentDigest));
  SPeer::SetGateGeneration(*r, r->MobileGateSnapshot().Generation + 1);
  EXPECT_ERROR(second->Enter(kPersistentDigest), ErrRecoveredReturnAuthority);
  second->Finish();
  EXPECT_EQ(r->MobileGateSnapshot().State, G::kReturning);
}

TEST_F(MobileReturnTest, OpenAtTheLargestGenerationLeavesTheGateDetached) {
  auto token = Committed();
  auto completion =
      ASSERT_VALUE(s->AuthorizeLocalMobileReturnCompletion(token, {}, kPersistentDigest, {}));
  ASSERT_FALSE(completion->Enter({}, kPersistentDigest));
  SPeer::SetGateGeneration(*s, std::numeric_limits<std::uint64_t>::max());
  EXPECT_ERROR(s->PublishLocalMobileReturnOpen(token), ErrReturnGenerationExhausted);
  EXPECT_EQ(Gate(), G::kDetached);
  EXPECT_EQ(Generation(), 0u);
  completion->Finish();
  EXPECT_EQ(s->WaitingInventory().MobileLifecycleTransitions, 0);
}

}  // namespace
}  // namespace attachsupervisor
