#include "base/clock.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <string_view>

#include "base/testing/manual_clock.h"
#include "testkit/error_assert.h"

namespace base {
namespace {

using namespace std::chrono_literals;

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

TEST(ClockTest, TimespecConversion) {
  struct Case {
    std::timespec ts;
    bool ok;
    std::int64_t ns;
  };
  const Case cases[] = {
      {{0, 0}, true, 0},
      {{1, 5}, true, 1'000'000'005},
      {{9223372036, 854775807}, true, kMax},  // the largest that fits
      {{9223372036, 854775808}, false, 0},
      {{9223372037, 0}, false, 0},
      {{1, 1'000'000'000}, false, 0},
      {{1, -1}, false, 0},
  };
  for (const Case& c : cases) {
    auto got = ContinuousTimeFromTimespec(c.ts);
    ASSERT_EQ(got.has_value(), c.ok) << c.ts.tv_sec << "." << c.ts.tv_nsec;
    if (c.ok) {
      EXPECT_EQ(got->Nanos(), c.ns);
    } else {
      EXPECT_TRUE(Is(testkit::ErrorOf(got), ErrBootTimeOverflow));
    }
  }
}

TEST(ClockTest, ArithmeticSaturates) {
  EXPECT_EQ(ContinuousTime::FromNanos(kMax - 1) + 5ns, ContinuousTime::Max());
  EXPECT_EQ(ContinuousTime::FromNanos(0) + kMaxDuration, ContinuousTime::Max());
  EXPECT_EQ(ContinuousTime::Min() - 1ns, ContinuousTime::Min());
  EXPECT_EQ(ContinuousTime::Max() - ContinuousTime::Min(), kMaxDuration);
  EXPECT_EQ(ContinuousTime::FromNanos(10) - ContinuousTime::FromNanos(3), 7ns);
}

TEST(ClockTest, BootTimeMovesForwardAndMatchesUptime) {
  auto first = ReadBootTime();
  ASSERT_TRUE(first.has_value());
  std::ifstream uptimeFile("/proc/uptime");
  double uptime = 0;
  ASSERT_TRUE(uptimeFile >> uptime);
  auto second = ReadBootTime();
  ASSERT_TRUE(second.has_value());
  EXPECT_GT(first->Nanos(), 0);
  EXPECT_LE(*first, *second);
  // /proc/uptime is the kernel's own boot-time count (including suspend), in
  // hundredths of a second.
  EXPECT_NEAR(uptime, static_cast<double>(second->Nanos()) / 1e9, 0.5);
  EXPECT_LE(*second, SystemContinuousClock().Now());
}

// One origin for every process: a reading taken in a child process lies
// between the parent's readings before and after it.
TEST(ClockTest, ChildProcessReadingIsComparable) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ContinuousTime before = SystemContinuousClock().Now();
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto now = ReadBootTime();
    std::int64_t ns = now ? now->Nanos() : -1;
    ssize_t n = write(fds[1], &ns, sizeof ns);
    _exit(n == sizeof ns ? 0 : 1);
  }
  close(fds[1]);
  std::int64_t childNs = 0;
  ASSERT_EQ(read(fds[0], &childNs, sizeof childNs), static_cast<ssize_t>(sizeof childNs));
  close(fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ContinuousTime after = SystemContinuousClock().Now();
  EXPECT_LE(before.Nanos(), childNs);
  EXPECT_LE(childNs, after.Nanos());
}

// The same with a program we did not write reading the clock.
TEST(ClockTest, OutsideProgramReadingIsComparable) {
  if (system("/usr/bin/python3 -c 'import time' >/dev/null 2>&1") != 0) {
    const char* ci = std::getenv("CI");
    if (ci != nullptr && std::string_view(ci) == "true") FAIL() << "/usr/bin/python3 not found";
    GTEST_SKIP() << "/usr/bin/python3 not found";
  }
  ContinuousTime before = SystemContinuousClock().Now();
  FILE* p = popen(
      "/usr/bin/python3 -c 'import time; print(time.clock_gettime_ns(time.CLOCK_BOOTTIME))'", "r");
  ASSERT_NE(p, nullptr);
  long long childNs = 0;
  ASSERT_EQ(fscanf(p, "%lld", &childNs), 1);
  ASSERT_EQ(pclose(p), 0);
  ContinuousTime after = SystemContinuousClock().Now();
  EXPECT_LE(before.Nanos(), childNs);
  EXPECT_LE(childNs, after.Nanos());
}

TEST(ClockTest, ManualClocks) {
  ManualContinuousClock clock(ContinuousTime::FromNanos(5));
  clock.Advance(10ns);
  EXPECT_EQ(clock.Now().Nanos(), 15);
  clock.Set(ContinuousTime::FromNanos(3));  // tests may step back
  EXPECT_EQ(clock.Now().Nanos(), 3);
  clock.Advance(kMaxDuration);
  EXPECT_EQ(clock.Now(), ContinuousTime::Max());

  ManualWallClock wall(WallTime::FromUnixMillis(1000));
  wall.Advance(500ms);
  EXPECT_EQ(wall.Now(), WallTime::FromUnixMillis(1500));
  wall.Set(WallTime::FromUnixMillis(kMax));
  wall.Advance(1ms);
  EXPECT_TRUE(wall.Now().IsZero());
}

TEST(ClockTest, SystemWallClockIsUnixTime) {
  auto unixMillis = [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  std::int64_t before = unixMillis();
  WallTime now = SystemWallClock().Now();
  std::int64_t after = unixMillis();
  ASSERT_FALSE(now.IsZero());
  EXPECT_GE(ASSERT_VALUE(now.UnixMillis()), before);
  EXPECT_LE(ASSERT_VALUE(now.UnixMillis()), after);
}

}  // namespace
}  // namespace base
