#include "companion/csplocalpackage/package_ports.h"

#include "companion/cspcompanionrecords/companion_identity.h"
#include "companion/cspcompanionrecords/product_join_resolver.h"
#include "companion/cspcompanionrecords/product_opaque_setup.h"
#include "companion/cspcompanionruntime/direct_lan_callbacks.h"
#include "companion/cspcompanionruntime/login_host_bindings.h"
#include "companion/cspcompanionruntime/runtime.h"
#include "companion/cspcompanionruntime/tcp_protocol_host.h"
#include "companion/csplocalpackage/local_package.h"
#include "companion/cspsessionhosts/direct_lan_config.h"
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

base::Result<cspcompanionruntime::DirectLANCallbacks> packageDirectLANPorts::directLANCallbacks(
    std::shared_ptr<const cspproductadmission::Admission> admission,
    const cspsessionhosts::ProductRunConfig& run,
    const cspcompanionrecords::ProductCompanionConsent& consent) {
  std::shared_ptr<cspcompanionruntime::Runtime> r = pkg_.runtime();
  auto identity = companionIdentityMaterial();
  if (!r || !identity) return base::Fail(cspsessionhosts::ErrDirectLANJoinAdmission);
  identity->PrivateKey.Clear();
  // Weak: the callbacks live in hosts the runtime owns.
  std::weak_ptr<cspcompanionruntime::Runtime> weak = r;
  cspcompanionruntime::DirectLANCallbackSources s;
  s.Runtime = r;
  s.Companion = identity->Binding;
  s.CompanionIdentity = [this] { return companionIdentityMaterial(); };
  s.Admission = std::move(admission);
  s.Run = run;
  s.Consent = consent;
  s.Resolver = std::make_shared<cspcompanionrecords::productJoinResolver>([weak] {
    auto live = weak.lock();
    return live ? live->currentTime() : base::WallTime();
  });
  s.RegistrySetup = pkg_.directRegistrySetupHandler(run);
  s.Reserve = [weak](base::ByteView intent, base::WallTime at,
                     const cspidentity::Binding& controller)
      -> base::Result<cspsessionhosts::maintenanceContinuationReservation> {
    auto live = weak.lock();
    if (!live) return base::Fail(cspsessionhosts::ErrDirectLANJoinAdmission);
    return live->continuations().reserve(intent, at, controller);
  };
  return ::cspcompanionruntime::directLANCallbacks(std::move(s));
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
