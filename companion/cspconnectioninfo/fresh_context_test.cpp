#include "companion/cspconnectioninfo/fresh_context.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/testing/manual_clock.h"
#include "testkit/error_assert.h"

namespace cspconnectioninfo {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

constexpr std::int64_t kArrivalMS = 1767225601000;
constexpr std::uint64_t kLifetimeMS = 300000;
const base::Duration kArrival = hours(7);
const base::Duration kDeadline = kArrival + milliseconds(kLifetimeMS);

class FreshContextTest : public testing::Test {
 protected:
  base::Bytes id = base::Bytes(32, 0x11);
  std::shared_ptr<FreshContext> fresh = FreshContext::Create(
      id, std::uint64_t(kArrivalMS), std::uint64_t(kArrivalMS) + kLifetimeMS, kArrival, kDeadline);
};

TEST_F(FreshContextTest, WallClockMayFallBackTwoMinutes) {
  const std::int64_t g = kArrivalMS + 100000;
  ASSERT_FALSE(fresh->requireCurrent(id, g, kArrival + milliseconds(1)));
  EXPECT_FALSE(fresh->requireCurrent(id, g - 120000, kArrival + milliseconds(2)));
  EXPECT_EQ(fresh->readings().greatestSeenWallMS, std::uint64_t(g));  // unchanged
  EXPECT_ERROR(fresh->requireCurrent(id, g - 120001, kArrival + milliseconds(3)),
               ErrFreshnessRejected);
  // The failure changed nothing.
  EXPECT_EQ(fresh->readings().greatestSeenContinuous, kArrival + milliseconds(2));
}

TEST_F(FreshContextTest, ContinuousClockNeverFallsBackAndEndsAtTheDeadline) {
  ASSERT_FALSE(fresh->requireCurrent(id, kArrivalMS, kArrival + milliseconds(10)));
  EXPECT_ERROR(
      fresh->requireCurrent(id, kArrivalMS + 1, kArrival + milliseconds(10) - nanoseconds(1)),
      ErrFreshnessRejected);
  EXPECT_FALSE(fresh->requireCurrent(id, kArrivalMS, kDeadline));
  EXPECT_ERROR(fresh->requireCurrent(id, kArrivalMS, kDeadline + nanoseconds(1)),
               ErrFreshnessRejected);
}

TEST_F(FreshContextTest, WallExpiryIsInclusive) {
  EXPECT_FALSE(fresh->requireCurrent(id, kArrivalMS + kLifetimeMS, kArrival));
  EXPECT_ERROR(fresh->requireCurrent(id, kArrivalMS + kLifetimeMS + 1, kArrival),
               ErrFreshnessRejected);
}

TEST_F(FreshContextTest, IdentifiersAndReadings) {
  EXPECT_ERROR(fresh->requireCurrent(base::Bytes(32, 0x12), kArrivalMS, kArrival),
               ErrFreshnessRejected);
  EXPECT_ERROR(fresh->requireCurrent(base::Bytes(31, 0x11), kArrivalMS, kArrival),
               ErrFreshnessUnavailable);
  EXPECT_ERROR(fresh->requireCurrent(id, -1, kArrival), ErrFreshnessUnavailable);
  EXPECT_ERROR(fresh->requireCurrent(id, kArrivalMS, nanoseconds(-1)), ErrFreshnessUnavailable);
}

TEST_F(FreshContextTest, SampledClocks) {
  base::ManualWallClock wall(base::WallTime::FromUnixMillis(kArrivalMS));
  base::ManualContinuousClock continuous(base::ContinuousTime::FromNanos(kArrival.count()));
  const FreshContext::WallSampler sample = [&] { return wall.Now(); };
  EXPECT_FALSE(fresh->requireCurrentSample(id, sample, &continuous));

  // Setting the wall clock back an hour does not extend the document: the
  // continuous clock still ends it after its remaining lifetime.
  wall.Advance(milliseconds(60000));
  continuous.Advance(milliseconds(60000));
  ASSERT_FALSE(fresh->requireCurrentSample(id, sample, &continuous));
  wall.Advance(-hours(1));
  EXPECT_ERROR(fresh->requireCurrentSample(id, sample, &continuous), ErrFreshnessRejected);
  wall.Advance(hours(1));
  continuous.Advance(milliseconds(kLifetimeMS - 60000));
  EXPECT_FALSE(fresh->requireCurrentSample(id, sample, &continuous));
  continuous.Advance(nanoseconds(1));
  EXPECT_ERROR(fresh->requireCurrentSample(id, sample, &continuous), ErrFreshnessRejected);

  // Missing inputs and a wall clock that cannot answer.
  base::ManualWallClock broken{base::WallTime()};
  EXPECT_ERROR(fresh->requireCurrentSample(
                   id, [&] { return broken.Now(); }, &continuous),
               ErrFreshnessUnavailable);
  EXPECT_ERROR(fresh->requireCurrentSample(id, nullptr, &continuous), ErrFreshnessUnavailable);
  EXPECT_ERROR(fresh->requireCurrentSample(id, sample, nullptr), ErrFreshnessUnavailable);
  EXPECT_ERROR(fresh->requireCurrentSample(base::Bytes(31, 0x11), sample, &continuous),
               ErrFreshnessUnavailable);
}

// Concurrent confirmations through one shared clock pair: each records its
// readings in order, so the remembered continuous reading is the last one
// taken and no confirmation sees it go backwards.
TEST_F(FreshContextTest, ConcurrentSamplesStayInOrder) {
  base::ManualWallClock wall(base::WallTime::FromUnixMillis(kArrivalMS));
  base::ManualContinuousClock continuous(base::ContinuousTime::FromNanos(kArrival.count()));
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        continuous.Advance(nanoseconds(1000));
        if (fresh->requireCurrentSample(id, [&] { return wall.Now(); }, &continuous)) ++failures;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(fresh->readings().greatestSeenContinuous, base::Duration(continuous.Now().Nanos()));
}

TEST_F(FreshContextTest, AReadingSamplerIsReadUnderTheLockAndItsReadingReturned) {
  const base::Error broken = base::Error::Fixed("clock broken");
  const FreshReading atArrival{base::WallTime::FromUnixMillis(kArrivalMS), kArrival};
  auto confirmed =
      fresh->requireCurrentReading(id, [&] { return base::Result<FreshReading>(atArrival); });
  ASSERT_TRUE(confirmed) << confirmed.error();
  EXPECT_EQ(confirmed->wall, atArrival.wall);
  EXPECT_EQ(confirmed->continuous, kArrival);

  const struct {
    const char* name;
    FreshContext::ReadingSampler sample;
    base::Error want;
  } cases[] = {
      {"the sampler's own error", [&] { return base::Result<FreshReading>(base::Fail(broken)); },
       broken},
      {"no wall time",
       [] { return base::Result<FreshReading>(FreshReading{base::WallTime(), kArrival}); },
       ErrFreshnessUnavailable},
      {"a negative reading",
       [] {
         return base::Result<FreshReading>(
             FreshReading{base::WallTime::FromUnixMillis(kArrivalMS), nanoseconds(-1)});
       },
       ErrFreshnessUnavailable},
      {"no sampler", nullptr, ErrFreshnessUnavailable},
      {"a reading behind the last confirmed",
       [] {
         return base::Result<FreshReading>(
             FreshReading{base::WallTime::FromUnixMillis(kArrivalMS), kArrival - nanoseconds(1)});
       },
       ErrFreshnessRejected},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_RESULT_ERROR(fresh->requireCurrentReading(id, c.sample), c.want);
  }
  EXPECT_EQ(fresh->readings().greatestSeenContinuous, kArrival);  // no failure moved it
}

// Concurrent confirmations through one sampler of both clocks stay in the
// order of their readings.
TEST_F(FreshContextTest, ConcurrentReadingsStayInOrder) {
  base::ManualContinuousClock continuous(base::ContinuousTime::FromNanos(kArrival.count()));
  const FreshContext::ReadingSampler sample = [&]() -> base::Result<FreshReading> {
    continuous.Advance(nanoseconds(1000));
    return FreshReading{base::WallTime::FromUnixMillis(kArrivalMS),
                        base::Duration(continuous.Now().Nanos())};
  };
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i)
        if (!fresh->requireCurrentReading(id, sample)) ++failures;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(fresh->readings().greatestSeenContinuous, base::Duration(continuous.Now().Nanos()));
}

}  // namespace
}  // namespace cspconnectioninfo
