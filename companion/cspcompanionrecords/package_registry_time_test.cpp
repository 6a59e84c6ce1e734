// Registry time on manual clocks: coarse time, binding, renewal, stop and the
// invitation's remaining time.
#include "companion/cspcompanionrecords/package_registry_time.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "base/testing/manual_clock.h"
#include "base/timer_testing.h"
#include "companion/cspcompanionrecords/product_failure.h"
#include "companion/csppresentation/package.h"
#include "mediaworker/continuous/testing/manual_clock.h"
#include "testkit/error_assert.h"

namespace cspcompanionrecords {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr std::int64_t kWall0 = 1750000000000;
base::WallTime T(std::int64_t ms) { return base::WallTime::FromUnixMillis(ms); }
const base::Error kRefreshFailed = base::Error::Fixed("refresh failed");
base::Bytes Endpoint(std::uint8_t fill, std::size_t n = 32) { return base::Bytes(n, fill); }

// A Registry client whose bounds the test sets and whose refreshes it counts
// and scripts.
class FakeClient {
 public:
  void SetBounds(base::WallTime lower, base::WallTime upper) {
    std::lock_guard lock(mu_);
    bounds_ = cspregistryv2::registryTimeBounds{lower, upper};
    err_ = base::Error();
  }
  void FailBounds() {
    std::lock_guard lock(mu_);
    err_ = base::Error::Fixed("bounds expired");
  }
  void SetRefreshFails(bool fails) { refreshFails_ = fails; }
  // Waits until `n` refreshes have run.
  void WaitRefreshes(int n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return refreshes_ >= n; });
  }
  int Refreshes() {
    std::lock_guard lock(mu_);
    return refreshes_;
  }
  registryTimeClient Client() {
    return {.bounds = [this]() -> base::Result<cspregistryv2::registryTimeBounds> {
              std::lock_guard lock(mu_);
              if (err_) return base::Fail(err_);
              return bounds_;
            },
            .refresh =
                [this](const base::Context&) {
                  std::lock_guard lock(mu_);
                  ++refreshes_;
                  cv_.notify_all();
                  return refreshFails_ ? kRefreshFailed : base::Error();
                }};
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  cspregistryv2::registryTimeBounds bounds_;
  base::Error err_ = base::Error::Fixed("no time yet");
  int refreshes_ = 0;
  std::atomic<bool> refreshFails_{false};
};

class RegistryTimeTest : public ::testing::Test {
 protected:
  registryTimeClocks Clocks() {
    return {.wall = &wall,
            .newContinuous = [this]() -> base::Result<std::shared_ptr<continuous::Clock>> {
              return coarse;
            },
            .timers = &timers};
  }
  // Waits until the renewal task has armed its timer for `after` from now.
  void ExpectTimerIn(base::Duration after) {
    ASSERT_TRUE(
        base::timer_testing::WaitForTimerDueAt(timers.Timers(), timers.Now() + after, seconds(30)));
  }

  base::ManualWallClock wall{T(kWall0)};
  std::shared_ptr<continuous::ManualClock> coarse = std::make_shared<continuous::ManualClock>(5000);
  base::ManualContinuousClock timers;
  FakeClient client;
};

TEST_F(RegistryTimeTest, CoarseTimeFollowsTheContinuousClockNotTheWallClock) {
  packageRegistryTime time(Clocks());
  EXPECT_EQ(time.now(), T(kWall0));
  wall.Advance(std::chrono::hours(5));  // a jump of the wall clock is not followed
  coarse->Advance(milliseconds(1500));
  EXPECT_EQ(time.now(), T(kWall0 + 1500));
  EXPECT_TRUE(time.requestNow().IsZero());
  EXPECT_FALSE(time.acquired());
  // Stepping back invalidates the coarse time for good.
  coarse->Set(0);
  EXPECT_TRUE(time.now().IsZero());
  coarse->Set(1'000'000'000'000);
  EXPECT_TRUE(time.now().IsZero());
  // A bound client answers again.
  client.SetBounds(T(kWall0), T(kWall0 + 10));
  ASSERT_FALSE(time.bind(base::Context::Background(), client.Client(), Endpoint(1)));
  EXPECT_EQ(time.now(), T(kWall0 + 10));
  EXPECT_TRUE(time.coarseNow().IsZero());  // the coarse time stays gone
  EXPECT_EQ(time.requestNow(), T(kWall0));
  time.stop();
}

