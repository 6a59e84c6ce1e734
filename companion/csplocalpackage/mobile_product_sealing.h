// The rules a Mobile companion product's configuration must meet to be
// sealed, and again to be opened (within the package; not part of its
// interface).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "companion/cspcompanionrecords/mobile_companion_control.h"
#include "companion/cspcompanionrecords/mobile_companion_identifiers.h"

namespace cspendpointcatalog {
class MobileDetachProductAdapter;
}  // namespace cspendpointcatalog
namespace cspfeature {
class Gate;
}  // namespace cspfeature

namespace csplocalpackage {

inline bool epochAllZero(const cspcompanionrecords::MobileControlEpoch& epoch) {
  return std::all_of(epoch.begin(), epoch.end(), [](std::uint8_t b) { return b == 0; });
}

// The sealing's rules over the parts a configuration keeps.
inline bool sealable(
    const cspfeature::Gate* gate, std::string_view root, std::size_t passphraseSize,
    const cspendpointcatalog::MobileDetachProductAdapter* preset,
    const std::shared_ptr<cspcompanionrecords::MobileCompanionAuthenticatedControl>& control,
    const cspcompanionrecords::MobileControlEpoch& epoch, std::string_view sessionID) {
  return gate != nullptr && !root.empty() && passphraseSize > 0 && preset == nullptr &&
         control != nullptr && !epochAllZero(epoch) &&
         cspcompanionrecords::validMobileIdentifier(sessionID);
}

}  // namespace csplocalpackage
