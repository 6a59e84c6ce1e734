// The registry service wire: requests and signed responses, identity
// challenges, claims and lookups, the time operation's payloads, relay
// registration proofs and tickets, and the post-join rendezvous records. All
// functions are pure.
#pragma once

#include "companion/cspregistryv2/mobile_admission_proposal.h"  // IWYU pragma: export
#include "companion/cspregistryv2/mobile_relay_ticket.h"        // IWYU pragma: export
#include "companion/cspregistryv2/mobile_rendezvous_proof.h"    // IWYU pragma: export
#include "companion/cspregistryv2/payload_checks.h"             // IWYU pragma: export
#include "companion/cspregistryv2/post_join_route_set.h"        // IWYU pragma: export
#include "companion/cspregistryv2/post_join_wire.h"             // IWYU pragma: export
#include "companion/cspregistryv2/rendezvous.h"                 // IWYU pragma: export
#include "companion/cspregistryv2/request_records.h"            // IWYU pragma: export
#include "companion/cspregistryv2/time_reference_wire.h"        // IWYU pragma: export
#include "companion/cspregistryv2/wire.h"                       // IWYU pragma: export
#include "companion/cspregistryv2/wire_identity.h"              // IWYU pragma: export
