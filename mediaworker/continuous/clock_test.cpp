#include "mediaworker/continuous/clock.h"

#include <gtest/gtest.h>

#include "base/clock.h"
#include "mediaworker/continuous/testing/manual_clock.h"
#include "testkit/error_assert.h"

namespace continuous {
namespace {

using namespace std::chrono_literals;

TEST(ContinuousClockTest, SystemClockReadsBootTime) {
  auto clock = NewSystemClock();
  ASSERT_TRUE(clock.has_value());
  auto before = base::ReadBootTime();
  auto reading = (*clock)->Now();
  auto after = base::ReadBootTime();
  ASSERT_TRUE(before && reading && after);
  EXPECT_LE(before->Nanos(), *reading);
  EXPECT_LE(*reading, after->Nanos());
  auto raw = platformContinuousNow();
  ASSERT_TRUE(raw.has_value());
  EXPECT_GE(*raw, *reading);
}

TEST(ContinuousClockTest, ManualClockFailsAndStepsOnRequest) {
  ManualClock clock(10);
  EXPECT_EQ(ASSERT_VALUE(clock.Now()), 10);
  clock.Advance(5ns);
  EXPECT_EQ(ASSERT_VALUE(clock.Now()), 15);
  clock.Set(3);
  EXPECT_EQ(ASSERT_VALUE(clock.Now()), 3);
  clock.SetFailing(true);
  EXPECT_TRUE(testkit::ErrorOf(clock.Now()).SameAs(ErrManualClockFailed));
  EXPECT_EQ(clock.Peek(), 3);
}

}  // namespace
}  // namespace continuous
