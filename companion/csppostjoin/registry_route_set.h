// A prepared route set as the registry operations see it: the primary and
// retry capabilities lent one step at a time, with the registry's projection
// of each (route identifiers, parent, binding digests, artifact service
// authority, capability digest).
#pragma once

#include "companion/csppostjoin/prepared_route_set.h"
#include "companion/csppostjoin/status2_prepared.h"
#include "companion/cspregistryv2/post_join_retry_material.h"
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

  const PreparedRouteSet& routes() const { return routes_; }

 private:
  PreparedRouteSet routes_;
};

// A prepared status-2 reconciliation as the registry operations see it: its
// retry release verified again against a RegistryRouteSet and lent with that
// route set's retry capability.
class RegistryStatus2Reconciliation final : public cspregistryv2::PostJoinStatus2Reconciliation {
 public:
  explicit RegistryStatus2Reconciliation(PreparedStatus2Reconciliation reconciliation)
      : reconciliation_(std::move(reconciliation)) {}

  // ErrRetryControllerMaterialUnavailable for a route set that is not a
  // RegistryRouteSet or without a step; otherwise WithRetryControllerMaterial's
  // errors and the step's unchanged.
  base::Error WithRetryControllerMaterial(const cspregistryv2::PostJoinRouteSet& routes,
                                          const ControllerStep& step) const override;

 private:
  PreparedStatus2Reconciliation reconciliation_;
};

}  // namespace csppostjoin
