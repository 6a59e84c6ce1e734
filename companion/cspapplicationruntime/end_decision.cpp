#include "companion/cspapplicationruntime/end_decision.h"

#include "companion/cspapplication/server.h"
#include "companion/cspapplicationruntime/preparation.h"
#include "companion/cspcontinuous/limit.h"
#include "companion/cspcustomeraccess/customer_access.h"

namespace cspapplicationruntime {

base::Result<base::WallTime> sessionExpiry(base::WallTime authorizationExpiry,
                                           base::WallTime start) {
  if (!authorizationExpiry.IsZero()) return authorizationExpiry;
  if (start.IsZero()) return base::Fail(ErrAuthorizationExpired);
  auto end = start.Add(kUnboundedGrantSession);
  if (!end) return base::Fail(ErrAuthorizationExpired);
  return *end;
}

EndDecision decideEnd(const EndFacts& f) {
  if (f.customerCause) {
    if (base::Is(f.customerCause, cspcustomeraccess::ErrLeaseEnded)) {
      return {false, kEndAuthorizationExpired, ErrAuthorizationExpired};
    }
    return {false, kEndLocallyStopped, f.customerCause};
  }
  if (!base::Is(f.serveResult, cspapplication::ErrSessionEnded)) {
    if (f.expiredAtEnd) return {false, kEndAuthorizationExpired, ErrAuthorizationExpired};
    if (f.contextEnded) return {false, kEndContextCancelled, f.serveResult};
    if (base::Is(f.lifetimeCheck, cspcontinuous::ErrClockUnavailable)) {
      return {false, kEndTransportClosed, f.lifetimeCheck};
    }
    return {false, kEndTransportClosed, f.serveResult};
  }
  return {true, kEndNormalSessionEnd, {}};
}

}  // namespace cspapplicationruntime
