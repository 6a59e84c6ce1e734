// PositiveMillis: an instant the external endpoint checks accept, in Unix
// milliseconds (within the package; not part of its interface).
#pragma once

#include <cstdint>
#include <optional>

#include "base/wall_time.h"

namespace accountapi {

// Set, and in milliseconds above 0.
inline std::optional<std::uint64_t> PositiveMillis(base::WallTime now) {
  if (now.IsZero()) return std::nullopt;
  auto ms = now.UnixMillis();
  if (!ms || *ms <= 0) return std::nullopt;
  return static_cast<std::uint64_t>(*ms);
}

}  // namespace accountapi