TEST_F(RegistryTimeTest, CoarseNowAnswersWithTheUpperBoundOnceBound) {
  packageRegistryTime time(Clocks());
  EXPECT_EQ(time.coarseNow(), T(kWall0));
  client.SetBounds(T(kWall0 + 7), T(kWall0 + 10));
  ASSERT_FALSE(time.bind(base::Context::Background(), client.Client(), Endpoint(1)));
  EXPECT_EQ(time.coarseNow(), T(kWall0 + 10));
  time.stop();
}

TEST_F(RegistryTimeTest, AFailingContinuousClockGivesNoCoarseTime) {
  coarse->SetFailing(true);
  packageRegistryTime time(Clocks());
  EXPECT_TRUE(time.now().IsZero());
  coarse->SetFailing(false);
  EXPECT_TRUE(time.now().IsZero());
  packageRegistryTime none(
      {.wall = &wall,
       .newContinuous = []() -> base::Result<std::shared_ptr<continuous::Clock>> {
         return base::Fail(continuous::ErrSystemClockUnavailable);
       },
       .timers = &timers});
  EXPECT_TRUE(none.now().IsZero());
}

TEST_F(RegistryTimeTest, BindRefusals) {
  packageRegistryTime time(Clocks());
  // Not yet acquired by the client.
  EXPECT_ERROR(time.bind(base::Context::Background(), client.Client(), Endpoint(1)),
               ErrRegistryTimeUnavailable);
  client.SetBounds(T(kWall0), T(kWall0 + 10));
  EXPECT_ERROR(time.bind(base::Context::Background(), client.Client(), Endpoint(1, 31)),
               ErrRegistryTimeUnavailable);
  EXPECT_ERROR(time.bind(base::Context::Background(), {}, Endpoint(1)), ErrRegistryTimeUnavailable);
  auto ended = base::WithCancel(base::Context::Background());
  ended.cancel();
  EXPECT_ERROR(time.bind(ended.ctx, client.Client(), Endpoint(1)), ErrRegistryTimeUnavailable);
  ASSERT_FALSE(time.bind(base::Context::Background(), client.Client(), Endpoint(1)));
  EXPECT_ERROR(time.bind(base::Context::Background(), client.Client(), Endpoint(2)),
               ErrRegistryTimeEndpointChanged);
  // The same endpoint again replaces the client.
  EXPECT_FALSE(time.bind(base::Context::Background(), client.Client(), Endpoint(1)));
  time.stop();
}

TEST_F(RegistryTimeTest, AfterStopNothingIsHandedOut) {
  packageRegistryTime time(Clocks());
  client.SetBounds(T(kWall0), T(kWall0 + 10));
  ASSERT_FALSE(time.bind(base::Context::Background(), client.Client(), Endpoint(1)));
  time.stop();
  EXPECT_FALSE(time.acquired());
  EXPECT_TRUE(time.now().IsZero());
  EXPECT_TRUE(time.requestNow().IsZero());
  EXPECT_TRUE(time.coarseNow().IsZero());
  EXPECT_RESULT_ERROR(time.prepareNow(base::Context::Background()), ErrRegistryTimeOwnerClosed);
  EXPECT_ERROR(time.bind(base::Context::Background(), client.Client(), Endpoint(1)),
               ErrRegistryTimeOwnerClosed);
  EXPECT_RESULT_ERROR(time.presentationBounds(), csppresentation::ErrPresentation);
  time.stop();  // again: nothing
}

TEST_F(RegistryTimeTest, PrepareNowRefreshesOnceWhenTheBoundsRanOut) {
  packageRegistryTime time(Clocks());
  EXPECT_EQ(ASSERT_VALUE(time.prepareNow(base::Context::Background())), T(kWall0));  // coarse
  client.SetBounds(T(kWall0), T(kWall0 + 10));
  ASSERT_FALSE(time.bind(base::Context::Background(), client.Client(), Endpoint(1)));
  EXPECT_EQ(ASSERT_VALUE(time.prepareNow(base::Context::Background())), T(kWall0 + 10));
  EXPECT_EQ(client.Refreshes(), 0);
  client.FailBounds();
  client.SetRefreshFails(true);
  EXPECT_RESULT_ERROR(time.prepareNow(base::Context::Background()), kRefreshFailed);
  EXPECT_EQ(client.Refreshes(), 1);
  client.SetRefreshFails(false);
  EXPECT_RESULT_ERROR(time.prepareNow(base::Context::Background()), ErrRegistryTimeUnavailable);
  auto ended = base::WithCancel(base::Context::Background());
  ended.cancel();
  EXPECT_RESULT_ERROR(time.prepareNow(ended.ctx), ErrRegistryTimeUnavailable);
  time.stop();
}

