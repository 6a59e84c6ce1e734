// The security relay choice: "auto" (let the registry recommend one) or a
// fixed relay as host and port, in one canonical text form so that a stored
// choice and a newly given one compare as texts.
//
//   normalizeSecurityRelayChoice("")              -> "auto"
//   normalizeSecurityRelayChoice(" auto ")        -> "auto"
//   normalizeSecurityRelayChoice("relay.example:0443") -> "relay.example:443"
//   normalizeSecurityRelayChoice("[2001:db8::1]:443")  -> "[2001:db8::1]:443"
//   normalizeSecurityRelayChoice("2001:db8::1")   -> ErrFixedSecurityRelay
//
// The text is split at its last colon. A host that contains a colon (an IPv6
// address) must be written in square brackets that enclose the whole host;
// otherwise an address without a port such as "2001:db8::1" would split into
// "2001:db8:" and "1" and pass as a host and port.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace cspcompanionrecords {

inline const base::FixedError ErrFixedSecurityRelay{"fixed Security-Relay address rejected"};

// Trims ASCII white space (space, tab, line feed, vertical tab, form feed,
// carriage return) at both ends. Empty or exactly "auto" (lower case) gives
// "auto". Otherwise gives host ":" port, or "[" host "]:" port for a host
// that contains a colon, with the port in plain decimal.
//
// ErrFixedSecurityRelay unless: the text has a colon; the port after the last
// one is decimal digits only (no sign) with a value of 1 to 65535 (leading
// zeros are dropped); the host before it is not empty, is either free of
// brackets or enclosed in exactly one pair of them (which is removed), has a
// colon only when it was bracketed, contains none of slash, backslash, at
// sign, space, tab, carriage return and line feed, and does not contain
// "://".
base::Result<std::string> normalizeSecurityRelayChoice(std::string_view text);

}  // namespace cspcompanionrecords
