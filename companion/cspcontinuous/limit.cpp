#include "companion/cspcontinuous/limit.h"

#include <algorithm>

namespace cspcontinuous {

base::Result<std::shared_ptr<Limit>> NewLimit(base::Duration d) {
  auto clock = continuous::NewSystemClock();
  if (!clock) return base::Fail(clock.error());
  return newLimit(std::move(*clock), d);
}

base::Result<std::shared_ptr<Limit>> newLimit(std::shared_ptr<continuous::Clock> clock,
                                              base::Duration d) {
  if (!clock || d.count() <= 0) return base::Fail(ErrLifetimeUnavailable);
  auto r = clock->Now();
  if (!r || *r < 0) return base::Fail(ErrLifetimeUnavailable);
  return std::shared_ptr<Limit>(new Limit(std::move(clock), *r, *r, d.count()));
}

base::Result<std::shared_ptr<Limit>> limitFromOwnedAnchor(std::shared_ptr<continuous::Clock> clock,
                                                          std::int64_t a, base::Duration d) {
  if (!clock || a < 0 || d.count() <= 0) return base::Fail(ErrClockUnavailable);
  auto r = clock->Now();
  if (!r || *r < a) return base::Fail(ErrClockUnavailable);
  if (*r - a >= d.count()) return base::Fail(ErrLifetimeExpired);
  return std::shared_ptr<Limit>(new Limit(std::move(clock), a, *r, d.count()));
}

base::Error Limit::Invalidate(const base::Error& cause) {
  invalid_ = true;
  invalidCause_ = cause;
  return cause;
}

base::Result<base::Duration> Limit::remainingCheckedLocked() {
  if (invalid_) return base::Fail(invalidCause_ ? invalidCause_ : ErrClockUnavailable);
  auto r = clock_->Now();
  if (!r || *r < last_ || *r < anchor_) return base::Fail(Invalidate(ErrClockUnavailable));
  last_ = *r;
  // r >= anchor_ >= 0, so neither the elapsed time nor the difference overflows.
  std::int64_t remaining = duration_ - (*r - anchor_);
  if (remaining > 0) return base::Duration(remaining);
  return base::Fail(Invalidate(ErrLifetimeExpired));
}

base::Result<base::Duration> Limit::RemainingChecked() {
  std::lock_guard lock(mu_);
  return remainingCheckedLocked();
}

base::Duration Limit::Remaining() {
  auto remaining = RemainingChecked();
  return remaining ? *remaining : base::Duration(0);
}

base::Error Limit::Tighten(base::Duration d) {
  std::lock_guard lock(mu_);
  auto remaining = remainingCheckedLocked();
  if (!remaining) return remaining.error();
  if (d.count() <= 0) return Invalidate(ErrLifetimeExpired);
  if (d < *remaining) duration_ -= (*remaining - d).count();
  return base::Error();
}

}  // namespace cspcontinuous
