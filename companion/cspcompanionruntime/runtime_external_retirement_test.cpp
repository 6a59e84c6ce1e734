#include <gtest/gtest.h>

#include <future>
#include <mutex>

#include "base/testing/manual_clock.h"
#include "companion/attachsupervisor/attachsupervisor_testing.h"
#include "companion/attachsupervisor/companion_supervisor_testing.h"
#include "companion/cspcompanionruntime/host_runtime_testing.h"
#include "companion/cspcompanionruntime/runtime.h"
#include "companion/cspsupervisor/vault_persistence_testing.h"
#include "testkit/error_assert.h"

namespace cspcompanionruntime {
namespace {

using attachsupervisor::AttachmentState;
using Peer = attachsupervisor::CompanionSupervisorTestPeer;
using Fields = attachsupervisor::AttachmentContextTestPeer;

const base::WallTime kNow = base::WallTime::FromUnixMillis(1767225600000);

// A real runtime over a temporary vault whose lifecycle task never ticks on
// its own: each drain below is the step a tick runs after the supervisor's.
class ExternalRetirementTest : public cspsupervisor::testing_util::VaultTest {
 protected:
  void SetUp() override {
    VaultTest::SetUp();
    auto started = ASSERT_VALUE(testing::StartHostRuntime(
        testing::HostRuntimeKind::kReal,
        {.MaximumAttachments = 2, .CooperativePilot = true, .Revision = 3}, store,
        persistence.get(), clock, wall));
    close = started.close;
    runtime = std::dynamic_pointer_cast<Runtime>(started.runtime);
    ASSERT_NE(runtime, nullptr);
    sup = runtime->supervisor();
  }
  void TearDown() override {
    if (close) close();
    runtime.reset();
    VaultTest::TearDown();
  }
  void Retire(const std::shared_ptr<attachsupervisor::AttachmentContext>& a) {
    runtime->retireExternalAttachments({{a, a->BootGeneration}});
  }

  base::ManualContinuousClock clock{base::ContinuousTime::FromNanos(9'000'000'000)};
  base::ManualWallClock wall{kNow};
  std::function<void()> close;
  std::shared_ptr<Runtime> runtime;
  std::shared_ptr<attachsupervisor::CompanionSupervisor> sup;
};

TEST_F(ExternalRetirementTest, ADetachedAttachmentEndsOnTheFirstTickAfterItsChannelClosed) {
  auto served = Peer::Serve(*sup, 1);
  ASSERT_FALSE(served.Attachment->detach(kNow));
  Retire(served.Attachment);
  for (int tick = 0; tick < 3; ++tick) {
    runtime->drainClosedExternalAttachments();
    EXPECT_EQ(served.Attachment->State(), AttachmentState::kDetached);
  }
  ASSERT_FALSE(sup->CloseChannel(served.Attachment->ID, served.Channel->ID, kNow));
  runtime->drainClosedExternalAttachments();
  EXPECT_EQ(served.Attachment->State(), AttachmentState::kEnded);
  EXPECT_EQ(Fields::Fields(*served.Attachment).TerminalReason, "temporary_producer_closed");
}

TEST_F(ExternalRetirementTest, ASettledDeniedAttachmentStaysDenied) {
  auto a = Peer::File(*sup, 2, nullptr);
  ASSERT_FALSE(a->terminate(AttachmentState::kDenied, "local_deny"));
  Retire(a);
  runtime->drainClosedExternalAttachments();
  EXPECT_EQ(a->State(), AttachmentState::kDenied);
  EXPECT_EQ(Fields::Fields(*a).TerminalReason, "local_deny");
}

TEST_F(ExternalRetirementTest, ATickWithTheSupervisorLockHeldElsewhereReturnsAtOnce) {
  const cspsupervisor::EffectiveConsent consent = attachsupervisor::testing_util::CompleteConsent();
  auto a = Peer::File(*sup, 3, &consent);
  std::promise<void> held, release;
  auto holder = std::async(std::launch::async, [&] {
    std::unique_lock lock(Peer::Lock(*sup));
    held.set_value();
    release.get_future().wait();
  });
  held.get_future().wait();
  auto tick = std::async(std::launch::async, [&] {
    Retire(a);
    return a->State();
  });
  EXPECT_EQ(attachsupervisor::testing_util::Watchdog(tick, "a tick with the lock held"),
            AttachmentState::kAuthorizedAwaitingChannel);
  release.set_value();
  holder.get();
  runtime->drainClosedExternalAttachments();
  EXPECT_EQ(a->State(), AttachmentState::kEnded);
}

TEST_F(ExternalRetirementTest, EntriesWithoutAnAttachmentAreIgnored) {
  runtime->retireExternalAttachments({{nullptr, sup->BootGeneration()}});
  runtime->drainClosedExternalAttachments();
}

}  // namespace
}  // namespace cspcompanionruntime
