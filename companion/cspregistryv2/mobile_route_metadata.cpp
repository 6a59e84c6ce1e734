#include "companion/cspregistryv2/mobile_route_metadata.h"

#include "base/ct.h"
#include "base/hash.h"
#include "companion/cspregistryv2/mobile_admission_proposal.h"
#include "companion/cspregistryv2/target_route.h"

namespace cspregistryv2 {

base::Error mobileRouteMetadataBinding(const TargetRoute& route,
                                       std::string_view expectedAudience) {
  if (!route.MobileAdmission) return ErrMobileRouteMetadataBinding;
  const auto& metadata = *route.MobileAdmission;
  auto proposal = ParseMobileAdmissionProposal(metadata.Proposal);
  if (!proposal) return ErrMobileRouteMetadataBinding;
  auto routeRelay = cspwire::Marshal(route.SecurityRelay);
  auto proposedRelay = cspwire::Marshal(proposal->SecurityRelay);
  if (!routeRelay || !proposedRelay || *routeRelay != *proposedRelay ||
      !proposal->Target.Equal(route.Target) || proposal->Channel != route.Channel ||
      route.Revision != proposal->ExpectedRouteRevision + 1)
    return ErrMobileRouteMetadataBinding;
  auto release = base::crypto::Sha256(metadata.TargetMobileRelease);
  const auto& bound = proposal->Context.MobileReleaseSHA256;
  if (bound.size() != release.size() || !base::crypto::ConstantTimeEqual(bound, release))
    return ErrMobileRouteMetadataBinding;
  if (!expectedAudience.empty() && expectedAudience != proposal->Context.RegistryAudience)
    return ErrMobileRouteMetadataBinding;
  return {};
}

bool validMobileRouteResult(base::ByteView result, std::string_view audience) {
  if (result.empty() || result.size() > kMaxMobileRouteResultBytes) return false;
  TargetRoute route;
  return !cspwire::UnmarshalExact(result, route) && !route.Validate() &&
         !route.validateMobileMetadata(audience);
}

}  // namespace cspregistryv2
