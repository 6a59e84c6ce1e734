#include "companion/cspcontinuous/projection.h"

#include <gtest/gtest.h>

#include <limits>

#include "base/clock.h"
#include "base/context.h"
#include "mediaworker/continuous/owned_time.h"
#include "mediaworker/continuous/testing/manual_clock.h"
#include "testkit/error_assert.h"

namespace cspcontinuous {
namespace {

using namespace std::chrono_literals;
using continuous::ManualClock;

constexpr std::int64_t kSecond = 1'000'000'000;
constexpr std::int64_t kMaxMs = std::numeric_limits<std::int64_t>::max();

base::WallTime Millis(std::int64_t ms) { return base::WallTime::FromUnixMillis(ms); }

class ProjectionTest : public ::testing::Test {
 protected:
  ProjectionTest() {
    projection_ = ASSERT_VALUE(newProjection(clock_, [this] {
      ++sourceCalls_;
      return wall_.Now();
    }));
  }

  const base::WallTime kEpoch = Millis(1'700'000'000'000);
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>(7 * kSecond);
  base::ManualWallClock wall_{kEpoch};
  int sourceCalls_ = 0;
  std::shared_ptr<Projection> projection_;
};

TEST_F(ProjectionTest, FollowsTheContinuousClockNotTheWallClock) {
  EXPECT_EQ(projection_->Epoch(), kEpoch);
  EXPECT_EQ(projection_->Anchor(), 7 * kSecond);
  wall_.Set(Millis(5));  // the computer's clock is set back: no effect
  clock_->Advance(5s);
  EXPECT_EQ(projection_->Now(), ASSERT_VALUE(kEpoch.Add(5s)));
  clock_->Advance(1500us);
  EXPECT_EQ(projection_->Now(), ASSERT_VALUE(kEpoch.Add(5001ms)));
  EXPECT_EQ(projection_->Source()(), projection_->Now());
  EXPECT_EQ(sourceCalls_, 1);
}

TEST_F(ProjectionTest, LimitUntil) {
  for (base::WallTime w : {kEpoch, ASSERT_VALUE(kEpoch.Add(-1s))}) {
    auto limit = projection_->LimitUntil(w);
    ASSERT_FALSE(limit.has_value());
    EXPECT_TRUE(limit.error().SameAs(ErrLifetimeExpired));
  }
  EXPECT_TRUE(
      testkit::ErrorOf(projection_->LimitUntil(base::WallTime())).SameAs(ErrClockUnavailable));

  clock_->Advance(10s);
  auto limit = projection_->LimitUntil(ASSERT_VALUE(kEpoch.Add(30s)));
  ASSERT_TRUE(limit.has_value());
  EXPECT_EQ((*limit)->Remaining(), 20s);
  clock_->Advance(20s - 1ns);
  EXPECT_EQ((*limit)->Remaining(), 1ns);
  clock_->Advance(1ns);  // the projected time reaches w exactly now
  EXPECT_EQ(projection_->Now(), ASSERT_VALUE(kEpoch.Add(30s)));
  EXPECT_TRUE(testkit::ErrorOf((*limit)->RemainingChecked()).SameAs(ErrLifetimeExpired));

  clock_->Advance(10s);  // projected: epoch + 40 s
  EXPECT_TRUE(testkit::ErrorOf(projection_->LimitUntil(ASSERT_VALUE(kEpoch.Add(30s))))
                  .SameAs(ErrLifetimeExpired));

  auto far = projection_->LimitUntil(Millis(kMaxMs));
  ASSERT_TRUE(far.has_value());
  EXPECT_EQ((*far)->Remaining(), base::kMaxDuration - 40s);  // 2^63 - 1 ns from the anchor
}

TEST_F(ProjectionTest, ClockFailureReachesProjectionAndItsLimits) {
  auto limit = projection_->LimitUntil(ASSERT_VALUE(kEpoch.Add(1h)));
  ASSERT_TRUE(limit.has_value());
  clock_->Advance(1s);
  EXPECT_EQ((*limit)->Remaining(), 1h - 1s);
  clock_->Set(clock_->Peek() - 1);  // seen first by the limit
  EXPECT_TRUE(testkit::ErrorOf((*limit)->RemainingChecked()).SameAs(ErrClockUnavailable));
  clock_->Advance(1s);
  EXPECT_TRUE(projection_->Now().IsZero());
  EXPECT_TRUE(testkit::ErrorOf(projection_->LimitUntil(ASSERT_VALUE(kEpoch.Add(2h))))
                  .SameAs(ErrClockUnavailable));
}

TEST_F(ProjectionTest, FailureSeenByTheProjectionInvalidatesItsLimits) {
  auto limit = projection_->LimitUntil(ASSERT_VALUE(kEpoch.Add(1h)));
  ASSERT_TRUE(limit.has_value());
  clock_->SetFailing(true);
  EXPECT_TRUE(projection_->Now().IsZero());
  clock_->SetFailing(false);
  EXPECT_TRUE(projection_->Now().IsZero());
  EXPECT_TRUE(testkit::ErrorOf((*limit)->RemainingChecked()).SameAs(ErrClockUnavailable));
}

TEST(NewProjectionTest, Refusals) {
  auto clock = std::make_shared<ManualClock>(kSecond);
  auto source = [] { return Millis(1000); };
  EXPECT_TRUE(testkit::ErrorOf(newProjection(nullptr, source)).SameAs(ErrClockUnavailable));
  EXPECT_TRUE(testkit::ErrorOf(newProjection(clock, nullptr)).SameAs(ErrClockUnavailable));
  EXPECT_TRUE(testkit::ErrorOf(newProjection(clock, [] {
                return base::WallTime();
              })).SameAs(ErrClockUnavailable));
  // The clock failing before or after the wall time is read.
  clock->SetFailing(true);
  EXPECT_TRUE(testkit::ErrorOf(newProjection(clock, source)).SameAs(ErrClockUnavailable));
  clock->SetFailing(false);
  EXPECT_TRUE(testkit::ErrorOf(newProjection(clock, [&] {
                clock->SetFailing(true);
                return Millis(1000);
              })).SameAs(ErrClockUnavailable));
  clock->SetFailing(false);
  EXPECT_TRUE(testkit::ErrorOf(newProjection(clock, [&] {
                clock->Set(clock->Peek() - 1);
                return Millis(1000);
              })).SameAs(ErrClockUnavailable));
  clock->Set(-5);
  EXPECT_TRUE(testkit::ErrorOf(newProjection(clock, source)).SameAs(ErrClockUnavailable));
}

TEST(NewProjectionTest, SystemClockServesAsAnOwnedTimeSource) {
  auto projection = NewProjection([] { return base::SystemWallClock().Now(); });
  ASSERT_TRUE(projection.has_value());
  base::WallTime now = (*projection)->Now();
  ASSERT_FALSE(now.IsZero());
  EXPECT_LE(ASSERT_VALUE(now.Since((*projection)->Epoch())), 60s);

  auto owner = base::WithCancel(base::Context::Background());
  auto clock = continuous::NewSystemClock();
  ASSERT_TRUE(clock.has_value());
  auto anchor = continuous::CaptureOwnedTime(owner.ctx, *clock, (*projection)->Source(), 10s);
  ASSERT_TRUE(anchor.has_value());
  EXPECT_GE(anchor->RegistryUnixNS, ASSERT_VALUE((*projection)->Epoch().UnixNanos()));
  owner.cancel();
}

}  // namespace
}  // namespace cspcontinuous
