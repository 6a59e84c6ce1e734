// The companion's own check of a relay registration ticket before it opens
// a product channel with it.
//
// The registry signed the ticket; the opening still requires that it names
// this connection information (id, route, manifest, companion, relay) and
// this requester, the role the trust's product role calls for, and a window
// that holds now and ends within the connection information.
//
// Product role → ticket role: "qs-companion" → "endpoint" (the requester
// must be the trust's companion), "qs-link" and "qs-mobile" → "controller";
// any other role is refused. Every refusal is ErrChannelUnavailable.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"
#include "base/wall_time.h"
#include "companion/cspconnectioninfo/verified_trust.h"
#include "companion/cspidentity/binding.h"
#include "companion/cspregistryv2/rendezvous.h"
#include "companion/csprelay/handshake.h"

namespace csprelay {

// How far a ticket's IssuedAtMS may lie ahead of the opening's wall time.
inline constexpr std::uint64_t kProductIssueLeadMS = 120000;

// The ticket role a product role calls for; empty for a role that may not
// open product channels.
std::string_view expectedTicketRole(std::string_view productRole);

// The registration material of `ticket` (decoded as `body`) for `requester`
// at wall time `now` (zero or before the epoch counts as 0): the proof of
// 1..4096 and the ticket of 1..3072 bytes copied; the role of the table;
// ConnectionInfoID and RouteHandle the trust's; ServiceManifestSHA256,
// CompanionBindingSHA256 and RequesterBindingSHA256 the digests of the
// trust's manifest, the trust's companion and the requester (as decoded
// again exactly); RelayEndpointID the id of the trust's relay endpoint, a
// "relay_frame_service_v2" whose computed id is its own; IssuedAtMS at most
// 120000 ms after now, ExpiresAtMS not before now nor after the connection
// information's expiry. On refusal the copies are wiped and nothing is
// returned: ErrChannelUnavailable.
base::Result<RegistrationMaterial> authorizeMaterial(
    base::ByteView proof, base::ByteView ticket, base::WallTime now,
    const cspconnectioninfo::VerifiedTrust& trust,
    const cspregistryv2::RelayRegistrationTicketBody& body, const cspidentity::Binding& requester);

}  // namespace csprelay
