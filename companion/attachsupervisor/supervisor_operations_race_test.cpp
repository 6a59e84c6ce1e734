// Concurrency of the attachment operations: admissions racing for the limit,
// the local decision racing a revocation, and a session end whose terminal
// close waits on a lease holder that needs the supervisor's write side. Each
// call is bounded by a watchdog so that a deadlock fails instead of hanging.
// Run under ThreadSanitizer as well.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <thread>
#include <vector>

#include "companion/attachsupervisor/supervisor_operations_testing.h"
#include "testkit/error_assert.h"

namespace attachsupervisor {
namespace {

using Peer = CompanionSupervisorTestPeer;
using namespace testing_util;

std::shared_ptr<CompanionSupervisor> StartedSupervisor(const cspfeature::Gate& gate,
                                                       cspsupervisor::ConsentPersistence& consent,
                                                       cspsupervisor::JournalPersistence& journal,
                                                       int limit,
                                                       CooperativeAdmissionAuthority* authority) {
  auto s = CompanionSupervisor::New(&gate, StartupOrigin("local_cli"), true, &consent, &journal,
                                    limit, authority, nullptr, {});
  EXPECT_TRUE(s) << testkit::ErrorOf(s);
  if (!s) return nullptr;
  EXPECT_FALSE((*s)->Start());
  return *s;
}

class OperationsRaceTest : public ::testing::Test {
 protected:
  cspfeature::Gate gate{cspfeature::kMutationModeLocal};
  NullJournalPersistence journal;
  FakeCooperativeAuthority authority;  // confirms every admission
};

TEST_F(OperationsRaceTest, ConcurrentProposalsNeverOverAdmit) {
  constexpr int kThreads = 8;
  for (int limit : {1, 2}) {
    for (int round = 0; round < 20; ++round) {
      NullConsentPersistence consent;
      auto s = StartedSupervisor(gate, consent, journal, limit, &authority);
      ASSERT_TRUE(s);
      std::latch go(kThreads);
      std::vector<std::future<bool>> calls;
      for (int t = 0; t < kThreads; ++t) {
        calls.push_back(std::async(std::launch::async, [&] {
          go.arrive_and_wait();
          auto a = s->Propose(SampleProposal());
          if (!a) {
            EXPECT_ERROR(a.error(), ErrAttachmentLimitReached);
          }
          return a.has_value();
        }));
      }
      int admitted = 0;
      for (auto& c : calls) admitted += Watchdog(c, "a proposal") ? 1 : 0;
      EXPECT_EQ(admitted, limit) << "limit " << limit << ", round " << round;
      EXPECT_EQ(s->ActiveAttachmentOverviews().size(), static_cast<std::size_t>(limit));
    }
  }
}

// Authorize, Deny and Revoke of one attachment awaiting its local Y: at most
// one decision is made durable, at most one of the first two is applied, and
// what memory shows matches what the vault received.
TEST_F(OperationsRaceTest, AuthorizeDenyRevokeAgreeWithTheDurableRecord) {
  for (int round = 0; round < 50; ++round) {
    CountingConsentPersistence consent;
    auto s = StartedSupervisor(gate, consent, journal, 1, nullptr);
    ASSERT_TRUE(s);
    auto a = ProposeAwaiting(*s);
    ASSERT_TRUE(a);
    const auto id = a->ID;
    std::latch go(3);
    auto authorize = std::async(std::launch::async, [&] {
      go.arrive_and_wait();
      const base::WallTime maintenance[] = {Now()};
      auto r = s->Authorize(id, FullRequest(), maintenance);
      return r ? base::Error() : r.error();
    });
    auto deny = std::async(std::launch::async, [&] {
      go.arrive_and_wait();
      return s->Deny(id, "local_denied");
    });
    auto revoke = std::async(std::launch::async, [&] {
      go.arrive_and_wait();
      return s->Revoke(id, "join_enrollment_failed");
    });
    const base::Error authorized = Watchdog(authorize, "Authorize");
    const base::Error denied = Watchdog(deny, "Deny");
    const base::Error revoked = Watchdog(revoke, "Revoke");
    const AttachmentState state = a->State();

    EXPECT_LE(consent.consents + consent.denials, 1) << round;
    EXPECT_FALSE(!authorized && !denied) << round;
    if (!authorized) {
      EXPECT_EQ(consent.consents.load(), 1);
      EXPECT_TRUE(state == AttachmentState::kAuthorizedAwaitingChannel ||
                  state == AttachmentState::kRevoked)
          << round;
    } else if (consent.consents == 1) {
      EXPECT_ERROR(authorized, ErrConsentCommittedRecovery) << round;
    }
    if (!denied) {
      EXPECT_EQ(consent.denials.load(), 1);
      EXPECT_EQ(state, AttachmentState::kDenied) << round;
    } else if (consent.denials == 1) {
      EXPECT_ERROR(denied, ErrDenialCommittedRecovery) << round;
    }
    EXPECT_EQ(!revoked, state == AttachmentState::kRevoked) << round;
  }
}

// A coordinator holds a finalization lease on the channel and, before it
// releases it, needs an operation admission (the supervisor's write side).
// The session end meanwhile waits for that lease: it must wait with the
// supervisor lock released, or neither call returns.
TEST_F(OperationsRaceTest, SessionEndWaitsForALeaseHolderThatNeedsTheWriteLock) {
  NullConsentPersistence consent;
  auto s = StartedSupervisor(gate, consent, journal, 2, &authority);
  ASSERT_TRUE(s);
  auto a = AdmitAuthorized(*s);
  auto b = AdmitAuthorized(*s);
  auto channel = Connect(*s, a, 1);
  Connect(*s, b, 2);
  const ChannelSlotID slot(Filled<32>(1));
  auto key = ASSERT_VALUE(s->InstallApplicationHandle(a.Attachment->ID, channel->ID, nullptr));
  auto lease = ASSERT_VALUE(
      s->AcquireDirectCompanionFinalization(a.Attachment->ID, s->BootGeneration(), slot, 1, Now()));

  auto end = std::async(std::launch::async,
                        [&] { return s->EndChannelSession(a.Attachment->ID, channel->ID, Now()); });
  ASSERT_TRUE(EventuallyTrue([&] { return Peer::TerminalWaiters(*s, key) == 1; }));
  // Marked: no further lease while the close waits.
  EXPECT_RESULT_ERROR(
      s->AcquireDirectCompanionFinalization(a.Attachment->ID, s->BootGeneration(), slot, 1, Now()),
      ErrHandleUnavailable);

  auto coordinator = std::async(std::launch::async, [&] {
    auto admission = s->AcquireOperationAdmission(
        {b.Attachment->ID, s->BootGeneration(), EndpointDependency::kCommon, true});
    const bool granted = admission.has_value();
    if (granted) (*admission)->Release();
    lease->Release();
    return granted;
  });
  EXPECT_TRUE(Watchdog(coordinator, "the coordinator's admission"));
  const base::Error ended = Watchdog(end, "EndChannelSession");
  EXPECT_FALSE(ended) << ended;
  EXPECT_EQ(a.Attachment->State(), AttachmentState::kEnded);
  EXPECT_EQ(b.Attachment->State(), AttachmentState::kConnected);
  EXPECT_EQ(s->State(), SupervisorState::kServing);
}

// A reconnecting channel binds while the session of the attachment's last
// channel ends. Either the bind comes first and the attachment stays
// connected with it, or the session ends first and the bind is refused:
// never a bound channel on an ended attachment.
TEST_F(OperationsRaceTest, SessionEndNeverEndsAChannelBoundMeanwhile) {
  for (int round = 0; round < 300; ++round) {
    NullConsentPersistence consent;
    auto s = StartedSupervisor(gate, consent, journal, 1, &authority);
    ASSERT_TRUE(s);
    auto a = AdmitAuthorized(*s);
    const AttachmentID id = a.Attachment->ID;
    auto first = Connect(*s, a, 1);
    auto second = NewChannel(a, 2);
    ASSERT_FALSE(s->ReserveChannel(id, second, ChannelSlotID(Filled<32>(2)), 1));
    ASSERT_FALSE(s->AdvanceChannel(id, second->ID, ChannelState::kHandshaking));

    std::latch go(2);
    auto end = std::async(std::launch::async, [&] {
      go.arrive_and_wait();
      return s->EndChannelSession(id, first->ID, Now());
    });
    auto bind = std::async(std::launch::async, [&] {
      go.arrive_and_wait();
      return s->BindChannel(id, second->ID);
    });
    const base::Error ended = Watchdog(end, "EndChannelSession");
    const base::Error bound = Watchdog(bind, "BindChannel");
    ASSERT_FALSE(ended) << ended;
    if (!bound) {
      ASSERT_EQ(a.Attachment->State(), AttachmentState::kConnected) << "round " << round;
      EXPECT_EQ(s->ChannelLifecycleSnapshot(id).AttachmentUsable, 1);
      EXPECT_EQ(s->State(), SupervisorState::kServing);
    } else {
      // Refused by the supervisor's candidate check, or by the attachment
      // after the channel was advanced (which then closes it again).
      EXPECT_TRUE(testkit::IsError(bound, ErrChannelSubstitution) ||
                  testkit::IsError(bound, ErrNotAuthorizedForChannel))
          << bound;
      ASSERT_EQ(a.Attachment->State(), AttachmentState::kEnded) << "round " << round;
      EXPECT_EQ(s->ChannelLifecycleSnapshot(id).AttachmentUsable, 0);
    }
  }
}

// A reconnecting channel binds while the attachment detaches. Either the
// detach comes first and the bind finds its pending channel closed and
// reconnects nothing, or the bind comes first and the detach closes it with
// the rest: a connected attachment always holds a usable channel, a detached
// one none.
TEST_F(OperationsRaceTest, DetachNeverLeavesAConnectedAttachmentWithoutItsChannel) {
  for (int round = 0; round < 300; ++round) {
    NullConsentPersistence consent;
    auto s = StartedSupervisor(gate, consent, journal, 1, &authority);
    ASSERT_TRUE(s);
    auto a = AdmitAuthorized(*s);
    const AttachmentID id = a.Attachment->ID;
    Connect(*s, a, 1);
    auto second = NewChannel(a, 2);
    ASSERT_FALSE(s->ReserveChannel(id, second, ChannelSlotID(Filled<32>(2)), 1));
    ASSERT_FALSE(s->AdvanceChannel(id, second->ID, ChannelState::kHandshaking));

    std::latch go(2);
    auto detach = std::async(std::launch::async, [&] {
      go.arrive_and_wait();
      return s->Detach(id, Now());
    });
    auto bind = std::async(std::launch::async, [&] {
      go.arrive_and_wait();
      return s->BindChannel(id, second->ID);
    });
    const base::Error detached = Watchdog(detach, "Detach");
    const base::Error bound = Watchdog(bind, "BindChannel");
    const AttachmentState state = a.Attachment->State();
    const int usable = s->ChannelLifecycleSnapshot(id).AttachmentUsable;
    if (state == AttachmentState::kConnected) {
      ASSERT_EQ(usable, 1) << "round " << round << ", detach: " << detached << ", bind: " << bound;
      EXPECT_EQ(second->State(), ChannelState::kBound);
    } else {
      ASSERT_EQ(state, AttachmentState::kDetached) << "round " << round;
      ASSERT_FALSE(detached) << detached;
      EXPECT_EQ(usable, 0) << "round " << round;
      EXPECT_EQ(second->State(), ChannelState::kClosed) << "round " << round;
    }
  }
}

// A channel is reserved while the attachment is revoked. Either the
// reservation comes first and the revocation closes it, or it is refused:
// no channel stays filed for the revoked attachment, and the supervisor
// returns to waiting.
TEST_F(OperationsRaceTest, RevokeLeavesNoChannelReservedMeanwhile) {
  for (int round = 0; round < 300; ++round) {
    NullConsentPersistence consent;
    auto s = StartedSupervisor(gate, consent, journal, 1, &authority);
    ASSERT_TRUE(s);
    auto a = AdmitAuthorized(*s);
    const AttachmentID id = a.Attachment->ID;
    Connect(*s, a, 1);
    auto second = NewChannel(a, 2);

    std::latch go(2);
    auto revoke = std::async(std::launch::async, [&] {
      go.arrive_and_wait();
      return s->Revoke(id, "curl_composition_failed");
    });
    auto reserve = std::async(std::launch::async, [&] {
      go.arrive_and_wait();
      return s->ReserveChannel(id, second, ChannelSlotID(Filled<32>(2)), 1);
    });
    const base::Error revoked = Watchdog(revoke, "Revoke");
    (void)Watchdog(reserve, "ReserveChannel");
    ASSERT_FALSE(revoked) << revoked;
    ASSERT_EQ(a.Attachment->State(), AttachmentState::kRevoked);
    ASSERT_EQ(s->ChannelLifecycleSnapshot(id).AttachmentLive, 0) << "round " << round;
    EXPECT_EQ(s->State(), SupervisorState::kWaiting) << "round " << round;
  }
}

}  // namespace
}  // namespace attachsupervisor
