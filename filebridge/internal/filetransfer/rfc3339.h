// RFC 3339 times as the file service writes them, read so that the offset
// and the fractional digits survive: the manifest fingerprint writes each
// time back with the offset it was received with.
//
//   auto t = ParseRFC3339("2024-05-01T12:30:00.50+02:00");
//   FormatRFC3339(*t)  -> "2024-05-01T12:30:00.5+02:00"
//   FormatRFC3339(Time{}) -> "0001-01-01T00:00:00Z"   (unset)
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace filetransfer {

inline const base::FixedError ErrInvalidTime{"invalid RFC 3339 time"};

// A time with its own offset. Unset (the default) is distinct from every
// parsed time, also from one that names midnight of 1 January of year 1.
struct Time {
  bool Set = false;
  // The local date and time as written, and the offset east of UTC.
  int Year = 1, Month = 1, Day = 1, Hour = 0, Minute = 0, Second = 0;
  std::uint32_t Nanos = 0;  // 0 to 999,999,999
  std::int32_t OffsetSeconds = 0;

  // Seconds since 1970-01-01 00:00:00 UTC of this instant (unset: of
  // 0001-01-01 00:00:00 UTC).
  std::int64_t UnixSeconds() const;
  friend bool operator==(const Time&, const Time&) = default;
};

// "YYYY-MM-DDTHH:MM:SS[.F]Z" or with "+hh:mm" / "-hh:mm": a four-digit year,
// a day that exists in its month, hours 00-23, minutes and seconds 00-59,
// one to nine fractional digits, offsets up to 23:59. Errors: ErrInvalidTime.
base::Result<Time> ParseRFC3339(std::string_view text);

// The received local fields, the fraction with its trailing zeros removed (none
// when zero), and "Z" for a zero offset, else "+hh:mm" or "-hh:mm". An unset
// time is "0001-01-01T00:00:00Z".
std::string FormatRFC3339(const Time& t);

}  // namespace filetransfer
