// The package as the product hosts' ports see it. LocalPackage's own
// accessors keep their names (runtime(), RegistryTime()), which these ports
// use with other result types, so each port is a small view over an open
// package; the package must outlive the view.
//
//   packageCurlPorts curl(*pkg);
//   auto host = StartProductCurlHost(&curl, builders, ctx, config);
//   packageInstallationServices services(*pkg);
//   ... InstallationGrantPreparation{..., &services, &pkg->installationAuthority()} ...
//
// What the package does not hold yet reads as absent: it keeps no product
// connections (so no post-join proof context, connection trust, manifest or
// connection release) and no protected installation identity store (so no
// installation provider). Those answers are nullopt, null, empty or
// ErrRuntimeAuthorityUnavailable, which the installation grant turns into
// its own refusal.
//
// This header holds the direct LAN host's ports; the curl host's are in
// package_curl_ports.h and the installation grant's services in
// package_installation_services.h.
#pragma once

#include <memory>

#include "companion/cspcompanionruntime/direct_lan_ports.h"

namespace csplocalpackage {

class LocalPackage;

// The direct LAN host's package: the package's runtime, its companion
// identity and OPAQUE setup read from its vault (under its authority lock
// for the identity), the companion consent of productConsentForCompanion,
// the package's registry setup handlers (none where the package may not
// own setups), the real direct LAN callbacks (with a join
// resolver of each start's own on the runtime's time and the runtime's
// maintenance continuation store), the real Join run callbacks and Login
// bindings, and the real protocol host.
//
//   packageDirectLANPorts ports(*pkg);
//   auto host = StartDirectLAN(ports, ctx, config);
class packageDirectLANPorts final : public cspcompanionruntime::DirectLANPorts {
 public:
  explicit packageDirectLANPorts(LocalPackage& pkg) : pkg_(pkg) {}
  std::shared_ptr<cspsessionhosts::SessionHostRuntime> runtime() override;
  base::Result<cspcompanionrecords::CompanionIdentityMaterial> companionIdentityMaterial() override;
  base::Result<cspcompanionrecords::ProductCompanionConsent> productConsentForCompanion(
      const cspsupervisor::ConsentRequest& consent, const cspidentity::Binding& companion) override;
  base::Result<cspopaque::ServerSetup> loadOrCreateProductServerSetup(
      const cspidentity::Binding& companion) override;
  cspapplication::RegistrySetupHandler registrySetupHandler(
      const cspsessionhosts::ProductRunConfig& run) override;
  base::Result<cspcompanionruntime::DirectLANCallbacks> directLANCallbacks(
      std::shared_ptr<const cspproductadmission::Admission> admission,
      const cspsessionhosts::ProductRunConfig& run,
      const cspcompanionrecords::ProductCompanionConsent& consent) override;
  std::shared_ptr<cspsessionhosts::JoinRunCallbacks> joinRunCallbacks() override;
  std::shared_ptr<cspcompanionruntime::LoginHostBindings> loginHostBindings() override;
  base::Result<std::shared_ptr<cspsessionhosts::ProtocolHost>> NewProtocolHost(
      cspsessionhosts::ProtocolHostConfig config) override;

 private:
  LocalPackage& pkg_;
};

}  // namespace csplocalpackage
