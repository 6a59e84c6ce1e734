// The companion's prepared route set and status-2 reconciliation as the
// post-join ticket operations see them: the primary and retry capabilities
// lent one step at a time, each with the registry's projection of it (route
// identifiers, parent, binding digests, artifact service authority,
// capability digest).
#pragma once

#include "companion/csppostjoin/prepared_route_set.h"
#include "companion/csppostjoin/status2_prepared.h"
#include "companion/cspregistryv2/post_join_retry_material.h"
#include "companion/cspregistryv2/post_join_route_set.h"

namespace cspregistryv2 {

// The registry's projection of one capability.
PostJoinCapabilityProjection registryProjection(
    const csppostjoin::RegistryCapabilityProjection& projection);

class RegistryRouteSet final : public PostJoinRouteSet {
 public:
  explicit RegistryRouteSet(csppostjoin::PreparedRouteSet routes) : routes_(std::move(routes)) {}

  // The route set's own errors (which are this interface's) and the step's
  // error unchanged.
  base::Error WithPrimaryRegistryCapability(const CapabilityStep& step) const override;
  base::Error WithRetryRegistryCapability(const CapabilityStep& step) const override;

  const csppostjoin::PreparedRouteSet& routes() const { return routes_; }

 private:
  csppostjoin::PreparedRouteSet routes_;
};

// A prepared status-2 reconciliation: its retry release verified again
// against a RegistryRouteSet and lent with that route set's retry capability.
class RegistryStatus2Reconciliation final : public PostJoinStatus2Reconciliation {
 public:
  explicit RegistryStatus2Reconciliation(csppostjoin::PreparedStatus2Reconciliation reconciliation)
      : reconciliation_(std::move(reconciliation)) {}

  // csppostjoin::ErrRetryControllerMaterialUnavailable for a route set that is
  // not a RegistryRouteSet or without a step; otherwise the reconciliation's
  // WithRetryControllerMaterial errors and the step's unchanged.
  base::Error WithRetryControllerMaterial(const PostJoinRouteSet& routes,
                                          const ControllerStep& step) const override;

 private:
  csppostjoin::PreparedStatus2Reconciliation reconciliation_;
};

}  // namespace cspregistryv2
