// Sealing the product's configuration, opening and closing it, and its uses.
#include "companion/csplocalpackage/mobile_companion_product.h"

#include <algorithm>
#include <utility>

#include "base/encoding.h"
#include "companion/cspcompanionruntime/mobile_detach_control.h"
#include "companion/cspcompanionruntime/mobile_media_handover.h"
#include "companion/cspcompanionruntime/runtime.h"
#include "companion/cspfeature/gate.h"
#include "companion/csplocalpackage/local_package.h"
#include "companion/csplocalpackage/package_ports.h"

namespace csplocalpackage {

namespace {

bool allZero(const cspcompanionrecords::MobileControlEpoch& epoch) {
  return std::all_of(epoch.begin(), epoch.end(), [](std::uint8_t b) { return b == 0; });
}

base::SecretBytes secretOf(std::string_view text) {
  return base::SecretBytes(
      base::ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

std::string textOf(const base::SecretBytes& secret) {
  return std::string(reinterpret_cast<const char*>(secret.data()), secret.size());
}

// The sealing's rules over the parts a configuration keeps.
bool sealable(
    const cspfeature::Gate* gate, std::string_view root, std::size_t passphraseSize,
    const cspendpointcatalog::MobileDetachProductAdapter* preset,
    const std::shared_ptr<cspcompanionrecords::MobileCompanionAuthenticatedControl>& control,
    const cspcompanionrecords::MobileControlEpoch& epoch, std::string_view sessionID) {
  return gate != nullptr && !root.empty() && passphraseSize > 0 && preset == nullptr &&
         control != nullptr && !allZero(epoch) &&
         cspcompanionrecords::validMobileIdentifier(sessionID);
}

// A release that runs `fn` the first time only; always callable.
std::function<void()> releaseOnce(std::function<void()> fn) {
  auto once = std::make_shared<std::once_flag>();
  return [once, fn = std::move(fn)] { std::call_once(*once, fn); };
}

}  // namespace

base::Result<MobileCompanionProductConfig> NewMobileCompanionProductConfig(
    const MobileCompanionPackageSettings& package, std::string_view sessionID,
    const cspcompanionrecords::MobileControlEpoch& epoch,
    std::shared_ptr<cspcompanionrecords::MobileCompanionAuthenticatedControl> control) {
  if (!sealable(package.Gate, package.Root, package.Passphrase.size(), package.MobileDetachProduct,
                control, epoch, sessionID)) {
    return base::Fail(ErrMobileProductConfig);
  }
  MobileCompanionProductConfig sealed;
  sealed.gate_ = package.Gate;
  sealed.root_ = package.Root;
  sealed.passphrase_ = secretOf(package.Passphrase);
  sealed.createVault_ = package.CreateVault;
  sealed.refusedWords_.reserve(package.RefusedPassphraseWords.size());
  for (const auto& word : package.RefusedPassphraseWords)
    sealed.refusedWords_.push_back(secretOf(word));
  if (package.InitialSettings) sealed.initialSettings_.emplace(*package.InitialSettings);
  sealed.initialSettingsWhereNone_ = package.InitialSettingsWhereNone;
  sealed.now_ = package.Now;
  sealed.securityRelay_ = package.SecurityRelay;
  sealed.sessionID_ = std::string(sessionID);
  sealed.epoch_ = epoch;
  sealed.control_ = std::move(control);
  return sealed;
}

base::Result<std::shared_ptr<MobileCompanionProduct>> OpenMobileCompanionProduct(
    const MobileCompanionProductConfig& config) {
  // 1. Refuse a configuration that cannot be sealed.
  if (!sealable(config.gate_, config.root_, config.passphrase_.size(), config.presetAdapter_,
                config.control_, config.epoch_, config.sessionID_)) {
    return base::Fail(ErrMobileProductStart);
  }
  // 2, 3. Make the product with its session, epoch and Mobile detach adapter.
  std::shared_ptr<MobileCompanionProduct> product(new MobileCompanionProduct());
  product->sessionID_ = config.sessionID_;
  product->epochText_ = cspcompanionrecords::mobileControlEpochText(config.epoch_);
  product->adapter_ = std::make_unique<cspcompanionruntime::mobileCompanionDetachProductAdapter>(
      product->sessionID_, product->epochText_, config.control_);

  // 4: fresh copies of the list and the record.
  LocalPackageConfig open;
  open.Gate = config.gate_;
  open.Root = config.root_;
  open.Passphrase = textOf(config.passphrase_);
  open.CreateVault = config.createVault_;
  open.RefusedPassphraseWords.reserve(config.refusedWords_.size());
  for (const auto& word : config.refusedWords_) open.RefusedPassphraseWords.push_back(textOf(word));
  open.MobileDetachProduct = product->adapter_.get();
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

  // 6. Make the Mobile detach control.
  cspcompanionruntime::mobileCompanionDetachControlConfig control;
  control.runtime = pkg->runtime();
  control.sessionID = product->sessionID_;
  control.controlEpoch = product->epochText_;
  control.workerContext = operation.ctx;
  control.workerCancel = operation.cancel;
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
  product->detach_ =
      std::make_shared<cspcompanionruntime::mobileCompanionDetachControl>(std::move(control));

  // 7. Install the maintenance source claimant if the control is one.
  if (auto source =
          std::dynamic_pointer_cast<cspcompanionrecords::mobileCompanionMaintenanceSourceControl>(
              config.control_);
      source && pkg->runtime()) {
    pkg->runtime()->continuations().installClaimant(
        cspcompanionruntime::boundMaintenanceSourceClaimant(product->sessionID_,
                                                            product->epochText_, source));
  }
  // 8. Hand out the product.
  return product;
}

base::Error closeMobileCompanionProduct(const std::shared_ptr<MobileCompanionProduct>& product) {
  return product ? product->Close() : base::Error();
}

MobileCompanionProduct::~MobileCompanionProduct() { Close(); }

base::Error MobileCompanionProduct::Close() {
  std::call_once(once_, [this] { closeErr_ = closeOnce(); });
  return closeErr_;
}

base::Error MobileCompanionProduct::closeOnce() {
  // 1. Mark the product closed; take its package, its detach control and the operation's cancel.
  std::unique_ptr<LocalPackage> local;
  std::shared_ptr<cspcompanionruntime::mobileCompanionDetachControl> detach;
  base::CancelFunc cancel;
  {
    std::unique_lock lock(mu_);
    closed_ = true;
    cancel = operationCancel_;
    local = std::move(local_);
    detach = std::move(detach_);
  }
  // 2. Cancel the operation context.
  cancel();
  // 3. Close the detach control and wait for it.
  if (detach) detach->closeAndWait();
  // 4: only uses begun before closed_ was set remain, and their contexts
  // have ended.
  operationUses_.Wait(base::Context::Background());
  // 5. Close the package and drop the direct LAN ports.
  base::Error err = local ? local->Close() : base::Error();
  directPorts_.reset();
  return err;
}

std::pair<LocalPackage*, std::function<void()>> MobileCompanionProduct::beginPackageUse() {
  std::unique_lock lock(mu_);
  if (closed_ || !local_) return {nullptr, [] {}};
  operationUses_.Add(1);
  return {local_.get(), releaseOnce([this] { operationUses_.Done(); })};
}

std::pair<cspcompanionruntime::DirectLANPorts*, std::function<void()>>
MobileCompanionProduct::beginLocalUse() {
  auto [pkg, release] = beginPackageUse();
  // directPorts_ changes only in Close, after every use has ended.
  return {pkg ? directPorts_.get() : nullptr, std::move(release)};
}

MobileCompanionProduct::contextUse MobileCompanionProduct::beginContextUse(
    const base::Context& ctx) {
  if (ctx.Done()) return {nullptr, base::Context(), [] {}};
  auto [pkg, release] = beginPackageUse();
  if (!pkg) return {nullptr, base::Context(), [] {}};
  auto derived = base::WithCancel(ctx);
  // Ends at once when closing has begun meanwhile.
  auto link = std::make_shared<base::ContextLink>(derived.cancel.Link(operationContext_));
  return {pkg, derived.ctx,
          releaseOnce([link, cancel = derived.cancel, release = std::move(release)] {
            link->Undo();
            cancel();
            release();
          })};
}

std::shared_ptr<cspcompanionruntime::mobileCompanionDetachControl>
MobileCompanionProduct::openDetach() {
  std::shared_lock lock(mu_);
  if (closed_) return nullptr;
  return detach_;
}

}  // namespace csplocalpackage
