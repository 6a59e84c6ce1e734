#include "companion/csplocalpackage/package_ports.h"

#include "companion/cspcompanionrecords/companion_identity.h"
#include "companion/cspcompanionrecords/product_consent.h"
#include "companion/cspcompanionrecords/product_opaque_setup.h"
#include "companion/cspcompanionruntime/login_host_bindings.h"
#include "companion/cspcompanionruntime/runtime.h"
#include "companion/cspcompanionruntime/tcp_protocol_host.h"
#include "companion/csplocalpackage/local_package.h"
#include "companion/cspsessionhosts/join_run_callbacks.h"

namespace csplocalpackage {

std::shared_ptr<cspsessionhosts::SessionHostRuntime> packageDirectLANPorts::runtime() {
  return pkg_.runtime();
}

base::Result<cspcompanionrecords::CompanionIdentityMaterial>
packageDirectLANPorts::companionIdentityMaterial() {
  return cspcompanionrecords::localCompanionIdentityMaterial(pkg_.vault(), pkg_.authority().get());
}

base::Result<cspcompanionrecords::ProductCompanionConsent>
packageDirectLANPorts::productConsentForCompanion(const cspsupervisor::ConsentRequest& consent,
                                                  const cspidentity::Binding& companion) {
  return pkg_.productConsentForCompanion(consent, companion);
}

base::Result<cspopaque::ServerSetup> packageDirectLANPorts::loadOrCreateProductServerSetup(
    const cspidentity::Binding& companion) {
  return ::cspcompanionrecords::loadOrCreateProductServerSetup(pkg_.vault(), companion);
}

cspapplication::RegistrySetupHandler packageDirectLANPorts::registrySetupHandler(
    const cspsessionhosts::ProductRunConfig& run) {
  return pkg_.registrySetupHandler(run);
}

std::shared_ptr<cspsessionhosts::JoinRunCallbacks> packageDirectLANPorts::joinRunCallbacks() {
  return cspsessionhosts::NewJoinRunCallbacks();
}

// A continued attachment may log in over the LAN as well; its channels keep
// their carried-over action policy there too.
std::shared_ptr<cspcompanionruntime::LoginHostBindings> packageDirectLANPorts::loginHostBindings() {
  return cspcompanionruntime::NewLoginHostBindings(
      {cspcompanionruntime::NewRuntimeLoginHostMaintenance(pkg_.runtime()), nullptr});
}

base::Result<std::shared_ptr<cspsessionhosts::ProtocolHost>> packageDirectLANPorts::NewProtocolHost(
    cspsessionhosts::ProtocolHostConfig config) {
  return ::cspcompanionruntime::NewProtocolHost(pkg_.runtime(), std::move(config));
}

}  // namespace csplocalpackage
