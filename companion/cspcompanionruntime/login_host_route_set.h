// How a Login host's vault login store restores a persisted post-join route
// set: as the route authority prepared it, so that the store can check it
// again at each Login.
#pragma once

#include "companion/cspsupervisor/enrollment_graph.h"

namespace cspcompanionruntime {

// csppostjoin::RestorePreparedRouteSet's route set as the supervisor's
// prepared route set; its error as is.
cspsupervisor::RouteSetRestorer loginHostRouteSetRestorer();

}  // namespace cspcompanionruntime
