#include "companion/cspcontinuous/projection.h"

#include <limits>
#include <mutex>

namespace cspcontinuous {

// Passes readings through while they are non-negative and never decrease;
// fails for good otherwise.
class projectionClock final : public continuous::Clock {
 public:
  explicit projectionClock(std::shared_ptr<continuous::Clock> clock) : clock_(std::move(clock)) {}

  base::Result<std::int64_t> Now() override {
    std::lock_guard lock(mu_);
    if (invalid_) return base::Fail(ErrClockUnavailable);
    auto r = clock_->Now();
    if (!r || *r < 0 || *r < last_) {
      invalid_ = true;
      return base::Fail(ErrClockUnavailable);
    }
    last_ = *r;
    return *r;
  }

  base::TimerService& Timers() override { return clock_->Timers(); }

 private:
  std::mutex mu_;
  const std::shared_ptr<continuous::Clock> clock_;
  std::int64_t last_ = 0;
  bool invalid_ = false;
};

base::Result<std::shared_ptr<Projection>> NewProjection(const continuous::WallTimeSource& source) {
  auto clock = continuous::NewSystemClock();
  if (!clock) return base::Fail(clock.error());
  return newProjection(std::move(*clock), source);
}

base::Result<std::shared_ptr<Projection>> newProjection(std::shared_ptr<continuous::Clock> clock,
                                                        const continuous::WallTimeSource& source) {
  if (!clock || !source) return base::Fail(ErrClockUnavailable);
  auto pc = std::make_shared<projectionClock>(std::move(clock));
  auto n = pc->Now();
  if (!n) return base::Fail(n.error());
  // A WallTime has no monotonic component to drop: it is a plain wall-clock value.
  base::WallTime epoch = source();
  if (epoch.IsZero()) return base::Fail(ErrClockUnavailable);
  if (auto check = pc->Now(); !check) return base::Fail(check.error());
  return std::shared_ptr<Projection>(new Projection(std::move(pc), epoch, *n));
}

base::WallTime Projection::Now() {
  auto r = clock_->Now();
  if (!r) return base::WallTime();
  // r >= anchor_ >= 0: the projection clock never goes below its first reading.
  std::int64_t elapsedMs = (*r - anchor_) / 1'000'000;
  auto now = epoch_.Add(std::chrono::milliseconds(elapsedMs));
  return now ? *now : base::WallTime();
}

continuous::WallTimeSource Projection::Source() {
  return [self = shared_from_this()] { return self->Now(); };
}

base::Result<std::shared_ptr<Limit>> Projection::LimitUntil(base::WallTime w) {
  if (w.IsZero()) return base::Fail(ErrClockUnavailable);
  if (!(w > epoch_)) return base::Fail(ErrLifetimeExpired);
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  auto ms = w.Since(epoch_);  // positive; fails only by overflow
  std::int64_t ns = kMax;
  if (ms && ms->count() <= kMax / 1'000'000) ns = ms->count() * 1'000'000;
  return limitFromOwnedAnchor(clock_, anchor_, base::Duration(ns));
}

}  // namespace cspcontinuous
