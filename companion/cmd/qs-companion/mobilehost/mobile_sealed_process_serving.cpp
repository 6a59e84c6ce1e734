// What the open Mobile product process does for its serve loop and workers
// once it is open: the Mobile-routed Login host, the owner's detach control
// and the controllers' presentations, and the close.
#include "companion/cmd/qs-companion/mobilehost/mobile_sealed_process.h"

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <system_error>
#include <utility>

#include "companion/cmd/qs-companion/mobilelane/consent_prompts.h"
#include "companion/cmd/qs-companion/mobilelane/stream.h"
#include "companion/cmd/qs-companion/nativesession/sessions.h"
#include "companion/cmd/qs-companion/productconsole/local_access_choice.h"
#include "companion/cmd/qs-companion/productinvitation/product_invitation.h"
#include "companion/cmd/qs-companion/productlan/lan_listener.h"
#include "companion/csplocalpackage/mobile_companion_product.h"
#include "companion/csplocalpackage/mobile_routed_login_host.h"
#include "companion/cspsessionhosts/direct_lan_host.h"
#include "companion/cspsessionhosts/login_host_types.h"

namespace mobilehost {

// ---- Login host ---------------------------------------------------------------

base::Error sealedMobileProductProcess::activateMobileHost() {
  if (!product_) return ErrMobileLoginHostUnavailable;
  std::unique_lock lock(mobileHostMu_);
  if (mobileHost_) return {};
  base::Result<std::shared_ptr<csplocalpackage::MobileRoutedProductHost>> host =
      csplocalpackage::OpenMobileRoutedProductHost(product_.get(), *mobileHostConfig_);
  if (!host) return host.error();
  mobileHost_ = *host;
  return {};
}

void sealedMobileProductProcess::retireMobileHost() {
  std::shared_ptr<csplocalpackage::MobileRoutedProductHost> host;
  {
    std::unique_lock lock(mobileHostMu_);
    host = std::exchange(mobileHost_, nullptr);
  }
  if (host) host->Close();
  if (mobileCaller_) (void)mobileCaller_->Close();
}

base::Error sealedMobileProductProcess::runMobileLogin(const base::Context& ctx,
                                                       std::shared_ptr<cspcarrier::Conn> connection,
                                                       cspsessionhosts::LocalLoginConsent consent,
                                                       mobileLoginReadinessObserver ready) {
  std::shared_ptr<csplocalpackage::MobileRoutedProductHost> host;
  {
    std::shared_lock lock(mobileHostMu_);
    host = mobileHost_;
  }
  if (!host) return ErrMobileLoginHostUnavailable;
  if (auto stream = std::dynamic_pointer_cast<mobilelane::mobileProductStream>(connection)) {
    const std::string id = stream->ID();
    return host->RunStreamObserved(ctx, std::move(connection), id, std::move(consent),
                                   std::move(ready));
  }
  if (!ready) return csplocalpackage::ErrMobileRoutedReadinessObserverRequired;
  return host->RunObserved(ctx, std::move(connection), std::move(consent), std::move(ready));
}

// ---- Detach forwarding -------------------------------------------------------

base::Result<std::string> sealedMobileProductProcess::handleDetach(const base::Context& ctx,
                                                                   std::string_view payload) {
  if (!product_) return base::Fail(csplocalpackage::ErrMobileCompanionDetachControlUnavailable);
  return product_->HandleAuthenticatedMobileOwnerControl(
      ctx, payload, productconsole::productHandoverMediaConsent(developmentArms_, nativePackage_));
}

bool sealedMobileProductProcess::mobileDetached() { return product_ && product_->MobileDetached(); }

bool sealedMobileProductProcess::mobileDetachInProgress() {
  return product_ && product_->MobileDetachInProgress();
}

bool sealedMobileProductProcess::invalidatePreparedDirectDetach(const base::Context& ctx) {
  return product_ && product_->InvalidatePreparedDirectDetach(ctx);
}

// ---- Presentation ------------------------------------------------------------

void sealedMobileProductProcess::observeControllerPresentation(
    const csplocalaccess::PresentationNotice& notice) {
  if (!presentationLane_) return;
  std::optional<mobilelane::MobilePresentationCard> card;
  if (notice.Card) card = mobilelane::MobileCard(*notice.Card);
  presentationLane_->OfferControllerPresentation(notice.Version, notice.ConnectionLabel, card);
}

// ---- Close -------------------------------------------------------------------

base::Error sealedMobileProductProcess::close() {
  std::call_once(closeOnce_, [this] { closeErr_ = closeOnce(); });
  return closeErr_;
}

base::Error sealedMobileProductProcess::closeOnce() {
  // 1. Close the direct status.
  directStatus_.close(localAccessPath_);
  // 2. Take the retired LAN listeners.
  std::set<std::shared_ptr<productlan::retiredProductLAN>> retired;
  {
    std::lock_guard lock(lanMu_);
    retired.swap(lanRetired_);
  }
  // 3. Close the current LAN listener with its invitation, host and caller.
  lanListenerState lan = takeLAN();
  if (lan.invitation) lan.invitation->close();
  lan.cancel();
  if (lan.host) lan.host->Close();
  if (lan.caller) (void)lan.caller->Close();
  // 4. Stop the retired LAN listeners.
  for (const auto& r : retired) r->stop();
  // 5. Remove the LAN access file.
  if (!lanAccessPath_.empty()) {
    std::error_code ec;
    std::filesystem::remove(lanAccessPath_, ec);
  }
  // 6. Retire the direct local guide.
  retireDirectLocalGuide();
  // 7. Close the mobile login host.
  std::shared_ptr<csplocalpackage::MobileRoutedProductHost> host;
  {
    std::shared_lock lock(mobileHostMu_);
    host = mobileHost_;
  }
  if (host) host->Close();
  // 8. Close the direct caller, keeping its error.
  std::shared_ptr<nativesession::productNativeSessions> direct;
  {
    std::lock_guard lock(directCallerMu_);
    direct = directCaller_;
  }
  base::Error first;
  if (direct) first = direct->Close();
  // 9. Close the mobile caller and the product, remove the native run root; keep the first error.
  auto keep = [&first](base::Error err) {
    if (!first && err) first = std::move(err);
  };
  if (mobileCaller_) keep(mobileCaller_->Close());
  if (product_) keep(product_->Close());
  if (!nativeRoot_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(nativeRoot_, ec);
    if (ec) keep(ErrMobileNativeRunRootRemoval);
  }
  // The retired listeners' watchers hold the process; they end with their
  // listeners, which are stopped now.
  (void)lanWatchers_->Wait(base::Context::Background());
  return first;
}

}  // namespace mobilehost
