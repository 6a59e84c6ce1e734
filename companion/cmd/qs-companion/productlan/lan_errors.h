// User-safe diagnostics of the direct LAN host's connection failures.
#pragma once

#include <functional>
#include <string>

#include "base/error.h"
#include "companion/cspcompanionrecords/protocol_host_error.h"

namespace productlan {

inline constexpr std::string_view kPhaseUnavailable = "phase unavailable";
inline constexpr std::string_view kOtherProtocolFailure = "other protocol failure";

// The phase of a failure that may be shown to the user: the cause's text up
// to its first ":" (all of it without one) when that is one of the known
// login and frame phases, kOtherProtocolFailure for any other text, and
// kPhaseUnavailable without a cause. Never any of the peer's own words.
std::string safeProductLANFailurePhase(const base::Error& cause);

// Receives the host's reports until the channel is closed. Only the codes
// "JOIN_FAILED", "LOGIN_FAILED", "APPLICATION_ENDED" and
// "LISTENER_UNAVAILABLE" reach `report` (when given), as an error with the
// text "Companion LAN <protocol>: <code> (<safe phase>)"; every other report
// is consumed. Runs on the caller's task, one per LAN host.
void reportProductLANErrors(cspcompanionrecords::ProtocolHostErrors& errors,
                            const std::function<void(const base::Error&)>& report);

}  // namespace productlan
