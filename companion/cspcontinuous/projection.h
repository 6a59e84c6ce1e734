// Wall-time projections.
//
// A Projection reads an authoritative wall time once (its epoch, with the
// continuous reading taken just before as its anchor) and from then on derives
// the current wall time from the continuous clock: epoch + (reading - anchor).
// Later changes of the computer's wall clock do not move it. It also makes
// limits that run out exactly when the projected time reaches a given wall
// time.
//
// The projection reads through its own projection clock, which passes readings
// on while they are non-negative and never decrease, and fails for good
// otherwise. Limits made by LimitUntil share that clock, so a failure seen by
// the projection or by any of its limits invalidates all of them. Lock order:
// a limit's lock, then the projection clock's.
#pragma once

#include <cstdint>
#include <memory>

#include "base/error.h"
#include "base/wall_time.h"
#include "companion/cspcontinuous/limit.h"
#include "mediaworker/continuous/clock.h"
#include "mediaworker/continuous/owned_time.h"

namespace cspcontinuous {

class projectionClock;

class Projection : public std::enable_shared_from_this<Projection> {
 public:
  // The projected wall time (rounded down to the millisecond), or the zero
  // time when the projection cannot answer (its clock failed, now or before).
  base::WallTime Now();

  // Now() as a wall-time source for other components; it keeps the projection
  // alive.
  continuous::WallTimeSource Source();

  // A limit that runs out when the projected time reaches w: one that started
  // at the anchor with duration w - epoch (saturating at the largest duration).
  // Errors: ErrClockUnavailable when w is the zero time or the clock fails (now
  // or before); ErrLifetimeExpired when w is not after the epoch or the
  // projected time has already reached it.
  base::Result<std::shared_ptr<Limit>> LimitUntil(base::WallTime w);

  base::WallTime Epoch() const { return epoch_; }
  std::int64_t Anchor() const { return anchor_; }

 private:
  friend base::Result<std::shared_ptr<Projection>> newProjection(std::shared_ptr<continuous::Clock>,
                                                                 const continuous::WallTimeSource&);
  Projection(std::shared_ptr<projectionClock> clock, base::WallTime epoch, std::int64_t anchor)
      : clock_(std::move(clock)), epoch_(epoch), anchor_(anchor) {}

  const std::shared_ptr<projectionClock> clock_;
  const base::WallTime epoch_;
  const std::int64_t anchor_;
};

// A projection on the system continuous clock; the system clock's error when
// it is unavailable, otherwise as newProjection.
base::Result<std::shared_ptr<Projection>> NewProjection(const continuous::WallTimeSource& source);

// Takes reading n, asks the source for the wall time, takes one more reading
// (unused: it shows the clock still works), and projects from epoch = that wall
// time at anchor n. ErrClockUnavailable when the clock or source is missing,
// the source gives the zero time, or a reading fails.
base::Result<std::shared_ptr<Projection>> newProjection(std::shared_ptr<continuous::Clock> clock,
                                                        const continuous::WallTimeSource& source);

}  // namespace cspcontinuous
