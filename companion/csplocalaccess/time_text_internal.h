// RFC 3339 texts of the dialog data's times, at millisecond resolution. Not
// an interface of its own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/wall_time.h"

namespace csplocalaccess::internal {

// "YYYY-MM-DDTHH:MM:SS", an optional fraction of 1 to 9 digits, then "Z" or
// "+HH:MM" / "-HH:MM" (seconds 00 to 59, a real calendar date). The instant is
// taken to the millisecond below. nullopt for anything else.
std::optional<base::WallTime> ParseTimeText(std::string_view text);

// The instant in UTC: "YYYY-MM-DDTHH:MM:SS", the milliseconds with trailing
// zeros dropped (no "." when none remain), "Z". Years beyond four digits keep
// all of them (and a sign); the zero time is written as 0001-01-01T00:00:00Z.
std::string FormatTimeText(base::WallTime time);

// The UTC calendar year of a time that is not zero.
std::int64_t YearOf(base::WallTime time);

}  // namespace csplocalaccess::internal
