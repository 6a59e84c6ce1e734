// What the parts of the product curl host share: the curl broker's instant
// of a maintenance time.
#pragma once

#include <chrono>

#include "base/wall_time.h"
#include "companion/cspcurl/descriptor.h"

namespace cspsessionhosts {

// The instant of `t`, the Unix epoch for a time without one.
inline cspcurl::Instant productCurlInstant(base::WallTime t) {
  return cspcurl::Instant(std::chrono::milliseconds(t.UnixMillis().value_or(0)));
}

}  // namespace cspsessionhosts
