// The product's forwarding to its package, each inside a use of the product
// (mobile_companion_product_detach.cpp has its queries on the detach
// control).
#include "companion/csplocalpackage/mobile_companion_product.h"

#include <memory>
#include <string>
#include <utility>

#include "companion/cspbootstrap/server.h"
#include "companion/cspcompanionrecords/connection_info_publication.h"
#include "companion/csplocalpackage/local_package.h"
#include "companion/cspsessionhosts/direct_lan_config.h"
#include "companion/cspsessionhosts/direct_lan_host.h"
#include "companion/cspsessionhosts/product_run_config.h"

namespace csplocalpackage {

cspcompanionrecords::Settings MobileCompanionProduct::Settings() {
  auto [pkg, release] = beginPackageUse();
  if (!pkg) return {};
  auto settings = pkg->Settings();
  release();
  return settings;
}

base::Result<cspidentity::Binding> MobileCompanionProduct::EnsureCompanionIdentity(
    const LocalIdentityConfig& config) {
  auto [pkg, release] = beginPackageUse();
  if (!pkg) return base::Fail(ErrMobileProductUnavailable);
  auto binding = ::cspcompanionrecords::EnsureCompanionIdentity(
      pkg->vault(), pkg->authority().get(), config.Realm, config.PublicID, config.DisplayName,
      config.Random, config.Clock);
  release();
  return binding;
}

base::Result<cspcompanionrecords::ConnectionInfoPublication>
MobileCompanionProduct::PrepareProductConnection(const base::Context& ctx) {
  auto use = beginContextUse(ctx);
  if (!use.package) return base::Fail(ErrMobileProductUnavailable);
  auto publication = use.package->PrepareProductConnection(use.ctx);
  use.release();
  return publication;
}

bool MobileCompanionProduct::AbandonPreparedProductConnection(
    const cspcompanionrecords::ConnectionInfoPublication& publication) {
  auto [pkg, release] = beginPackageUse();
  if (!pkg) return false;
  bool abandoned = pkg->AbandonPreparedProductConnection(publication);
  release();
  return abandoned;
}

base::Result<base::WallTime> MobileCompanionProduct::RegistryTime() {
  auto [pkg, release] = beginPackageUse();
  if (!pkg) return base::Fail(ErrMobileRegistryTimeUnavailable);
  auto time = pkg->RegistryTime();
  release();
  return time;
}

base::Result<base::WallTime> MobileCompanionProduct::MaintenanceTime() {
  auto [pkg, release] = beginPackageUse();
  if (!pkg) return base::Fail(ErrMobileMaintenanceTimeUnavailable);
  auto time = pkg->MaintenanceTime();
  release();
  return time;
}

base::Error MobileCompanionProduct::RunProductConnectionObserved(
    const base::Context& ctx, cspsessionhosts::ProductRunConfig config,
    std::function<base::Error()> relayOpened, std::function<base::Error()> published,
    std::function<base::Error()> ready) {
  if (!relayOpened || !published || !ready) return ErrMobileObservedProductUnavailable;
  auto use = beginContextUse(ctx);
  if (!use.package) return ErrMobileObservedProductUnavailable;
  base::Error err = use.package->RunProductConnectionObserved(
      use.ctx, std::move(relayOpened), std::move(published), std::move(ready), std::move(config));
  use.release();
  return err;
}

base::Error MobileCompanionProduct::ServeProductRegistryBootstrap(
    const base::Context& ctx, cspbootstrap::ServerConfig config,
    const cspsessionhosts::ProductRunConfig& run, bool publicRelay) {
  auto use = beginContextUse(ctx);
  if (!use.package) return ErrMobileRegistryBootstrapUnavailable;
  base::Error err =
      use.package->ServeProductRegistryBootstrap(use.ctx, publicRelay, std::move(config), run);
  use.release();
  return err;
}

base::Result<std::shared_ptr<cspsessionhosts::DirectLANHost>>
MobileCompanionProduct::StartDirectLAN(const base::Context& ctx,
                                       const cspsessionhosts::DirectLANConfig& config) {
  // The start's own use of the product, through its port.
  return ::cspcompanionruntime::StartDirectLAN(
      static_cast<cspcompanionruntime::MobileDirectLANProduct&>(*this), ctx, config);
}

}  // namespace csplocalpackage
