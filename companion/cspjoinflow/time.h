// The wall time a join step is served at, to the nanosecond.
//
// Join lifetimes are compared at nanosecond precision (a step at the expiry
// instant is served, one a nanosecond later is not), which the millisecond
// base::WallTime cannot express. Like WallTime it has an explicit zero state
// ("no time") that is not the Unix epoch, and orderings with it are false.
#pragma once

#include <compare>
#include <cstdint>
#include <ostream>

#include "base/wall_time.h"

namespace cspjoinflow {

class Time {
 public:
  constexpr Time() = default;  // the zero time
  static constexpr Time FromUnixNanos(std::int64_t ns) { return Time(ns); }
  // The instant of a millisecond wall time; the zero WallTime gives the zero
  // Time, and an instant beyond int64 nanoseconds the zero Time as well.
  static Time FromWallTime(base::WallTime t);

  constexpr bool IsZero() const { return !set_; }
  constexpr std::int64_t UnixNanos() const { return ns_; }
  // Unix milliseconds rounded towards the past.
  constexpr std::int64_t UnixMillis() const {
    std::int64_t ms = ns_ / 1000000;
    if (ns_ % 1000000 < 0) --ms;
    return ms;
  }
  // This time moved by `ns`, saturating at the int64 range; zero stays zero.
  Time AddNanos(std::int64_t ns) const;

  friend constexpr bool operator==(Time a, Time b) {
    return a.set_ == b.set_ && (!a.set_ || a.ns_ == b.ns_);
  }
  friend constexpr std::partial_ordering operator<=>(Time a, Time b) {
    if (!a.set_ || !b.set_) return std::partial_ordering::unordered;
    return a.ns_ <=> b.ns_;
  }

 private:
  constexpr explicit Time(std::int64_t ns) : set_(true), ns_(ns) {}
  bool set_ = false;
  std::int64_t ns_ = 0;
};

void PrintTo(Time t, std::ostream* os);

}  // namespace cspjoinflow
