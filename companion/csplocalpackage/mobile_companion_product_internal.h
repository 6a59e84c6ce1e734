// The steps of OpenMobileCompanionProduct that make the product's Mobile
// detach parts, apart from the package opening (within the package; not
// part of its interface).
#pragma once

#include "base/context.h"
#include "companion/csplocalpackage/mobile_companion_product.h"

namespace cspendpointcatalog {
class MobileDetachProductAdapter;
}  // namespace cspendpointcatalog

namespace csplocalpackage {

class LocalPackage;

// Steps 2 and 3: the session, the epoch text and the Mobile detach product
// adapter over the sealed control. Returns the adapter, which the product owns.
cspendpointcatalog::MobileDetachProductAdapter* openMobileDetachAdapter(
    MobileCompanionProduct& product, const MobileCompanionProductConfig& config);

// Steps 6 and 7: the Mobile detach control over the opened package `pkg`
// with its workers on the operation context, and the maintenance source
// claimant when the sealed control is one.
void openMobileDetachControl(MobileCompanionProduct& product,
                             const MobileCompanionProductConfig& config, LocalPackage* pkg,
                             const base::Context& workerContext,
                             const base::CancelFunc& workerCancel);

}  // namespace csplocalpackage
