// The invitation payload builder and the address a LAN invitation announces.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "companion/cspwormhole/connection_data.h"

namespace productinvitation {

inline const base::FixedError ErrInvitationTime{"Companion invitation time unavailable"};
inline const base::FixedError ErrNoLANAddress{"no reachable Companion LAN address"};
inline const base::FixedError ErrListenAddress{
    "address rejected: missing port or malformed host:port"};

// A validated payload: format "qs-companion-wormhole-v2", the given fields,
// the password bytes as text, media relay "unavailable" without address, and
// as expiry `expiry` when it lies before now + 5 min, else now + 5 min, in
// UTC. Errors: ErrInvitationTime for the zero `now`; Validate's error.
base::Result<cspwormhole::ConnectionData> newCompanionInvitationAt(
    std::string_view computerID, std::string_view address, base::ByteView password,
    std::string_view search, cspwormhole::Time expiry, cspwormhole::Time now);

// The host:port a LAN invitation announces for `listenAddress`: unchanged
// for a host name or a concrete IP, else (empty host, 0.0.0.0, ::) the first
// entry of localProductLANAddresses for its port. Errors: ErrListenAddress
// when it does not split into host and port; ErrNoLANAddress.
base::Result<std::string> invitationLANAddress(std::string_view listenAddress);

// This computer's LAN addresses with `port`, sorted in byte order: for each
// interface that is up and not loopback, its addresses except loopback,
// link-local and unspecified ones, IPv4 as "a.b.c.d:port", IPv6 as
// "[…]:port". An interface's scan stops once the list holds 12 or more.
// Empty when the port is not a decimal integer or the interfaces cannot be
// listed.
std::vector<std::string> localProductLANAddresses(std::string_view port);

}  // namespace productinvitation
