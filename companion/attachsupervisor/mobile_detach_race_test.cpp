// Concurrency of the Mobile detach transaction on real threads and the real
// clock, each wait bounded by a watchdog so that a lost wake-up or a deadlock
// fails instead of hanging. Run under ThreadSanitizer as well.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "companion/attachsupervisor/mobile_detach_testing.h"
#include "testkit/error_assert.h"

namespace attachsupervisor {
namespace {

using SPeer = CompanionSupervisorTestPeer;
using namespace testing_util;

class MobileDetachRaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sup = MobileDetachTestPeer::Started(base::SystemContinuousClock(), &gate, &consent, &journal,
                                        &loader, {&blocker});
    ASSERT_NE(sup, nullptr);
  }

  cspfeature::Gate gate{cspfeature::kMutationModeLocal};
  NullConsentPersistence consent;
  NullJournalPersistence journal;
  FakeStartupLoader loader;
  FakeDurableBlocker blocker;
  std::shared_ptr<CompanionSupervisor> sup;
};

// The last blocking admission is released on another thread at any moment
// around the waiter's look at the admission signal: the wait always ends
// with success, long before its 30 s drain deadline.
TEST_F(MobileDetachRaceTest, AdmissionReleaseAgainstTheDrainWait) {
  auto a = SPeer::Serve(*sup, 1);
  for (int round = 0; round < 1000; ++round) {
    auto admission = ASSERT_VALUE(sup->AcquireOperationAdmission(
        {a.Attachment->ID, sup->BootGeneration(), EndpointDependency::kMobileOnly, true}));
    auto handle = ASSERT_VALUE(sup->PrepareLocalMobileDetach());
    auto token = ASSERT_VALUE(sup->ConfirmLocalMobileDetach(handle));
    auto waiter = std::async(std::launch::async, [&] {
      const base::Context ctx = base::Context::Background();
      return sup->WaitLocalMobileDetachDrain(&ctx, token);
    });
    auto releaser = std::async(std::launch::async, [&] {
      if (round % 2 == 0) std::this_thread::yield();
      admission->Release();
    });
    Watchdog(releaser, "the release");
    const base::Error drained = Watchdog(waiter, "the drain wait", std::chrono::seconds(25));
    ASSERT_FALSE(drained) << "round " << round << ": " << drained;
    ASSERT_TRUE(sup->RollbackLocalMobileDetach(token));
  }
}

// The detach coordinator holds a finalization lease and, before releasing
// it, calls detach operations (each takes the supervisor's write lock) while
// the tick ends the lease's attachment, whose terminal close waits for the
// lease. Both sides complete.
TEST_F(MobileDetachRaceTest, CoordinatorHoldingAFinalizationLeaseWhileTheChannelEnds) {
  auto a = SPeer::Serve(*sup, 1);
  auto handles = SPeer::Handles(*sup);
  auto key = ASSERT_VALUE(handles->Install(a.Attachment->ID, a.Channel->ID, nullptr));
  auto handle = ASSERT_VALUE(sup->PrepareLocalMobileDetach());
  auto token = ASSERT_VALUE(sup->ConfirmLocalMobileDetach(handle));
  auto lease = ASSERT_VALUE(SPeer::AcquireFinalization(*sup, a, Now()));
  SPeer::Channels(*sup)->Close(a.Channel->ID);
  ASSERT_FALSE(a.Attachment->detach(Now()));

  auto tick = std::async(std::launch::async, [&] { sup->Tick(At(1750000100000 + 120000)); });
  ASSERT_TRUE(EventuallyTrue([&] { return SPeer::TerminalWaiters(*sup, key) == 1; }));

  auto coordinator = std::async(std::launch::async, [&] {
    const MobileDetachFinalizationTarget target{a.Attachment->ID, sup->BootGeneration(), a.Slot, 1};
    const base::Error validated =
        sup->ValidateLocalMobileDetachTargets(token, {target}, {a.Attachment->ID});
    const bool rolledBack = sup->RollbackLocalMobileDetach(token);
    lease->Release();
    return static_cast<bool>(validated) && rolledBack;
  });
  EXPECT_TRUE(Watchdog(coordinator, "the coordinator"));
  Watchdog(tick, "the tick");
  EXPECT_EQ(a.Attachment->State(), AttachmentState::kExpired);
  EXPECT_EQ(sup->MobileGateSnapshot().State, MobileGateState::kOpen);
}

}  // namespace
}  // namespace attachsupervisor
