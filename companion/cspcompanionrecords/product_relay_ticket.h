// Executing the rendezvous ticket of a product connection's initial relay.
//
// A ticket execution can fail on a passing network fault, so it is tried
// twice, immediately one after the other, while the context lives; never a
// third time. What leaves is a safe product failure category
// (product_failure.h), never the registry's own text.
#pragma once

#include <functional>

#include "base/context.h"
#include "base/error.h"
#include "companion/cspregistryv2/relay_ticket_operations.h"

namespace cspcompanionrecords {

// The cause when no attempt ran (the context had already ended).
inline const base::FixedError ErrProductRelayTicketUnavailable{
    "portable Companion product Relay ticket unavailable"};

inline constexpr int kProductRelayTicketAttempts = 2;

// One execution of the prepared ticket (ExecuteRendezvousTicket).
using ProductRelayTicketAttempt = std::function<base::Result<cspregistryv2::RelayAuthorization>()>;

// Runs `attempt` at most twice while `ctx` is live; the first success is
// returned. Otherwise the category of the last cause (or of
// ErrProductRelayTicketUnavailable when no attempt ran) with the stage
// "ticket_execute" as the fallback.
base::Result<cspregistryv2::RelayAuthorization> executeProductRelayTicket(
    const base::Context& ctx, const ProductRelayTicketAttempt& attempt);

}  // namespace cspcompanionrecords
