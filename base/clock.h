// Clocks.
//
// Two timelines, each behind an interface so that every component takes its
// clock as an argument and tests drive time by hand:
//
//   ContinuousClock  the continuous clock: nanoseconds of the kernel's
//                    CLOCK_BOOTTIME. It only moves forward, keeps counting while
//                    the computer is suspended, and has one origin (the boot) for
//                    every process on the computer, so a reading taken in one
//                    process can be compared with one taken in another. All
//                    lifetimes, deadlines and timers run on it.
//   WallClock        Unix time as a WallTime (wall_time.h). It may jump when the
//                    computer's clock is set, so nothing measures durations on it.
//
// The CLOCK_BOOTTIME read lives here, in base, rather than in the platform
// layer: it is the clock every package's deadlines run on, it is one system
// call, and packages far below the platform layer need it.
//
// Each continuous clock names the timer service whose timers follow it
// (Timers()): the system clock's is the one shared timer thread; a test clock
// (base/testing/manual_clock.h) has its own service, and advancing the clock
// runs the timers that fall due before Advance returns.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <limits>
#include <memory>
#include <mutex>

#include "base/error.h"
#include "base/wall_time.h"

namespace base {

class TimerService;

// Durations are signed 64-bit nanoseconds; literals such as 100ms convert.
using Duration = std::chrono::nanoseconds;

inline constexpr Duration kMaxDuration = Duration::max();

// a + b and a - b clamped to the int64 range (never undefined behaviour).
constexpr std::int64_t SaturatingAdd(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_add_overflow(a, b, &out))
    return b > 0 ? std::numeric_limits<std::int64_t>::max()
                 : std::numeric_limits<std::int64_t>::min();
  return out;
}
constexpr std::int64_t SaturatingSub(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_sub_overflow(a, b, &out))
    return b < 0 ? std::numeric_limits<std::int64_t>::max()
                 : std::numeric_limits<std::int64_t>::min();
  return out;
}

// A reading of the continuous clock: nanoseconds since the boot. Arithmetic
// saturates, so "now + the largest duration" is the far future, not a wrap.
class ContinuousTime {
 public:
  constexpr ContinuousTime() = default;
  static constexpr ContinuousTime FromNanos(std::int64_t ns) { return ContinuousTime(ns); }
  // The earliest and latest readings: "always due" and "never".
  static constexpr ContinuousTime Min() {
    return ContinuousTime(std::numeric_limits<std::int64_t>::min());
  }
  static constexpr ContinuousTime Max() {
    return ContinuousTime(std::numeric_limits<std::int64_t>::max());
  }

  constexpr std::int64_t Nanos() const { return ns_; }

  friend constexpr auto operator<=>(ContinuousTime, ContinuousTime) = default;
  friend constexpr ContinuousTime operator+(ContinuousTime t, Duration d) {
    return ContinuousTime(SaturatingAdd(t.ns_, d.count()));
  }
  friend constexpr ContinuousTime operator-(ContinuousTime t, Duration d) {
    return ContinuousTime(SaturatingSub(t.ns_, d.count()));
  }
  friend constexpr Duration operator-(ContinuousTime a, ContinuousTime b) {
    return Duration(SaturatingSub(a.ns_, b.ns_));
  }

 private:
  constexpr explicit ContinuousTime(std::int64_t ns) : ns_(ns) {}
  std::int64_t ns_ = 0;
};

void PrintTo(ContinuousTime t, std::ostream* os);

// Reading CLOCK_BOOTTIME failed (a kernel without it).
inline const FixedError ErrBootTimeUnavailable{"CLOCK_BOOTTIME unavailable"};
// The reading does not fit in signed 64-bit nanoseconds.
inline const FixedError ErrBootTimeOverflow{"CLOCK_BOOTTIME overflow"};

// One CLOCK_BOOTTIME reading. Errors: ErrBootTimeUnavailable when the call
// fails, ErrBootTimeOverflow when seconds and nanoseconds do not fit.
Result<ContinuousTime> ReadBootTime();

// The conversion ReadBootTime applies: sec * 1e9 + nsec, ErrBootTimeOverflow
// when that leaves the int64 range or nsec is outside [0, 1e9).
Result<ContinuousTime> ContinuousTimeFromTimespec(const std::timespec& ts);

class ContinuousClock {
 public:
  virtual ~ContinuousClock() = default;

  // The current reading. Never fails (see SystemContinuousClock).
  virtual ContinuousTime Now() const = 0;

  // The timer service whose timers fire by this clock's readings.
  virtual TimerService& Timers() = 0;
};

// The process-wide CLOCK_BOOTTIME clock, served by the one shared timer thread.
// Its first use checks that the kernel provides CLOCK_BOOTTIME and aborts the
// process when it does not: no deadline or lifetime could be kept without it.
// Packages that must report a failing clock as a value read ReadBootTime().
ContinuousClock& SystemContinuousClock();

// The wall clock: the computer's Unix time.
class WallClock {
 public:
  virtual ~WallClock() = default;
  // The current Unix time; never the zero WallTime for a working clock.
  virtual WallTime Now() const = 0;
};

// CLOCK_REALTIME in milliseconds. Process-wide, stateless.
WallClock& SystemWallClock();

}  // namespace base
