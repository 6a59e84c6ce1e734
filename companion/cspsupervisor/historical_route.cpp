#include "companion/cspsupervisor/historical_route.h"

#include "companion/csppostjoin/registry_verification.h"

namespace cspsupervisor {

base::Result<HistoricalRouteEvidence> verifyPostJoinRouteEvidence(
    base::ByteView enrollmentContext, base::ByteView preparedBinding, base::ByteView routeSet,
    const cspidentity::Binding& agent, const cspidentity::Binding& companion) {
  auto proven = csppostjoin::VerifyHistoricalRouteEvidence(enrollmentContext, preparedBinding,
                                                           routeSet, agent, companion);
  if (!proven) return base::Fail(proven.error());
  HistoricalRouteEvidence out;
  out.RouteSetDigest = proven->RouteSetSHA256;
  out.AttachmentID = std::move(proven->AttachmentID);
  out.EnrollmentContext = std::move(proven->Enrollment);
  out.PreparedBindingContext = std::move(proven->PreparedBinding);
  return out;
}

}  // namespace cspsupervisor
