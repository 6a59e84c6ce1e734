#include "companion/cspregistryv2/mobile_target_preparation.h"
#include "companion/cspregistryv2/target_route.h"

namespace cspregistryv2 {

base::Error mobileOwnedRouteLookupFailure(ownedRouteLookupStage stage, base::Error cause) {
  return NewMobileTargetPreparationError(static_cast<std::uint8_t>(stage), std::move(cause));
}

}  // namespace cspregistryv2
