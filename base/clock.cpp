#include "base/clock.h"

#include <cstdio>
#include <cstdlib>
#include <ostream>

#include "base/timer.h"

namespace base {

void PrintTo(ContinuousTime t, std::ostream* os) { *os << "ContinuousTime(" << t.Nanos() << " ns)"; }

Result<ContinuousTime> ContinuousTimeFromTimespec(const std::timespec& ts) {
  if (ts.tv_nsec < 0 || ts.tv_nsec >= 1000000000) return Fail(ErrBootTimeOverflow);
  std::int64_t ns = 0;
  if (__builtin_mul_overflow(static_cast<std::int64_t>(ts.tv_sec), std::int64_t{1000000000}, &ns) ||
      __builtin_add_overflow(ns, static_cast<std::int64_t>(ts.tv_nsec), &ns))
    return Fail(ErrBootTimeOverflow);
  return ContinuousTime::FromNanos(ns);
}

Result<ContinuousTime> ReadBootTime() {
  std::timespec ts{};
  if (clock_gettime(CLOCK_BOOTTIME, &ts) != 0) return Fail(ErrBootTimeUnavailable);
  return ContinuousTimeFromTimespec(ts);
}

namespace {

class SystemContinuous final : public ContinuousClock {
 public:
  ContinuousTime Now() const override {
    auto now = ReadBootTime();
    if (!now) Die(now.error());
    return *now;
  }

  TimerService& Timers() override {
    // Never destroyed: its thread serves timers until the process exits, also
    // while other statics are torn down.
    static TimerService* timers = new TimerService(*this, TimerService::Mode::kBootTime);
    return *timers;
  }

  [[noreturn]] static void Die(const Error& err) {
    std::fprintf(stderr, "fatal: continuous clock: %s\n", err.Message().c_str());
    std::abort();
  }
};

class SystemWall final : public WallClock {
 public:
  WallTime Now() const override {
    std::timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);  // cannot fail for CLOCK_REALTIME
    return WallTime::FromUnixMillis(static_cast<std::int64_t>(ts.tv_sec) * 1000 +
                                    ts.tv_nsec / 1000000);
  }
};

}  // namespace

ContinuousClock& SystemContinuousClock() {
  static SystemContinuous* clock = [] {
    auto first = ReadBootTime();
    if (!first) SystemContinuous::Die(first.error());
    return new SystemContinuous;
  }();
  return *clock;
}

WallClock& SystemWallClock() {
  static SystemWall clock;
  return clock;
}

}  // namespace base
