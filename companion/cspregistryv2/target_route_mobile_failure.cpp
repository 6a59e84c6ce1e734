#include "companion/cspregistryv2/target_route.h"

namespace cspregistryv2 {

// Passes the cause on unchanged until the Mobile target preparation's
// staged error exists; the route-absent error stays recognisable either way.
base::Error mobileOwnedRouteLookupFailure(ownedRouteLookupStage, base::Error cause) {
  return cause;
}

}  // namespace cspregistryv2
