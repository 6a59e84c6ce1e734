#include <gtest/gtest.h>

#include <future>
#include <mutex>

#include "companion/attachsupervisor/companion_supervisor.h"
#include "companion/attachsupervisor/operation_journal_testing.h"
#include "companion/attachsupervisor/supervisor_operations_testing.h"
#include "testkit/error_assert.h"

namespace attachsupervisor {
namespace {

using Peer = CompanionSupervisorTestPeer;
using ContextPeer = AttachmentContextTestPeer;
using namespace testing_util;
using namespace std::chrono_literals;

class OperationsTest : public ::testing::Test {
 protected:
  std::shared_ptr<CompanionSupervisor> Started(int limit = 1, bool keepWaiting = true,
                                               cspsupervisor::JournalPersistence* j = nullptr) {
    auto s = CompanionSupervisor::New(&gate, StartupOrigin("local_cli"), keepWaiting, &consent,
                                      j ? j : &journal, limit, limit > 1 ? &authority : nullptr,
                                      &loader, {});
    EXPECT_TRUE(s) << testkit::ErrorOf(s);
    if (!s) return nullptr;
    EXPECT_FALSE((*s)->Start());
    return *s;
  }

  cspfeature::Gate gate{cspfeature::kMutationModeLocal};
  CountingConsentPersistence consent;
  NullJournalPersistence journal;
  FakeCooperativeAuthority authority;
  FakeStartupLoader loader;
};

// ---- Admission -----------------------------------------------------------------------

TEST_F(OperationsTest, DetachedAttachmentCountsAgainstTheLimitUntilItExpires) {
  auto s = Started(1);
  auto a = AdmitAuthorized(*s);
  auto c = Connect(*s, a, 1);
  ASSERT_EQ(a.Attachment->State(), AttachmentState::kConnected);
  EXPECT_EQ(s->State(), SupervisorState::kServing);
  ASSERT_FALSE(s->Detach(a.Attachment->ID, Now()));
  ASSERT_EQ(a.Attachment->State(), AttachmentState::kDetached);

  EXPECT_RESULT_ERROR(s->Propose(SampleProposal()), ErrAttachmentLimitReached);

  // The full request's reconnect window is 120 s (and some microseconds).
  s->Tick(ASSERT_VALUE(Now().Add(121s)));
  EXPECT_EQ(a.Attachment->State(), AttachmentState::kExpired);
  EXPECT_EQ(s->State(), SupervisorState::kWaiting);
  auto next = ASSERT_VALUE(s->Propose(SampleProposal()));
  EXPECT_EQ(next->State(), AttachmentState::kProposed);
  EXPECT_NE(next->ID, a.Attachment->ID);
  EXPECT_EQ(s->State(), SupervisorState::kServing);
}

TEST_F(OperationsTest, CooperativeAuthorityIsAskedOnlyWhenOneIsActive) {
  auto s = Started(2);
  authority.refusal = base::Error::Fixed("cooperative admission was not locally confirmed");

  // Nothing active: admitted without asking.
  auto first = ProposeAwaiting(*s);
  ASSERT_TRUE(first);
  EXPECT_EQ(authority.calls, 0);

  // One active and a refusing authority: its own text is not passed on.
  EXPECT_RESULT_ERROR(s->Propose(SampleProposal()), ErrCooperativeConfirmation);
  EXPECT_EQ(authority.calls, 1);
  EXPECT_EQ(authority.lastBoot, s->BootGeneration());
  EXPECT_EQ(authority.lastOverviews, 1u);
  EXPECT_EQ(authority.lastConsentAddress, nullptr);

  // Confirmed: the authority sees its own copy of the caller's consent.
  authority.refusal = base::Error();
  const EffectiveConsent shown = CompleteConsent();
  auto second = ASSERT_VALUE(s->ProposeWithAdmissionConsent(SampleProposal(), shown));
  EXPECT_NE(authority.lastConsentAddress, &shown);
  ASSERT_TRUE(authority.lastConsent.has_value());
  EXPECT_EQ(Tie(*authority.lastConsent), Tie(shown));
  // The attachment does not hold it.
  EXPECT_FALSE(second->Consent().has_value());

  // Limit 2 reached: refused before the authority is asked.
  const int asked = authority.calls;
  EXPECT_RESULT_ERROR(s->Propose(SampleProposal()), ErrAttachmentLimitReached);
  EXPECT_EQ(authority.calls, asked);
}

TEST_F(OperationsTest, MobileTransitionClosesEveryProposal) {
  struct Case {
    MobileGateState gate;
    bool admitted;
  } cases[] = {
      {MobileGateState::kOpen, true},       {MobileGateState::kDetached, true},
      {MobileGateState::kClosing, false},   {MobileGateState::kCommittedCleanupPending, false},
      {MobileGateState::kReturning, false},
  };
  for (const Case& c : cases) {
    auto s = Started(1);
    Peer::SetGate(*s, c.gate);
    const auto boot = s->BootGeneration();
    const AttachmentID reserved(Filled<32>(9));
    std::vector<base::Result<std::shared_ptr<AttachmentContext>>> results;
    results.push_back(s->Propose(SampleProposal()));
    if (c.admitted) {
      ASSERT_TRUE(results.back()) << static_cast<int>(c.gate);
      continue;
    }
    // Nothing active, yet all three are closed.
    results.push_back(s->ProposeWithAdmissionConsent(SampleProposal(), CompleteConsent()));
    results.push_back(s->ProposeReserved(reserved, boot, SampleProposal()));
    for (const auto& r : results)
      EXPECT_RESULT_ERROR(r, ErrAdmissionMobileTransition) << static_cast<int>(c.gate);
    EXPECT_EQ(s->State(), SupervisorState::kWaiting);
  }
}

TEST_F(OperationsTest, ProposeReservedChecks) {
  auto s = Started(2);
  const auto boot = s->BootGeneration();
  const AttachmentID id(Filled<32>(7));

  {
    // Refused before the lock is taken: answers while a writer holds it.
    std::unique_lock held(Peer::Lock(*s));
    auto zeroBoot = std::async(std::launch::async, [&] {
      return s->ProposeReserved(id, BootGeneration(), SampleProposal());
    });
    auto zeroID = std::async(std::launch::async, [&] {
      return s->ProposeReserved(AttachmentID(), boot, SampleProposal());
    });
    EXPECT_RESULT_ERROR(Watchdog(zeroBoot, "zero boot"), ErrReservedProposal);
    EXPECT_RESULT_ERROR(Watchdog(zeroID, "zero identifier"), ErrReservedProposal);
  }

  auto a = ASSERT_VALUE(s->ProposeReserved(id, boot, SampleProposal()));
  EXPECT_EQ(a->ID, id);
  EXPECT_EQ(s->Attachment(id), a);
  EXPECT_RESULT_ERROR(s->ProposeReserved(id, boot, SampleProposal()), ErrDuplicateAttachment);

  ASSERT_FALSE(s->EmergencyStop("local_runtime_stop"));
  EXPECT_RESULT_ERROR(s->ProposeReserved(id, boot, SampleProposal()), ErrReservedBootChanged);
  ASSERT_FALSE(s->Start());
  EXPECT_RESULT_ERROR(s->ProposeReserved(id, boot, SampleProposal()), ErrReservedBootChanged);
}

// ---- Guards --------------------------------------------------------------------------

TEST_F(OperationsTest, AttachmentOfAnEarlierBootIsRejectedEverywhere) {
  auto s = Started(1);
  auto old = AdmitAuthorized(*s);
  auto channel = Connect(*s, old, 1);
  const AttachmentID id = old.Attachment->ID;
  const ChannelSlotID slot(Filled<32>(1));

  using Op = std::function<base::Error(CompanionSupervisor&)>;
  auto errorOf = [](auto r) { return r ? base::Error() : r.error(); };
  const std::pair<const char*, Op> ops[] = {
      {"BeginAuthentication", [&](auto& x) { return x.BeginAuthentication(id); }},
      {"AuthenticationComplete",
       [&](auto& x) { return x.AuthenticationComplete(id, kTranscript); }},
      {"Authorize", [&](auto& x) { return errorOf(x.Authorize(id, FullRequest())); }},
      {"Deny", [&](auto& x) { return x.Deny(id, "local_denied"); }},
      {"ReserveChannel",
       [&](auto& x) {
         return x.ReserveChannel(id, NewChannel(old, 2), ChannelSlotID(Filled<32>(2)), 1);
       }},
      {"AdvanceChannel",
       [&](auto& x) { return x.AdvanceChannel(id, channel->ID, ChannelState::kDegraded); }},
      {"BindChannel", [&](auto& x) { return x.BindChannel(id, channel->ID); }},
      {"BeginChannelRekey",
       [&](auto& x) { return x.BeginChannelRekey(id, channel->ID, NewChannel(old, 3), slot, 2); }},
      {"CommitChannelRekey", [&](auto& x) { return x.CommitChannelRekey(id, channel->ID, Now()); }},
      {"CloseChannel", [&](auto& x) { return x.CloseChannel(id, channel->ID, Now()); }},
      {"EndChannelSession", [&](auto& x) { return x.EndChannelSession(id, channel->ID, Now()); }},
      {"Detach", [&](auto& x) { return x.Detach(id, Now()); }},
      {"Revoke", [&](auto& x) { return x.Revoke(id, "curl_composition_failed"); }},
  };

  ASSERT_FALSE(s->EmergencyStop("local_runtime_stop"));
  for (const auto& [name, op] : ops) EXPECT_ERROR(op(*s), ErrStateRejectsTransition) << name;

  ASSERT_FALSE(s->Start());
  // The old context is still reachable by its identifier only through a
  // caller that kept it; nothing of the new boot answers for it.
  auto fresh = ASSERT_VALUE(s->Propose(SampleProposal()));
  (void)fresh;
  for (const auto& [name, op] : ops) EXPECT_ERROR(op(*s), ErrAttachmentBootRejected) << name;
  EXPECT_EQ(consent.consents.load(), 1);
  EXPECT_EQ(consent.denials.load(), 0);
}

TEST_F(OperationsTest, GuardsRefuseMissingInputsAndReplacedContexts) {
  auto s = Started(1);
  auto a = ProposeAwaiting(*s);
  const auto boot = s->BootGeneration();
  auto noop = [](AttachmentContext&, ResourceCoordinator&) { return base::Error(); };

  EXPECT_ERROR(s->withAttachmentForCurrentBoot(a->ID, nullptr), ErrTransitionMissing);
  EXPECT_ERROR(s->withExpectedAttachment(nullptr, boot, noop), ErrExpectedTransition);
  EXPECT_ERROR(s->withExpectedAttachment(a, BootGeneration(), noop), ErrExpectedTransition);
  EXPECT_ERROR(s->withExpectedAttachment(a, boot, nullptr), ErrExpectedTransition);
  EXPECT_FALSE(s->withExpectedAttachment(a, boot, noop));

  // Another object under the same identifier.
  auto twin = AwaitingAttachment(a->ID, boot);
  EXPECT_ERROR(s->withExpectedAttachment(twin, boot, noop), ErrAttachmentChangedDuringDurable);

  auto snap = ASSERT_VALUE(s->attachmentSnapshotForCurrentBoot(a->ID));
  EXPECT_EQ(snap.Context, a);
  EXPECT_EQ(snap.Boot, boot);
  ASSERT_FALSE(s->EmergencyStop("local_runtime_stop"));
  EXPECT_ERROR(s->withExpectedAttachment(a, boot, noop), ErrBootChangedDuringDurable);
  ASSERT_FALSE(s->Start());
  EXPECT_ERROR(s->withExpectedAttachment(a, boot, noop), ErrBootChangedDuringDurable);
}

// ---- Consent ------------------------------------------------------------------------

TEST_F(OperationsTest, AuthorizeWithTwoMaintenanceTimesReadsNothing) {
  auto s = Started(1);
  const base::WallTime two[] = {Now(), Now()};
  // Even an unknown identifier gets the time's refusal: nothing was looked up.
  EXPECT_RESULT_ERROR(s->Authorize(AttachmentID(Filled<32>(1)), FullRequest(), two),
                      ErrMaintenanceTime);
  auto a = ProposeAwaiting(*s);
  EXPECT_RESULT_ERROR(s->Authorize(a->ID, FullRequest(), two), ErrMaintenanceTime);
  EXPECT_EQ(consent.consents.load(), 0);
  EXPECT_EQ(a->State(), AttachmentState::kAwaitingLocalY);
}

TEST_F(OperationsTest, AuthorizeInstallsTheMaintenanceClock) {
  auto s = Started(1);
  auto a = AdmitAuthorized(*s);
  EXPECT_EQ(a.Attachment->State(), AttachmentState::kAuthorizedAwaitingChannel);
  EXPECT_EQ(consent.consents.load(), 1);
  // Anchored at the given time, not the request's AuthorizedAt.
  auto reading = a.Attachment->maintenanceTime();
  ASSERT_TRUE(reading.has_value());
  EXPECT_GE(*reading, Now());
  EXPECT_LT(*reading, ASSERT_VALUE(Now().Add(60s)));
  auto clock = s->MaintenanceClock(a.Attachment->ID);
  ASSERT_TRUE(clock);
  EXPECT_GE(clock(), Now());

  // Without a time the clock starts at the request's AuthorizedAt.
  auto s2 = Started(1);
  auto b = ProposeAwaiting(*s2);
  ASSERT_TRUE(s2->Authorize(b->ID, FullRequest()));
  auto r2 = b->maintenanceTime();
  ASSERT_TRUE(r2.has_value());
  EXPECT_GE(*r2, FullRequest().AuthorizedAt);
  EXPECT_LT(*r2, Now());
}

TEST_F(OperationsTest, ExpiredBoundedConsentIsCommittedButNotApplied) {
  auto s = Started(1);
  auto a = ProposeAwaiting(*s);
  const base::WallTime atExpiry[] = {FullRequest().AuthorizationExpiry};
  EXPECT_RESULT_ERROR(s->Authorize(a->ID, FullRequest(), atExpiry), ErrConsentCommittedRecovery);
  EXPECT_EQ(consent.consents.load(), 1);
  EXPECT_EQ(a->State(), AttachmentState::kAwaitingLocalY);
  EXPECT_FALSE(a->maintenanceTime().has_value());
}

TEST_F(OperationsTest, DenyIsDurableThenReturnsToWaiting) {
  auto s = Started(1);
  auto a = ProposeAwaiting(*s);
  EXPECT_ERROR(s->Deny(a->ID, ""), ErrLocalDenial);
  EXPECT_EQ(consent.denials.load(), 0);
  ASSERT_FALSE(s->Deny(a->ID, "local_denied"));
  EXPECT_EQ(consent.denials.load(), 1);
  EXPECT_EQ(a->State(), AttachmentState::kDenied);
  EXPECT_EQ(s->State(), SupervisorState::kWaiting);
  EXPECT_EQ(s->Attachment(a->ID), nullptr);
}

// ---- Channels ------------------------------------------------------------------------

TEST_F(OperationsTest, MobileChannelsNeedTheGateOpen) {
  auto s = Started(1);
  auto a = AdmitAuthorized(*s);
  Peer::SetGate(*s, MobileGateState::kDetached);
  EXPECT_ERROR(s->ReserveChannel(a.Attachment->ID, NewChannel(a, 1, Route::kViaMobile),
                                 ChannelSlotID(Filled<32>(1)), 1),
               ErrMobileChannelClosed);
  auto direct = Connect(*s, a, 2);
  EXPECT_EQ(a.Attachment->State(), AttachmentState::kConnected);

  // A via_mobile channel reserved while open cannot be bound once closed.
  Peer::SetGate(*s, MobileGateState::kOpen);
  auto mobile = NewChannel(a, 3, Route::kViaMobile);
  ASSERT_FALSE(s->ReserveChannel(a.Attachment->ID, mobile, ChannelSlotID(Filled<32>(3)), 1));
  ASSERT_FALSE(s->AdvanceChannel(a.Attachment->ID, mobile->ID, ChannelState::kHandshaking));
  Peer::SetGate(*s, MobileGateState::kReturning);
  EXPECT_ERROR(s->BindChannel(a.Attachment->ID, mobile->ID), ErrMobileChannelClosed);
  EXPECT_EQ(mobile->State(), ChannelState::kHandshaking);
  EXPECT_ERROR(
      s->BeginChannelRekey(a.Attachment->ID, direct->ID, NewChannel(a, 4, Route::kViaMobile),
                           ChannelSlotID(Filled<32>(2)), 2),
      ErrMobileChannelClosed);
}

TEST_F(OperationsTest, ChannelOfAnotherAttachmentIsRefused) {
  auto s = Started(2);
  auto a = AdmitAuthorized(*s);
  auto b = AdmitAuthorized(*s);
  auto theirs = Connect(*s, b, 1);
  const auto id = a.Attachment->ID;
  EXPECT_ERROR(s->AdvanceChannel(id, theirs->ID, ChannelState::kDegraded), ErrChannelOwner);
  EXPECT_ERROR(s->AdvanceChannel(id, ChannelID(Filled<16>(9)), ChannelState::kDegraded),
               ErrChannelOwner);
  EXPECT_ERROR(s->BindChannel(id, theirs->ID), ErrChannelSubstitution);
  EXPECT_ERROR(s->CloseChannel(id, theirs->ID, Now()), ErrChannelClose);
  EXPECT_ERROR(s->CommitChannelRekey(id, theirs->ID, Now()), ErrRekeyBinding);
  EXPECT_EQ(theirs->State(), ChannelState::kBound);

  // A channel carrying another consent's binding is no candidate.
  auto own = NewChannel(a, 2);
  Admitted other = a;
  other.Consent.ConsentRecordHash = Filled<32>(0xEE);
  auto wrong = NewChannel(other, 3);
  EXPECT_ERROR(s->ReserveChannel(id, wrong, ChannelSlotID(Filled<32>(3)), 1),
               a.Attachment->validateChannelCandidate(wrong));
  EXPECT_TRUE(s->ReserveChannel(id, wrong, ChannelSlotID(Filled<32>(3)), 1));
  EXPECT_FALSE(s->ReserveChannel(id, own, ChannelSlotID(Filled<32>(2)), 1));
}

TEST_F(OperationsTest, CloseAndEndOfTheLastChannel) {
  struct Case {
    const char* name;
    bool end;
    AttachmentState want;
    SupervisorState supervisor;
  } cases[] = {
      {"close", false, AttachmentState::kDetached, SupervisorState::kServing},
      {"end session", true, AttachmentState::kEnded, SupervisorState::kWaiting},
  };
  for (const Case& c : cases) {
    auto s = Started(1);
    auto a = AdmitAuthorized(*s);
    auto ch = Connect(*s, a, 1);
    const auto id = a.Attachment->ID;
    auto key = ASSERT_VALUE(s->InstallApplicationHandle(id, ch->ID, nullptr));
    auto runtime = std::make_shared<FakeRuntime>(key);
    ASSERT_FALSE(s->RegisterApplicationRuntime(id, ch->ID, runtime));

    EXPECT_ERROR(s->CloseChannel(id, ch->ID, base::WallTime()), ErrChannelClose) << c.name;
    EXPECT_ERROR(s->EndChannelSession(id, ch->ID, base::WallTime()), ErrChannelClose) << c.name;
    EXPECT_EQ(runtime->closes.load(), 0);

    base::Error err =
        c.end ? s->EndChannelSession(id, ch->ID, Now()) : s->CloseChannel(id, ch->ID, Now());
    ASSERT_FALSE(err) << c.name << ": " << err;
    EXPECT_EQ(a.Attachment->State(), c.want) << c.name;
    EXPECT_EQ(s->State(), c.supervisor) << c.name;
    EXPECT_EQ(runtime->closes.load(), 1) << c.name;
    EXPECT_EQ(ch->State(), ChannelState::kClosed) << c.name;
    EXPECT_EQ(s->ChannelLifecycleSnapshot(id), attachsupervisor::ChannelLifecycleSnapshot{})
        << c.name;
    EXPECT_RESULT_ERROR(
        Peer::Handles(*s)->ResolveApplicationBinding(base::Context::Background(), key, Now()),
        ErrHandleUnavailable)
        << c.name;
    if (c.end) {
      EXPECT_EQ(ContextPeer::Fields(*a.Attachment).TerminalReason, kReasonSessionEnded);
    }
  }
}

TEST_F(OperationsTest, EndingOneOfTwoChannelsKeepsTheSession) {
  auto s = Started(1);
  auto a = AdmitAuthorized(*s);
  auto first = Connect(*s, a, 1);
  auto second = Connect(*s, a, 2);
  ASSERT_FALSE(s->EndChannelSession(a.Attachment->ID, first->ID, Now()));
  EXPECT_EQ(a.Attachment->State(), AttachmentState::kConnected);
  EXPECT_EQ(second->State(), ChannelState::kBound);
}

TEST_F(OperationsTest, RekeyCommitDrainsThePredecessor) {
  auto s = Started(1);
  auto a = AdmitAuthorized(*s);
  auto old = Connect(*s, a, 1);
  const auto id = a.Attachment->ID;
  const ChannelSlotID slot(Filled<32>(1));
  auto key = ASSERT_VALUE(s->InstallApplicationHandle(id, old->ID, nullptr));
  auto runtime = std::make_shared<FakeRuntime>(key);
  ASSERT_FALSE(s->RegisterApplicationRuntime(id, old->ID, runtime));

  auto next = NewChannel(a, 2);
  ASSERT_FALSE(s->BeginChannelRekey(id, old->ID, next, slot, 2));
  // Not yet HANDSHAKING: no pending predecessor, nothing closed.
  EXPECT_TRUE(s->CommitChannelRekey(id, next->ID, Now()));
  EXPECT_TRUE(
      Peer::Handles(*s)->ResolveApplicationBinding(base::Context::Background(), key, Now()));
  ASSERT_FALSE(s->AdvanceChannel(id, next->ID, ChannelState::kHandshaking));
  ASSERT_FALSE(s->CommitChannelRekey(id, next->ID, Now()));

  EXPECT_EQ(next->State(), ChannelState::kBound);
  EXPECT_EQ(old->State(), ChannelState::kDraining);
  EXPECT_EQ(runtime->drains.load(), 1);
  EXPECT_EQ(runtime->closes.load(), 0);
  EXPECT_RESULT_ERROR(
      Peer::Handles(*s)->ResolveApplicationBinding(base::Context::Background(), key, Now()),
      ErrHandleUnavailable);
  // The tick closes the predecessor when its drain window ends.
  s->Tick(ASSERT_VALUE(Now().Add(5s)));
  EXPECT_EQ(old->State(), ChannelState::kClosed);
  EXPECT_EQ(runtime->closes.load(), 1);
  EXPECT_EQ(a.Attachment->State(), AttachmentState::kConnected);
}

// ---- Detach and revoke ---------------------------------------------------------------

TEST_F(OperationsTest, DetachKeepsConsentAndResources) {
  auto s = Started(1);
  auto a = AdmitAuthorized(*s);
  auto ch = Connect(*s, a, 1);
  auto key = ASSERT_VALUE(s->InstallApplicationHandle(a.Attachment->ID, ch->ID, nullptr));
  auto runtime = std::make_shared<FakeRuntime>(key);
  ASSERT_FALSE(s->RegisterApplicationRuntime(a.Attachment->ID, ch->ID, runtime));
  ASSERT_FALSE(s->Detach(a.Attachment->ID, Now()));
  EXPECT_EQ(a.Attachment->State(), AttachmentState::kDetached);
  EXPECT_TRUE(a.Attachment->Consent().has_value());
  EXPECT_EQ(runtime->closes.load(), 1);
  EXPECT_EQ(ch->State(), ChannelState::kClosed);
  // A second detach is refused by the attachment and changes nothing.
  EXPECT_ERROR(s->Detach(a.Attachment->ID, Now()), ErrAttachmentDetach);
  // It reconnects with a new channel.
  Connect(*s, a, 2);
  EXPECT_EQ(a.Attachment->State(), AttachmentState::kConnected);
}

TEST_F(OperationsTest, RevokeWithEmptyReasonWithdrawsTheMarks) {
  auto s = Started(1);
  auto a = AdmitAuthorized(*s);
  auto ch = Connect(*s, a, 1);
  const auto id = a.Attachment->ID;
  auto key = ASSERT_VALUE(s->InstallApplicationHandle(id, ch->ID, nullptr));
  auto runtime = std::make_shared<FakeRuntime>(key);
  ASSERT_FALSE(s->RegisterApplicationRuntime(id, ch->ID, runtime));

  EXPECT_ERROR(s->Revoke(id, ""), ErrTerminalTransition);
  EXPECT_EQ(a.Attachment->State(), AttachmentState::kConnected);
  EXPECT_EQ(Peer::TerminalWaiters(*s, key), 0u);
  EXPECT_EQ(runtime->closes.load(), 0);
  // The binding is idle again: a finalization lease is issued on it.
  auto lease = ASSERT_VALUE(s->AcquireDirectCompanionFinalization(
      id, s->BootGeneration(), ChannelSlotID(Filled<32>(1)), 1, Now()));
  lease->Release();

  ASSERT_FALSE(s->Revoke(id, "curl_composition_failed"));
  EXPECT_EQ(a.Attachment->State(), AttachmentState::kRevoked);
  EXPECT_EQ(ContextPeer::Fields(*a.Attachment).TerminalReason, "curl_composition_failed");
  EXPECT_EQ(runtime->closes.load(), 1);
  EXPECT_EQ(s->State(), SupervisorState::kWaiting);
}

// A terminal close waits for a finalization lease with the supervisor lock
// released, then checks its preconditions again: here the channel went away
// meanwhile, so the close fails with its own text and withdraws its marks.
TEST_F(OperationsTest, CloseAfterTheWaitChecksItsPreconditionsAgain) {
  auto s = Started(1);
  auto a = AdmitAuthorized(*s);
  auto ch = Connect(*s, a, 1);
  const auto id = a.Attachment->ID;
  const ChannelSlotID slot(Filled<32>(1));
  auto key = ASSERT_VALUE(s->InstallApplicationHandle(id, ch->ID, nullptr));
  auto lease =
      ASSERT_VALUE(s->AcquireDirectCompanionFinalization(id, s->BootGeneration(), slot, 1, Now()));

  auto close = std::async(std::launch::async, [&] { return s->CloseChannel(id, ch->ID, Now()); });
  ASSERT_TRUE(EventuallyTrue([&] { return Peer::TerminalWaiters(*s, key) == 1; }));
  // The supervisor lock is free while it waits.
  {
    std::unique_lock writer(Peer::Lock(*s));
  }
  Peer::Channels(*s)->Close(ch->ID);
  lease->Release();
  EXPECT_ERROR(Watchdog(close, "the channel close"), ErrChannelClose);
  EXPECT_EQ(Peer::TerminalWaiters(*s, key), 0u);
}

// ---- Readers and direct Companion ----------------------------------------------------------

TEST_F(OperationsTest, ReadersFollowTheBoot) {
  auto s = Started(1);
  auto a = AdmitAuthorized(*s);
  const auto id = a.Attachment->ID;
  EXPECT_FALSE(s->ConnectedAttachmentSnapshot(id).has_value());
  Connect(*s, a, 1);
  auto snap = s->ConnectedAttachmentSnapshot(id);
  ASSERT_TRUE(snap.has_value());
  EXPECT_EQ(snap->ID, id);
  EXPECT_EQ(snap->BootGeneration, s->BootGeneration());
  EXPECT_EQ(s->ChannelLifecycleSnapshot(id).AttachmentUsable, 1);
  EXPECT_EQ(s->ApplicationBindingResolver(), Peer::Handles(*s));

  ASSERT_FALSE(s->EmergencyStop("local_runtime_stop"));
  EXPECT_FALSE(s->ConnectedAttachmentSnapshot(id).has_value());
  // Whatever its state, the filed context is still read until the next boot.
  EXPECT_EQ(s->Attachment(id), a.Attachment);
  ASSERT_FALSE(s->Start());
  EXPECT_EQ(s->Attachment(id), nullptr);
}

TEST_F(OperationsTest, DirectCompanionChecksInOrder) {
  MemoryJournalPersistence memory;
  auto s = Started(1, true, &memory);
  const auto boot = s->BootGeneration();
  const AttachmentID none(Filled<32>(0x77));
  const ChannelSlotID slot1(Filled<32>(1)), slot2(Filled<32>(2));
  // In WAITING nothing is ready.
  EXPECT_RESULT_ERROR(s->DirectCompanionReadiness(none, boot, slot1, 1),
                      ErrDirectReadinessUnavailable);
  EXPECT_RESULT_ERROR(s->AcquireDirectCompanionFinalization(none, boot, slot1, 1, Now()),
                      ErrDirectFinalizationUnavailable);

  auto a = AdmitAuthorized(*s);
  const auto id = a.Attachment->ID;
  Connect(*s, a, 1);
  Connect(*s, a, 2, Route::kViaMobile);
  (void)ASSERT_VALUE(s->InstallApplicationHandle(id, ChannelID(Filled<16>(1)), nullptr));

  struct Case {
    const char* name;
    AttachmentID id;
    BootGeneration boot;
    ChannelSlotID slot;
    std::uint64_t generation;
    base::WallTime now;
    base::Error readiness, finalization;
  } cases[] = {
      {"zero id", AttachmentID(), boot, slot1, 1, Now(), ErrDirectReadinessCheck,
       ErrDirectFinalization},
      {"zero boot", id, BootGeneration(), slot1, 1, Now(), ErrDirectReadinessCheck,
       ErrDirectFinalization},
      {"zero slot", id, boot, ChannelSlotID(), 1, Now(), ErrDirectReadinessCheck,
       ErrDirectFinalization},
      {"generation 0", id, boot, slot1, 0, Now(), ErrDirectReadinessCheck, ErrDirectFinalization},
      {"zero time", id, boot, slot1, 1, base::WallTime(), base::Error(), ErrDirectFinalization},
      {"other boot", id, BootGeneration(Filled<16>(3)), slot1, 1, Now(),
       ErrDirectReadinessUnavailable, ErrDirectFinalizationUnavailable},
      {"unfiled", none, boot, slot1, 1, Now(), ErrDirectAttachment,
       ErrDirectFinalizationAttachment},
      {"generation 2", id, boot, slot1, 2, Now(), ErrDirectGeneration,
       ErrDirectFinalizationGeneration},
      {"empty slot", id, boot, ChannelSlotID(Filled<32>(5)), 1, Now(), ErrDirectGeneration,
       ErrDirectFinalizationGeneration},
      {"via_mobile", id, boot, slot2, 1, Now(), ErrDirectRoute, ErrDirectFinalizationRoute},
  };
  for (const Case& c : cases) {
    if (c.readiness) {
      EXPECT_RESULT_ERROR(s->DirectCompanionReadiness(c.id, c.boot, c.slot, c.generation),
                          c.readiness)
          << c.name;
    }
    EXPECT_RESULT_ERROR(
        s->AcquireDirectCompanionFinalization(c.id, c.boot, c.slot, c.generation, c.now),
        c.finalization)
        << c.name;
  }
  EXPECT_TRUE(ASSERT_VALUE(s->DirectCompanionReadiness(id, boot, slot1, 1)));

  // An operation of the attachment whose outcome is unknown and that
  // depended on the phone.
  OperationRequest q = Request(0, 1, 1750000160000);
  q.AttachmentID = id;
  q.EndpointDependency = "mobile_only";
  auto r = ASSERT_VALUE(s->OperationJournal().Reserve(q, Now()));
  for (std::string_view st : {cspsupervisor::kStateQueued, cspsupervisor::kStateRunning,
                              cspsupervisor::kStateOutcomeUnknown}) {
    auto moved =
        s->OperationJournal().Transition(id, OperationID(r.Record.OperationID), st, {},
                                         st == cspsupervisor::kStateOutcomeUnknown ? "E_LOST" : "");
    ASSERT_TRUE(moved) << st << ": " << testkit::ErrorOf(moved);
  }
  EXPECT_FALSE(ASSERT_VALUE(s->DirectCompanionReadiness(id, boot, slot1, 1)));
  EXPECT_RESULT_ERROR(s->AcquireDirectCompanionFinalization(id, boot, slot1, 1, Now()),
                      ErrDirectFinalizationJournal);
}

// ---- Authenticated request contexts ---------------------------------------------------

TEST_F(OperationsTest, AuthenticatedContextsOnlyForAConnectedAttachmentOfTheBoot) {
  auto s = Started();
  const BootGeneration boot = s->BootGeneration();
  EXPECT_RESULT_ERROR(s->AcquireAuthenticatedContext(AttachmentID(), boot),
                      ErrAuthenticatedContext);
  EXPECT_RESULT_ERROR(s->AcquireAuthenticatedContext(SampleAttachmentID(), BootGeneration()),
                      ErrAuthenticatedContext);

  auto a = AdmitAuthorized(*s);
  const AttachmentID id = a.Attachment->ID;
  EXPECT_RESULT_ERROR(s->AcquireAuthenticatedContext(id, boot), ErrAuthenticatedContextOwner);
  EXPECT_RESULT_ERROR(s->AcquireAuthenticatedContext(SampleAttachmentID(), boot),
                      ErrAuthenticatedContextOwner);
  auto c = Connect(*s, a, 1);
  EXPECT_RESULT_ERROR(s->AcquireAuthenticatedContext(id, SampleBoot()),
                      ErrAuthenticatedContextOwner);

  std::vector<std::shared_ptr<AuthenticatedContextLease>> leases;
  for (int i = 0; i < kMaxAuthenticatedContextsPerAttachment; ++i)
    leases.push_back(ASSERT_VALUE(s->AcquireAuthenticatedContext(id, boot)));
  EXPECT_RESULT_ERROR(s->AcquireAuthenticatedContext(id, boot), ErrAuthenticatedContextLimit);
  leases.front()->Release();
  leases.push_back(ASSERT_VALUE(s->AcquireAuthenticatedContext(id, boot)));

  // A revoked attachment owns none.
  ASSERT_FALSE(s->Revoke(id, "local_revocation"));
  EXPECT_RESULT_ERROR(s->AcquireAuthenticatedContext(id, boot), ErrAuthenticatedContextOwner);
}

TEST_F(OperationsTest, NoAuthenticatedContextWhileDetachedOrStopped) {
  auto s = Started();
  const BootGeneration boot = s->BootGeneration();
  auto a = AdmitAuthorized(*s);
  const AttachmentID id = a.Attachment->ID;
  auto c = Connect(*s, a, 1);
  auto lease = ASSERT_VALUE(s->AcquireAuthenticatedContext(id, boot));
  ASSERT_FALSE(s->Detach(id, Now()));
  ASSERT_EQ(a.Attachment->State(), AttachmentState::kDetached);
  EXPECT_RESULT_ERROR(s->AcquireAuthenticatedContext(id, boot), ErrAuthenticatedContextOwner);
  lease->Release();

  ASSERT_FALSE(s->EmergencyStop("local_runtime_stop"));
  ASSERT_EQ(s->State(), SupervisorState::kStopped);
  EXPECT_RESULT_ERROR(s->AcquireAuthenticatedContext(id, boot), ErrAuthenticatedContextOwner);
}

}  // namespace
}  // namespace attachsupervisor
