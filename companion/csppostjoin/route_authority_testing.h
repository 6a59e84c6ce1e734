// Reaches the route set authority's key buffer for tests (not part of the
// library).
#pragma once

#include "companion/csppostjoin/route_authority.h"

namespace csppostjoin {

class RouteAuthorityTestPeer {
 public:
  // The authority's own copy of the private key; empty once it is closed.
  static base::ByteView Key(const CompanionRouteSetAuthority& a) {
    return a.companionPrivate_.view();
  }
};

}  // namespace csppostjoin
