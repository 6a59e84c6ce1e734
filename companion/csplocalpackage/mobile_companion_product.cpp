// Sealing the product's configuration and the product's uses
// (mobile_companion_product_open.cpp opens it,
// mobile_companion_product_close.cpp closes it).
#include "companion/csplocalpackage/mobile_companion_product.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>

#include "base/bytes.h"
#include "base/context.h"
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
