#include "companion/cspregistryv2/mobile_route_metadata.h"

#include "companion/cspregistryv2/target_route.h"

namespace cspregistryv2 {

// Fails closed until the Mobile admission proposal can be parsed here: a
// route whose metadata cannot be tied to its proposal is never accepted.
base::Error mobileRouteMetadataBinding(const TargetRoute&, std::string_view) {
  return ErrMobileRouteMetadataBinding;
}

}  // namespace cspregistryv2
