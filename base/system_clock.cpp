// The process's CLOCK_BOOTTIME clock and the shared timer service that follows
// it. They meet here, so that the clock's readings (clock.cpp) need no timer
// and the timer service (timer.cpp) serves any clock it is given.
#include <cstdio>
#include <cstdlib>

#include "base/clock.h"
#include "base/timer.h"

namespace base {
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

}  // namespace

ContinuousClock& SystemContinuousClock() {
  static SystemContinuous* clock = [] {
    auto first = ReadBootTime();
    if (!first) SystemContinuous::Die(first.error());
    return new SystemContinuous;
  }();
  return *clock;
}

TimerService& SharedTimers() { return SystemContinuousClock().Timers(); }

}  // namespace base
