// Makes prepared route sets for tests whose capabilities name no real
// enrollment: the route set is parent-bound, the contexts stay empty (not
// part of the library).
#pragma once

#include <memory>

#include "companion/csppostjoin/prepared_route_set.h"

namespace csppostjoin {

class PreparedRouteSetTestPeer {
 public:
  static PreparedRouteSet FromParentBound(parentBoundRouteSet routes) {
    auto state = std::make_shared<preparedRouteSetState>();
    state->routeSet = std::move(routes);
    return PreparedRouteSet(std::move(state));
  }
};

}  // namespace csppostjoin
