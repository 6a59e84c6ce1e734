// How serving a committed channel ends: the session expiry and the decision
// of the channel's end from what ended it. Pure functions.
#pragma once

#include <chrono>
#include <string_view>

#include "base/error.h"
#include "base/wall_time.h"

namespace cspapplicationruntime {

// A grant without authorization expiry (it lasts until local revocation)
// is served for this long from the start.
inline constexpr std::chrono::hours kUnboundedGrantSession{8};

// The authorization expiry, or `start` plus kUnboundedGrantSession when it
// is the zero time. ErrAuthorizationExpired when the sum leaves the range or
// `start` is the zero time.
base::Result<base::WallTime> sessionExpiry(base::WallTime authorizationExpiry,
                                           base::WallTime start);

inline constexpr std::string_view kEndLocallyStopped = "locally_stopped";
inline constexpr std::string_view kEndTransportClosed = "transport_closed";
inline constexpr std::string_view kEndContextCancelled = "context_cancelled";
inline constexpr std::string_view kEndNormalSessionEnd = "normal_session_end";
inline constexpr std::string_view kEndAuthorizationExpired = "authorization_expired";

// What ended a served channel.
struct EndFacts {
  base::Error customerCause;  // the owner's session cause; none for plain cancellation
  base::Error serveResult;    // the server's result
  bool expiredAtEnd = false;  // the channel's lifetime or expiry had run out
  bool contextEnded = false;  // the serving context had ended
  base::Error lifetimeCheck;  // the lifetime check's failure, if any
};

struct EndDecision {
  bool normal = false;      // the supervisor's closeChannel flag
  std::string_view reason;  // the receipt's end reason
  base::Error result;       // the main result
};

// The first matching row: customer lease ended; another customer cause; not
// the server's normal end and expired; ... and the context ended; ...
// otherwise; the server's normal end.
EndDecision decideEnd(const EndFacts& facts);

}  // namespace cspapplicationruntime
