// A continuous clock for tests. Test-only (the qs_continuous_testing library,
// linked by tests alone).
#pragma once

#include <atomic>
#include <cstdint>

#include "base/clock.h"
#include "base/testing/manual_clock.h"
#include "base/timer.h"
#include "mediaworker/continuous/clock.h"

namespace continuous {

// What a failing ManualClock reports.
inline const base::FixedError ErrManualClockFailed{"manual clock failed"};

// A Clock that only its test moves, and that can be made to fail or step back.
// Its timers (Timers()) follow its readings: Advance and Set return after the
// timers then due have run, so limits' context watchers fire deterministically.
// Thread-safe.
class ManualClock : public Clock {
 public:
  explicit ManualClock(std::int64_t startNS = 0)
      : time_(base::ContinuousTime::FromNanos(startNS)) {}

  // The reading, or ErrManualClockFailed while failing.
  base::Result<std::int64_t> Now() override;
  base::TimerService& Timers() override { return time_.Timers(); }

  void Advance(base::Duration d) { time_.Advance(d); }
  // Any reading, also one below the last (a clock stepping back).
  void Set(std::int64_t ns) { time_.Set(base::ContinuousTime::FromNanos(ns)); }
  void SetFailing(bool failing) { failing_.store(failing); }

  // The reading regardless of failing.
  std::int64_t Peek() const { return time_.Now().Nanos(); }

 private:
  base::ManualContinuousClock time_;
  std::atomic<bool> failing_{false};
};

}  // namespace continuous
