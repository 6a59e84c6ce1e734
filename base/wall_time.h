// Wall time: Unix milliseconds with an explicit "no time".
//
// Protocol times are Unix milliseconds. A WallTime is either the zero time (no
// time at all: a clock that could not answer, a field that was never set) or an
// instant in Unix milliseconds. The zero time is a separate state, not the Unix
// epoch: WallTime::FromUnixMillis(0) is 1970-01-01T00:00:00Z and is not zero.
//
// Arithmetic is checked: a result outside the int64 range is an error, never a
// wrapped value. Ordering comparisons with the zero time are false both ways
// (std::partial_ordering::unordered), so "expiry < now" can never hold by
// accident for an unset expiry; == treats two zero times as equal.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <ostream>

#include "base/error.h"

namespace base {

// The operation needs a time and was given the zero time.
inline const FixedError ErrZeroWallTime{"no wall time"};
// A result would not fit in signed 64-bit milliseconds (or nanoseconds).
inline const FixedError ErrWallTimeRange{"wall time out of range"};

class WallTime {
 public:
  // The zero time.
  constexpr WallTime() = default;

  // Any int64 count of milliseconds since 1970-01-01 UTC, including 0 and
  // negative values.
  static constexpr WallTime FromUnixMillis(std::int64_t ms) { return WallTime(ms); }

  // Nanoseconds since the epoch, rounded down to the millisecond (towards the
  // past, also before 1970). Every int64 fits.
  static constexpr WallTime FromUnixNanosFloor(std::int64_t ns) {
    std::int64_t ms = ns / 1000000;
    if (ns % 1000000 < 0) --ms;
    return WallTime(ms);
  }

  constexpr bool IsZero() const { return !set_; }

  // The Unix milliseconds. ErrZeroWallTime for the zero time.
  Result<std::int64_t> UnixMillis() const;

  // The Unix nanoseconds. ErrZeroWallTime for the zero time, ErrWallTimeRange
  // when the instant lies outside what int64 nanoseconds hold (about the years
  // 1678 to 2262).
  Result<std::int64_t> UnixNanos() const;

  // This time moved by d. ErrZeroWallTime for the zero time, ErrWallTimeRange
  // on overflow.
  Result<WallTime> Add(std::chrono::milliseconds d) const;

  // this - earlier. ErrZeroWallTime if either is zero, ErrWallTimeRange on
  // overflow.
  Result<std::chrono::milliseconds> Since(WallTime earlier) const;

  friend constexpr bool operator==(WallTime a, WallTime b) {
    return a.set_ == b.set_ && (!a.set_ || a.ms_ == b.ms_);
  }
  friend constexpr std::partial_ordering operator<=>(WallTime a, WallTime b) {
    if (!a.set_ || !b.set_) return std::partial_ordering::unordered;
    return a.ms_ <=> b.ms_;
  }

 private:
  constexpr explicit WallTime(std::int64_t ms) : set_(true), ms_(ms) {}

  bool set_ = false;
  std::int64_t ms_ = 0;
};

void PrintTo(WallTime t, std::ostream* os);
std::ostream& operator<<(std::ostream& os, WallTime t);

}  // namespace base
