// Invitation times: Unix nanoseconds with a zone offset and an explicit zero.
//
// The payload's "expires_at" keeps up to nine fractional digits and the zone
// offset it was made in, so the time carries both; comparisons use the
// instant only. The zero Time is "no time" (a clock that could not answer).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace cspwormhole {

class Time {
 public:
  constexpr Time() = default;
  // `offsetSeconds` is the zone offset east of UTC the time is written in.
  static constexpr Time FromUnixNanos(std::int64_t ns, std::int32_t offsetSeconds = 0) {
    return Time(ns, offsetSeconds);
  }
  constexpr bool IsZero() const { return !set_; }
  constexpr std::int64_t UnixNanos() const { return ns_; }
  constexpr std::int32_t OffsetSeconds() const { return offset_; }
  // The same instant in UTC.
  constexpr Time UTC() const { return set_ ? Time(ns_, 0) : Time(); }
  // This time moved by d (saturating); the zero time stays zero.
  Time Add(std::chrono::nanoseconds d) const;

  // RFC 3339: date, "T", time, up to nine fractional digits with trailing
  // zeros dropped (no "." when none remain), then "Z" or "+hh:mm"/"-hh:mm".
  std::string RFC3339() const;

  // Instants compared; the zero time is before every other.
  friend constexpr bool operator==(Time a, Time b) { return a.set_ == b.set_ && a.ns_ == b.ns_; }
  friend constexpr bool Before(Time a, Time b) { return a.set_ && b.set_ && a.ns_ < b.ns_; }
  friend constexpr bool After(Time a, Time b) { return Before(b, a); }

 private:
  constexpr Time(std::int64_t ns, std::int32_t offset) : set_(true), ns_(ns), offset_(offset) {}
  bool set_ = false;
  std::int64_t ns_ = 0;
  std::int32_t offset_ = 0;
};

// The current time; the zero Time when the clock cannot answer.
using Clock = std::function<Time()>;

// The system's wall clock in UTC with nanoseconds.
Time SystemNow();

}  // namespace cspwormhole
