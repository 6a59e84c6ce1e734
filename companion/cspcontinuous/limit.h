// Package cspcontinuous: lifetime limits on the continuous clock.
//
// A Limit is a lifetime measured on the continuous clock (package continuous):
// started with a duration, it answers how much remains, can be shortened but
// never lengthened, and can produce a context that ends when the lifetime runs
// out. Consent windows, maintenance scopes, invitations, offers and start
// requests are Limits. A Projection (projection.h) derives wall time from the
// continuous clock and makes limits that run out at a given wall time.
//
// A limit is live until its first check that finds the lifetime over or the
// clock failed (or until Tighten with d <= 0); from then on it is invalid for
// good and reports the same cause every time:
//   ErrLifetimeExpired   the lifetime ran out;
//   ErrClockUnavailable  the clock failed or read below an earlier reading.
//
// Every method runs under the limit's lock, so readings, the last-reading
// update and Tighten are atomic with respect to each other; any number of tasks
// may share one limit. A check is one clock reading and a few integer
// operations; remaining time is duration - elapsed, which cannot overflow even
// for the largest durations.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "mediaworker/continuous/clock.h"

namespace cspcontinuous {

inline const base::FixedError ErrLifetimeExpired{"continuous lifetime expired"};
inline const base::FixedError ErrClockUnavailable{
    "continuous clock unavailable or moved backwards"};
// NewLimit and newLimit: no positive duration, no clock, or no usable reading.
inline const base::FixedError ErrLifetimeUnavailable{"continuous lifetime unavailable"};
// Limit::Context: the parent has ended or nothing of the lifetime remains.
inline const base::FixedError ErrLimitContextUnavailable{
    "continuous lifetime expired or unavailable"};

// The longest a limit's context watcher waits between two checks, so that a
// context ends at most this long after its limit runs out (also when the
// limit was tightened meanwhile).
inline constexpr base::Duration kLimitWatchInterval = std::chrono::milliseconds(100);

class Limit : public std::enable_shared_from_this<Limit> {
 public:
  Limit(const Limit&) = delete;
  Limit& operator=(const Limit&) = delete;

  // The remaining lifetime, or 0 once it has expired or the clock failed.
  base::Duration Remaining();

  // The remaining lifetime (always > 0), or the reason it is gone:
  // ErrLifetimeExpired or ErrClockUnavailable. Takes one clock reading; a
  // failed reading or one below the last or below the start makes the limit
  // invalid with ErrClockUnavailable, a remaining lifetime <= 0 with
  // ErrLifetimeExpired.
  base::Result<base::Duration> RemainingChecked();

  // Makes the remaining lifetime at most d: when more than d remains, exactly d
  // remains afterwards; otherwise nothing changes (a limit is never
  // lengthened). d <= 0 makes the limit invalid with ErrLifetimeExpired.
  // Errors: the check's error (as RemainingChecked), or ErrLifetimeExpired for
  // d <= 0.
  base::Error Tighten(base::Duration d);

  // A child of `parent` that is cancelled when the limit runs out (or its
  // clock fails): it ends with the ordinary ErrCanceled reason, its cause being
  // the limit's error. The caller must call the cancel function when done with
  // it. A watcher on the clock's timer service (clock->Timers(), the one shared
  // timer thread for the system clock; no thread of its own) re-checks the
  // limit at least every kLimitWatchInterval until the child ends, so the child
  // ends at most about 100 ms after the limit runs out, also across a suspend.
  // Refused with ErrLimitContextUnavailable when the parent has ended or no
  // lifetime remains.
  base::Result<base::CancelableContext> Context(const base::Context& parent);

 private:
  friend base::Result<std::shared_ptr<Limit>> newLimit(std::shared_ptr<continuous::Clock>,
                                                       base::Duration);
  friend base::Result<std::shared_ptr<Limit>> limitFromOwnedAnchor(
      std::shared_ptr<continuous::Clock>, std::int64_t, base::Duration);

  Limit(std::shared_ptr<continuous::Clock> clock, std::int64_t anchor, std::int64_t last,
        std::int64_t duration)
      : clock_(std::move(clock)), anchor_(anchor), last_(last), duration_(duration) {}

  base::Result<base::Duration> remainingCheckedLocked();
  base::Error Invalidate(const base::Error& cause);

  std::mutex mu_;
  const std::shared_ptr<continuous::Clock> clock_;
  const std::int64_t anchor_;  // the reading at which the lifetime started
  std::int64_t last_;          // the latest reading; never decreases
  std::int64_t duration_;      // counted from anchor_; only ever reduced
  bool invalid_ = false;       // for good once set
  base::Error invalidCause_;
};

// A limit of duration d on the system continuous clock, starting now. Errors:
// the system clock's (continuous::ErrSystemClockUnavailable), or
// ErrLifetimeUnavailable for d <= 0.
base::Result<std::shared_ptr<Limit>> NewLimit(base::Duration d);

// The same on a given clock. ErrLifetimeUnavailable unless the clock is
// present, d > 0 and a reading r >= 0 succeeds; the lifetime starts at r.
base::Result<std::shared_ptr<Limit>> newLimit(std::shared_ptr<continuous::Clock> clock,
                                              base::Duration d);

// A limit of duration d that started at the earlier reading a.
// ErrClockUnavailable unless the clock is present, a >= 0, d > 0 and a reading
// r >= a succeeds; ErrLifetimeExpired when r - a >= d.
base::Result<std::shared_ptr<Limit>> limitFromOwnedAnchor(std::shared_ptr<continuous::Clock> clock,
                                                          std::int64_t a, base::Duration d);

}  // namespace cspcontinuous
