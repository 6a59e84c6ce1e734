// A prepared route set as the registry operations see it: the primary and
// retry capabilities lent one step at a time, with the registry's projection
// of each (route identifiers, parent, binding digests, artifact service
// authority, capability digest).
#pragma once

#include "companion/csppostjoin/prepared_route_set.h"
#include "companion/cspregistryv2/post_join_route_set.h"

namespace csppostjoin {

// The registry's projection of one capability.
cspregistryv2::PostJoinCapabilityProjection registryProjection(
    const RegistryCapabilityProjection& projection);

class RegistryRouteSet final : public cspregistryv2::PostJoinRouteSet {
 public:
  explicit RegistryRouteSet(PreparedRouteSet routes) : routes_(std::move(routes)) {}

  // The route set's own texts (they are the registry interface's) and the
  // step's error unchanged.
  base::Error WithPrimaryRegistryCapability(const CapabilityStep& step) const override;
  base::Error WithRetryRegistryCapability(const CapabilityStep& step) const override;

 private:
  PreparedRouteSet routes_;
};

}  // namespace csppostjoin
