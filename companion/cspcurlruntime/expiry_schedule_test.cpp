#include "companion/cspcurlruntime/expiry_schedule.h"

#include <gtest/gtest.h>

#include <future>

#include "base/testing/manual_clock.h"
#include "companion/cspcurlruntime/manager_testing.h"

namespace cspcurlruntime {
namespace {

using namespace std::chrono_literals;
using testing_util::ManagerTest;

class ExpiryScheduleTest : public ManagerTest {
 protected:
  base::ManualContinuousClock clock;
  base::WorkerPool workers{1, 2};
};

TEST_F(ExpiryScheduleTest, ThePassRunsOnAWorkerAtTheWallClocksTime) {
  EXPECT_RESULT_ERROR(ExpirySchedule::Start(nullptr, 1s, clock.Timers(), workers, wall),
                      ErrExpirySchedule);
  EXPECT_RESULT_ERROR(ExpirySchedule::Start(manager, 0s, clock.Timers(), workers, wall),
                      ErrExpirySchedule);

  const AttachmentID id = testing_util::IDOf(IssueAt(kStartMS));
  auto a = SupervisorAttachment(id);
  ASSERT_TRUE(a);
  std::promise<ExpiredAttachments> first;
  std::atomic<int> passes{0};
  auto schedule = ASSERT_VALUE(ExpirySchedule::Start(manager, 1s, clock.Timers(), workers, wall,
                                                     [&](const ExpiredAttachments& pass) {
                                                       if (passes.fetch_add(1) == 0)
                                                         first.set_value(pass);
                                                     }));

  wall.Set(base::WallTime::FromUnixMillis(static_cast<std::int64_t>(kStartMS + 300000)));
  clock.Advance(1s);
  auto result = first.get_future();
  const ExpiredAttachments pass =
      attachsupervisor::testing_util::Watchdog(result, "the expiry pass");
  EXPECT_FALSE(pass.Err) << pass.Err;
  ASSERT_EQ(pass.Expired.size(), 1u);
  EXPECT_EQ(pass.Expired[0], id);
  EXPECT_EQ(RecordState(id), cspcurl::kExpired);
  EXPECT_EQ(a->State(), attachsupervisor::AttachmentState::kRevoked);

  // The next pass is armed before the observer hears of this one; Stop
  // disarms it.
  EXPECT_EQ(clock.Timers().PendingCount(), 1u);
  schedule->Stop();
  EXPECT_EQ(clock.Timers().PendingCount(), 0u);
}

}  // namespace
}  // namespace cspcurlruntime
