// Sealing the product's configuration, closing the product, and its uses
// (mobile_companion_product_open.cpp opens it).
#include "companion/csplocalpackage/mobile_companion_product.h"

#include <memory>
#include <mutex>
#include <utility>

#include "base/bytes.h"
#include "companion/cspcompanionruntime/direct_lan_ports.h"
#include "companion/cspcompanionruntime/mobile_detach_control.h"
#include "companion/csplocalpackage/local_package.h"
#include "companion/csplocalpackage/mobile_product_sealing.h"

namespace csplocalpackage {

namespace {

base::SecretBytes secretOf(std::string_view text) {
  return base::SecretBytes(
      base::ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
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

base::Error closeMobileCompanionProduct(const std::shared_ptr<MobileCompanionProduct>& product) {
  return product ? product->Close() : base::Error();
}

MobileCompanionProduct::MobileCompanionProduct() = default;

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
