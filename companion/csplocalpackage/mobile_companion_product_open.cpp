// Opening a Mobile companion product from its sealed configuration: its
// package, direct LAN ports, operation context and Mobile detach control.
#include <memory>
#include <string>
#include <utility>

#include "base/context.h"
#include "companion/csplocalpackage/local_package.h"
#include "companion/csplocalpackage/mobile_companion_product.h"
#include "companion/csplocalpackage/mobile_companion_product_internal.h"
#include "companion/csplocalpackage/mobile_product_sealing.h"
#include "companion/csplocalpackage/package_ports.h"

namespace csplocalpackage {

namespace {

std::string textOf(const base::SecretBytes& secret) {
  return std::string(reinterpret_cast<const char*>(secret.data()), secret.size());
}

}  // namespace

base::Result<std::shared_ptr<MobileCompanionProduct>> OpenMobileCompanionProduct(
    const MobileCompanionProductConfig& config) {
  // 1. Refuse a configuration that cannot be sealed.
  if (!sealable(config.gate_, config.root_, config.passphrase_.size(), config.presetAdapter_,
                config.control_, config.epoch_, config.sessionID_)) {
    return base::Fail(ErrMobileProductStart);
  }
  // 2, 3. Make the product with its session, epoch and Mobile detach adapter.
  std::shared_ptr<MobileCompanionProduct> product(new MobileCompanionProduct());
  auto* adapter = openMobileDetachAdapter(*product, config);

  // 4: fresh copies of the list and the record.
  LocalPackageConfig open;
  open.Gate = config.gate_;
  open.Root = config.root_;
  open.Passphrase = textOf(config.passphrase_);
  open.CreateVault = config.createVault_;
  open.RefusedPassphraseWords.reserve(config.refusedWords_.size());
  for (const auto& word : config.refusedWords_) open.RefusedPassphraseWords.push_back(textOf(word));
  open.MobileDetachProduct = adapter;
  open.Now = config.now_;
  if (config.initialSettings_) open.InitialSettings.emplace(*config.initialSettings_);
  open.InitialSettingsWhereNone = config.initialSettingsWhereNone_;
  open.SecurityRelay = config.securityRelay_;
  auto opened = OpenLocalPackage(std::move(open));
  if (!opened) {
    // The product never opened: nothing to close.
    product->closed_ = true;
    std::call_once(product->once_, [] {});
    return base::Fail(opened.error());
  }
  product->local_ = std::move(*opened);
  LocalPackage* pkg = product->local_.get();
  product->directPorts_ = std::make_unique<packageDirectLANPorts>(*pkg);

  // 5. Make the operation context.
  auto operation = base::WithCancel(base::Context::Background());
  product->operationContext_ = operation.ctx;
  product->operationCancel_ = operation.cancel;

  // 6, 7. Make the Mobile detach control and install the maintenance source
  // claimant if the control is one.
  openMobileDetachControl(*product, config, pkg, operation.ctx, operation.cancel);
  // 8. Hand out the product.
  return product;
}

}  // namespace csplocalpackage
