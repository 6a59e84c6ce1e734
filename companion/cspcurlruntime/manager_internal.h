// Conversions shared by the manager's source files.
#pragma once

#include <chrono>

#include "base/wall_time.h"
#include "companion/attachsupervisor/ids.h"
#include "companion/cspcurl/record.h"

namespace cspcurlruntime::internal {

inline bool isZero(cspcurl::Instant t) { return t == cspcurl::Instant{}; }

// The supervisor's millisecond time of an instant; the zero instant is the
// zero time.
inline base::WallTime wallOf(cspcurl::Instant t) {
  if (isZero(t)) return base::WallTime();
  return base::WallTime::FromUnixNanosFloor(t.time_since_epoch().count());
}

inline cspcurl::Instant expiryInstant(const cspcurl::Record& r) {
  return cspcurl::Instant(
      std::chrono::milliseconds(static_cast<std::int64_t>(r.AbsoluteExpiresAtMS)));
}

inline base::WallTime expiryOf(const cspcurl::Record& r) {
  return base::WallTime::FromUnixMillis(static_cast<std::int64_t>(r.AbsoluteExpiresAtMS));
}

inline attachsupervisor::AttachmentID supervisorID(const cspcurl::AttachmentID& id) {
  return attachsupervisor::AttachmentID(id);
}

}  // namespace cspcurlruntime::internal
