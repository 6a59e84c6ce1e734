// The Mobile detach parts a Mobile companion product opens with: its detach
// product adapter, its detach control and the maintenance source claimant.
#include <memory>
#include <utility>

#include "base/context.h"
#include "companion/cspcompanionruntime/mobile_cleanup_adapter.h"
#include "companion/cspcompanionruntime/mobile_detach_control.h"
#include "companion/cspcompanionruntime/mobile_media_handover.h"
#include "companion/cspcompanionruntime/mobile_source_claimant.h"
#include "companion/cspcompanionruntime/runtime.h"
#include "companion/csplocalpackage/local_package.h"
#include "companion/csplocalpackage/mobile_companion_product.h"
#include "companion/csplocalpackage/mobile_companion_product_internal.h"

namespace csplocalpackage {

cspendpointcatalog::MobileDetachProductAdapter* openMobileDetachAdapter(
    MobileCompanionProduct& product, const MobileCompanionProductConfig& config) {
  product.sessionID_ = config.sessionID_;
  product.epochText_ = cspcompanionrecords::mobileControlEpochText(config.epoch_);
  product.adapter_ = std::make_unique<cspcompanionruntime::mobileCompanionDetachProductAdapter>(
      product.sessionID_, product.epochText_, config.control_);
  return product.adapter_.get();
}

void openMobileDetachControl(MobileCompanionProduct& product,
                             const MobileCompanionProductConfig& config, LocalPackage* pkg,
                             const base::Context& workerContext,
                             const base::CancelFunc& workerCancel) {
  // 6. Make the Mobile detach control.
  cspcompanionruntime::mobileCompanionDetachControlConfig control;
  control.runtime = pkg->runtime();
  control.sessionID = product.sessionID_;
  control.controlEpoch = product.epochText_;
  control.workerContext = workerContext;
  control.workerCancel = workerCancel;
  control.continuationTarget = [pkg]() -> base::Result<cspidentity::Binding> {
    auto material =
        cspcompanionrecords::companionIdentityMaterial(pkg->vault(), pkg->authority().get());
    if (!material) return base::Fail(material.error());
    material->PrivateKey.Clear();
    return std::move(material->Binding);
  };
  control.continuationPublication = [pkg](const cspsessionhosts::maintenanceDigest& digest) {
    return pkg->maintenancePublication(digest);
  };
  control.handoverMedia = cspcompanionruntime::handoverMediaLocked;
  product.detach_ =
      std::make_shared<cspcompanionruntime::mobileCompanionDetachControl>(std::move(control));

  // 7. Install the maintenance source claimant if the control is one.
  if (auto source =
          std::dynamic_pointer_cast<cspcompanionrecords::mobileCompanionMaintenanceSourceControl>(
              config.control_);
      source && pkg->runtime()) {
    pkg->runtime()->continuations().installClaimant(
        cspcompanionruntime::boundMaintenanceSourceClaimant(product.sessionID_, product.epochText_,
                                                            source));
  }
}

}  // namespace csplocalpackage
