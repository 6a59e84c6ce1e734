#include "base/wall_time.h"

#include <gtest/gtest.h>

#include <limits>

#include "testkit/error_assert.h"

namespace base {
namespace {

using namespace std::chrono_literals;

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

TEST(WallTimeTest, ZeroIsNotTheEpoch) {
  WallTime zero;
  WallTime epoch = WallTime::FromUnixMillis(0);
  EXPECT_TRUE(zero.IsZero());
  EXPECT_FALSE(epoch.IsZero());
  EXPECT_NE(zero, epoch);
  EXPECT_EQ(zero, WallTime());
  EXPECT_TRUE(Is(testkit::ErrorOf(zero.UnixMillis()), ErrZeroWallTime));
  EXPECT_TRUE(Is(testkit::ErrorOf(zero.UnixNanos()), ErrZeroWallTime));
  EXPECT_TRUE(Is(testkit::ErrorOf(zero.Add(1ms)), ErrZeroWallTime));
  EXPECT_TRUE(Is(testkit::ErrorOf(epoch.Since(zero)), ErrZeroWallTime));
  EXPECT_EQ(ASSERT_VALUE(epoch.UnixMillis()), 0);
}

TEST(WallTimeTest, OrderingWithZeroIsFalseBothWays) {
  WallTime zero;
  WallTime t = WallTime::FromUnixMillis(5);
  EXPECT_FALSE(zero < t);
  EXPECT_FALSE(zero > t);
  EXPECT_FALSE(t <= zero);
  EXPECT_FALSE(t >= zero);
  EXPECT_TRUE(WallTime::FromUnixMillis(-1) < WallTime::FromUnixMillis(0));
}

TEST(WallTimeTest, CheckedArithmetic) {
  struct Case {
    std::int64_t ms;
    std::int64_t add;
    bool ok;
  };
  const Case cases[] = {
      {1000, 500, true},    {kMax - 1, 1, true}, {kMax, 1, false},
      {kMin + 1, -1, true}, {kMin, -1, false},   {-5, 3, true},
  };
  for (const Case& c : cases) {
    auto got = WallTime::FromUnixMillis(c.ms).Add(std::chrono::milliseconds(c.add));
    ASSERT_EQ(got.has_value(), c.ok) << c.ms << " + " << c.add;
    if (c.ok) {
      EXPECT_EQ(ASSERT_VALUE(got->UnixMillis()), c.ms + c.add);
    } else {
      EXPECT_TRUE(Is(testkit::ErrorOf(got), ErrWallTimeRange));
    }
  }
  EXPECT_EQ(ASSERT_VALUE(WallTime::FromUnixMillis(10).Since(WallTime::FromUnixMillis(3))), 7ms);
  EXPECT_TRUE(
      Is(testkit::ErrorOf(WallTime::FromUnixMillis(kMax).Since(WallTime::FromUnixMillis(-1))),
         ErrWallTimeRange));
}

TEST(WallTimeTest, NanosecondForms) {
  EXPECT_EQ(ASSERT_VALUE(WallTime::FromUnixMillis(1'001'500).UnixNanos()), 1'001'500'000'000);
  EXPECT_EQ(ASSERT_VALUE(WallTime::FromUnixMillis(kMax / 1'000'000).UnixNanos()),
            kMax / 1'000'000 * 1'000'000);
  EXPECT_TRUE(Is(testkit::ErrorOf(WallTime::FromUnixMillis(kMax / 1'000'000 + 1).UnixNanos()),
                 ErrWallTimeRange));
  EXPECT_EQ(WallTime::FromUnixNanosFloor(1'999'999), WallTime::FromUnixMillis(1));
  EXPECT_EQ(WallTime::FromUnixNanosFloor(-1), WallTime::FromUnixMillis(-1));
  EXPECT_EQ(WallTime::FromUnixNanosFloor(kMin), WallTime::FromUnixMillis(kMin / 1'000'000 - 1));
}

}  // namespace
}  // namespace base
