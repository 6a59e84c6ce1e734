// What a post-join retry controller ticket needs of the status-2
// reconciliation that the login flow holds: its verified retry release,
// checked again against the companion's route set, lent together with the
// route set's retry capability. RegistryStatus2Reconciliation
// (post_join_prepared_routes.h) implements it over csppostjoin's
// PreparedStatus2Reconciliation.
#pragma once

#include <functional>

#include "base/bytes.h"
#include "base/error.h"
#include "companion/cspregistryv2/post_join_route_set.h"

namespace cspregistryv2 {

class PostJoinStatus2Reconciliation {
 public:
  // Gets private copies of the retry capability and of the encoded signed
  // retry release (both wiped after the step) and the capability's projection.
  using ControllerStep = std::function<base::Error(
      base::ByteView capability, base::ByteView release, const PostJoinCapabilityProjection&)>;

  virtual ~PostJoinStatus2Reconciliation() = default;

  // Verifies the release against `routes` (core, retry capability digest,
  // release, waiting observation), then runs `step` with the retry capability
  // and returns its result unchanged. The reconciliation's own errors when the
  // release is missing or does not verify; the route set's retry capability
  // errors.
  virtual base::Error WithRetryControllerMaterial(const PostJoinRouteSet& routes,
                                                  const ControllerStep& step) const = 0;
};

}  // namespace cspregistryv2