TEST_F(RegistryTimeTest, PresentationBoundsReadsBothBounds) {
  packageRegistryTime time(Clocks());
  EXPECT_RESULT_ERROR(time.presentationBounds(), csppresentation::ErrPresentation);
  client.SetBounds(T(kWall0), T(kWall0 + 10));
  ASSERT_FALSE(time.bind(base::Context::Background(), client.Client(), Endpoint(1)));
  auto b = ASSERT_VALUE(time.presentationBounds());
  EXPECT_EQ(b.lower, T(kWall0));
  EXPECT_EQ(b.upper, T(kWall0 + 10));
  client.SetBounds(T(kWall0 + 11), T(kWall0 + 10));  // upper before lower
  EXPECT_RESULT_ERROR(time.presentationBounds(), csppresentation::ErrPresentation);
  EXPECT_TRUE(time.requestNow().IsZero());
  time.stop();
}

TEST_F(RegistryTimeTest, RenewalComesEverySixtySecondsWhileFailingAndThreeHundredAfterSuccess) {
  packageRegistryTime time(Clocks());
  client.SetBounds(T(kWall0), T(kWall0 + 10));
  client.SetRefreshFails(true);
  ASSERT_FALSE(time.bind(base::Context::Background(), client.Client(), Endpoint(1)));
  ASSERT_NO_FATAL_FAILURE(ExpectTimerIn(kRegistryTimeRenewal));
  timers.Advance(kRegistryTimeRenewal - seconds(1));
  EXPECT_EQ(client.Refreshes(), 0);
  timers.Advance(seconds(1));
  client.WaitRefreshes(1);
  for (int n = 2; n <= 3; ++n) {
    ASSERT_NO_FATAL_FAILURE(ExpectTimerIn(kRegistryTimeRetry));
    timers.Advance(kRegistryTimeRetry);
    client.WaitRefreshes(n);
  }
  client.SetRefreshFails(false);
  ASSERT_NO_FATAL_FAILURE(ExpectTimerIn(kRegistryTimeRetry));
  timers.Advance(kRegistryTimeRetry);
  client.WaitRefreshes(4);
  // After the success: 300 s, not 60.
  ASSERT_NO_FATAL_FAILURE(ExpectTimerIn(kRegistryTimeRenewal));
  timers.Advance(kRegistryTimeRetry);
  EXPECT_EQ(client.Refreshes(), 4);
  time.stop();  // waits for the task
  EXPECT_EQ(timers.Timers().PendingCount(), 0u);
}

TEST_F(RegistryTimeTest, TheRenewalEndsWithTheBindersContext) {
  packageRegistryTime time(Clocks());
  client.SetBounds(T(kWall0), T(kWall0 + 10));
  auto producer = base::WithCancel(base::Context::Background());
  ASSERT_FALSE(time.bind(producer.ctx, client.Client(), Endpoint(1)));
  ASSERT_NO_FATAL_FAILURE(ExpectTimerIn(kRegistryTimeRenewal));
  producer.cancel();
  time.stop();
  timers.Advance(kRegistryTimeRenewal);
  EXPECT_EQ(client.Refreshes(), 0);
}

TEST(InvitationRemaining, ExpiryAgainstRegistryTime) {
  EXPECT_EQ(ASSERT_VALUE(productInvitationRemaining(kWall0, T(kWall0 - 1), base::Error())),
            milliseconds(1));
  auto expired = productInvitationRemaining(kWall0, T(kWall0), base::Error());
  ASSERT_FALSE(expired);
  // The product failure value itself, so product paths recognise it.
  EXPECT_TRUE(base::Is(expired.error(), ErrProductInvitationExpired));
  EXPECT_EQ(expired.error().Message(), "portable Companion invitation expired before Join");
  EXPECT_RESULT_ERROR(productInvitationRemaining(kWall0, T(kWall0 + 1), base::Error()),
                      ErrProductInvitationExpired);
  struct Case {
    std::uint64_t expiry;
    base::WallTime at;
    base::Error err;
  } unavailable[] = {
      {kWall0, T(kWall0 - 5), base::Error::Fixed("clock")},
      {kWall0, base::WallTime(), base::Error()},
      {kWall0, T(-1), base::Error()},
      {std::uint64_t{1} << 63, T(kWall0), base::Error()},
  };
  for (const auto& c : unavailable)
    EXPECT_RESULT_ERROR(productInvitationRemaining(c.expiry, c.at, c.err),
                        ErrRegistryTimeUnavailable);
}

}  // namespace
}  // namespace cspcompanionrecords
