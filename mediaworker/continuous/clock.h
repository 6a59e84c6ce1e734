// Package continuous: the suspend-aware continuous clock and owned time.
//
// Lifetimes across the system (consent, maintenance, invitations, offers,
// start requests, policies, registry time, media handoff) are measured on one
// continuous clock: signed 64-bit nanoseconds from an origin shared by every
// process on the computer, only moving forward and counting through suspend.
// Components take a Clock so that tests can drive it (testing/manual_clock.h).
//
// On Linux the system clock reads CLOCK_BOOTTIME (base::ReadBootTime) where
// the Windows build read GetTickCount64. Its two inner failures keep their
// identity under Linux words: "CLOCK_BOOTTIME unavailable"
// (base::ErrBootTimeUnavailable, for "GetTickCount64 unavailable") and
// "CLOCK_BOOTTIME overflow" (base::ErrBootTimeOverflow, for "GetTickCount64
// overflow": a reading beyond what signed 64-bit nanoseconds hold). Outwards
// every failure of the system clock is ErrSystemClockUnavailable. The
// resolution is CLOCK_BOOTTIME's (nanoseconds) rather than a tick of 10 to
// 16 ms; callers still never rely on fine steps.
//
// owned_time.h builds owned wall time on this clock; package cspcontinuous
// builds lifetime limits and wall-time projections.
#pragma once

#include <cstdint>
#include <memory>

#include "base/error.h"
#include "base/timer.h"

namespace continuous {

// Every failure of the system clock, and a negative reading, as callers see it.
inline const base::FixedError ErrSystemClockUnavailable{
    "suspend-aware continuous clock unavailable"};

// A continuous clock. Implementations are safe for concurrent use.
class Clock {
 public:
  virtual ~Clock() = default;

  // A reading: nanoseconds since the clock's origin, or the reason none could
  // be taken.
  virtual base::Result<std::int64_t> Now() = 0;

  // The timer service whose timers follow this clock's readings, for waits
  // measured on it (a limit's context watcher). The default is the shared
  // timer thread on CLOCK_BOOTTIME, right for the system clock and for any
  // clock that follows real time; test clocks return their own.
  virtual base::TimerService& Timers();
};

// The raw system reading: CLOCK_BOOTTIME in nanoseconds. Errors:
// base::ErrBootTimeUnavailable, base::ErrBootTimeOverflow.
base::Result<std::int64_t> platformContinuousNow();

// The system clock, after one successful trial reading; otherwise
// ErrSystemClockUnavailable. The clock has no state; its Now() reports any
// failure of the system reading, or a negative reading, as
// ErrSystemClockUnavailable.
base::Result<std::shared_ptr<Clock>> NewSystemClock();

}  // namespace continuous
