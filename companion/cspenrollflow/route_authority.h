// What the enrollment flow needs of the companion's post-join route-set
// authority (one per product connection). The authority itself lives with the
// post-join reconciliation; this interface is the part the flow calls and
// passes to the supervisor.
#pragma once

#include <functional>

#include "base/error.h"
#include "base/wall_time.h"
#include "companion/cspenroll/records.h"
#include "companion/cspidentity/binding.h"

namespace cspenrollflow {

class CompanionRouteSetAuthority {
 public:
  virtual ~CompanionRouteSetAuthority() = default;

  // A step run under the authority; given the authority time.
  using Step = std::function<base::Error(base::WallTime authorityTime)>;

  // Holds the authority's commit lock and the registry trust store's current
  // authority for the whole call; takes as authority time the later of `now`
  // and the trust store's time (both non-zero and not before 1970), requires
  // the consent's route set to be current at that time for the two bindings,
  // then runs `step` with the authority time and returns its error unchanged.
  // Its own failures (no step, no trust store, closed, time, route set not
  // current) give "post-Join Companion commit authority rejected".
  virtual base::Error WithCurrentRouteSet(base::WallTime now, const Step& step,
                                          const cspenroll::EnrollmentConsent& consent,
                                          const cspidentity::Binding& agent,
                                          const cspidentity::Binding& companion) = 0;
};

}  // namespace cspenrollflow
