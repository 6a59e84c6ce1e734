#include "base/testing/manual_clock.h"

#include "base/timer.h"

namespace base {

ManualContinuousClock::ManualContinuousClock(ContinuousTime start) : now_(start.Nanos()) {}

ManualContinuousClock::~ManualContinuousClock() {
  std::unique_ptr<TimerService> timers;
  {
    std::lock_guard lock(timersMu_);
    timers = std::move(timers_);
  }
}

ContinuousTime ManualContinuousClock::Now() const {
  return ContinuousTime::FromNanos(now_.load(std::memory_order_acquire));
}

TimerService& ManualContinuousClock::Timers() {
  std::lock_guard lock(timersMu_);
  if (!timers_) timers_ = std::make_unique<TimerService>(*this, TimerService::Mode::kDriven);
  return *timers_;
}

void ManualContinuousClock::Advance(Duration d) {
  std::int64_t cur = now_.load(std::memory_order_relaxed);
  while (
      !now_.compare_exchange_weak(cur, SaturatingAdd(cur, d.count()), std::memory_order_acq_rel)) {
  }
  Moved();
}

void ManualContinuousClock::Set(ContinuousTime t) {
  now_.store(t.Nanos(), std::memory_order_release);
  Moved();
}

void ManualContinuousClock::Moved() {
  TimerService* timers = nullptr;
  {
    std::lock_guard lock(timersMu_);
    timers = timers_.get();
  }
  if (timers) timers->ClockMoved();
}

WallTime ManualWallClock::Now() const {
  std::lock_guard lock(mu_);
  return now_;
}

void ManualWallClock::Set(WallTime t) {
  std::lock_guard lock(mu_);
  now_ = t;
}

void ManualWallClock::Advance(std::chrono::milliseconds d) {
  std::lock_guard lock(mu_);
  auto next = now_.Add(d);
  now_ = next ? *next : WallTime();
}

}  // namespace base
