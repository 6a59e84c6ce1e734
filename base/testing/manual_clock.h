// Clocks that only tests move: a continuous clock with its own driven timer
// service, and a wall clock. Test-only (the qs_base_testing library, linked by
// tests, test peers and benchmarks); production code takes the system clocks.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>

#include "base/clock.h"
#include "base/wall_time.h"

namespace base {

// A continuous clock that only tests move. Thread-safe.
class ManualContinuousClock : public ContinuousClock {
 public:
  explicit ManualContinuousClock(ContinuousTime start = ContinuousTime::FromNanos(0));
  ~ManualContinuousClock() override;

  ContinuousTime Now() const override;
  TimerService& Timers() override;

  // Moves the clock by d (may be negative) and, if its timer service is in use,
  // returns only after every timer due at the new reading has run (including
  // timers those callbacks arm that are already due). Called from one of this
  // clock's own timer callbacks, it does not wait.
  void Advance(Duration d);
  // Sets the reading (may go backwards); runs due timers as Advance does.
  void Set(ContinuousTime t);

 private:
  void Moved();

  std::atomic<std::int64_t> now_;
  std::mutex timersMu_;
  std::unique_ptr<TimerService> timers_;
};

// A wall clock that only tests move. Thread-safe. Starts at `start` (which may
// be the zero time, to stand for a clock that cannot answer).
class ManualWallClock : public WallClock {
 public:
  explicit ManualWallClock(WallTime start) : now_(start) {}
  WallTime Now() const override;
  void Set(WallTime t);
  // Moves the clock; a step that leaves the range sets the zero time.
  void Advance(std::chrono::milliseconds d);

 private:
  mutable std::mutex mu_;
  WallTime now_;
};

}  // namespace base
