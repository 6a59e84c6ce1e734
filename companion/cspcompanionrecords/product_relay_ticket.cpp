#include "companion/cspcompanionrecords/product_relay_ticket.h"

#include "companion/cspcompanionrecords/product_failure.h"

namespace cspcompanionrecords {

base::Result<cspregistryv2::RelayAuthorization> executeProductRelayTicket(
    const base::Context& ctx, const ProductRelayTicketAttempt& attempt) {
  base::Error last = ErrProductRelayTicketUnavailable;
  for (int i = 0; i < kProductRelayTicketAttempts && !ctx.Done(); ++i) {
    auto authorization = attempt();
    if (authorization) return authorization;
    last = authorization.error();
  }
  return base::Fail(
      safeProductFailureCategory(last, newProductConnectionStageError("ticket_execute")));
}

}  // namespace cspcompanionrecords
