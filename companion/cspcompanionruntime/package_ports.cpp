#include "companion/cspcompanionruntime/package_ports.h"

#include "companion/accountapi/installation_target.h"
#include "companion/cspcompanionruntime/companion_identity.h"
#include "companion/cspcompanionruntime/customer_runtime_time.h"
#include "companion/cspcompanionruntime/direct_lan_callbacks.h"
#include "companion/cspcompanionruntime/join_run_callbacks.h"
#include "companion/cspcompanionruntime/local_package.h"
#include "companion/cspcompanionruntime/login_host_bindings.h"
#include "companion/cspcompanionruntime/product_join_resolver.h"
#include "companion/cspcompanionruntime/product_opaque_setup.h"
#include "companion/cspcompanionruntime/runtime.h"
#include "companion/cspcompanionruntime/tcp_protocol_host.h"

// Last: its function PackagedProductRelease hides the runtime's type of that name.
#include "companion/cspcompanionruntime/embedded_product_trust.h"

namespace cspcompanionruntime {

std::shared_ptr<ProductCurlHostRuntime> packageCurlPorts::runtime() const { return pkg_.runtime(); }

base::Result<CompanionIdentityMaterial> packageCurlPorts::companionIdentityMaterial() {
  return cspcompanionruntime::companionIdentityMaterial(pkg_.vault(), pkg_.authority().get());
}

base::Result<InstallationGrantServices::ProducerUse> packageInstallationServices::BeginProducerUse(
    const base::Context& ctx) const {
  auto use = pkg_.beginProducerUse(ctx);
  if (!use) return base::Fail(use.error());
  return ProducerUse{use->ctx, use->release};
}

base::Result<CompanionIdentityMaterial> packageInstallationServices::CompanionIdentity() const {
  return companionIdentityMaterial(pkg_.vault(), pkg_.authority().get());
}

base::WallTime packageInstallationServices::RegistryTime() const {
  auto now = pkg_.RegistryTime();
  return now ? *now : base::WallTime();
}

base::Result<base::Bytes> packageInstallationServices::ServiceManifestEncoding(
    const ProductConnection&) const {
  return base::Fail(ErrRuntimeAuthorityUnavailable);  // the package holds no connection trust
}

base::Result<base::Bytes> packageInstallationServices::PackagedRelease(base::WallTime at) const {
  return packagedReleaseEncoding(at);
}

base::Result<std::uint64_t> packageInstallationServices::ReleaseAuthorityExpiryMS() const {
  return packagedReleaseAuthorityExpiryMS();
}

base::Result<accountapi::InstallationTargetTransport>
packageInstallationServices::NewTargetTransport() const {
  auto authority = packagedInstallationAuthority();
  if (!authority) return base::Fail(authority.error());
  return accountapi::NewInstallationTargetTransport(authority->Bootstrap);
}

std::shared_ptr<SessionHostRuntime> packageDirectLANPorts::runtime() { return pkg_.runtime(); }

base::Result<CompanionIdentityMaterial> packageDirectLANPorts::companionIdentityMaterial() {
  return localCompanionIdentityMaterial(pkg_.vault(), pkg_.authority().get());
}

base::Result<ProductCompanionConsent> packageDirectLANPorts::productConsentForCompanion(
    const cspsupervisor::ConsentRequest& consent, const cspidentity::Binding& companion) {
  return pkg_.productConsentForCompanion(consent, companion);
}

base::Result<cspopaque::ServerSetup> packageDirectLANPorts::loadOrCreateProductServerSetup(
    const cspidentity::Binding& companion) {
  return ::cspcompanionruntime::loadOrCreateProductServerSetup(pkg_.vault(), companion);
}

cspapplication::RegistrySetupHandler packageDirectLANPorts::registrySetupHandler(
    const ProductRunConfig& run) {
  return pkg_.registrySetupHandler(run);
}

base::Result<DirectLANCallbacks> packageDirectLANPorts::directLANCallbacks(
    std::shared_ptr<const cspproductadmission::Admission> admission, const ProductRunConfig& run,
    const ProductCompanionConsent& consent) {
  std::shared_ptr<Runtime> r = pkg_.runtime();
  auto identity = companionIdentityMaterial();
  if (!r || !identity) return base::Fail(ErrDirectLANJoinAdmission);
  identity->PrivateKey.Clear();
  // Weak: the callbacks live in hosts the runtime owns.
  std::weak_ptr<Runtime> weak = r;
  DirectLANCallbackSources s;
  s.Runtime = r;
  s.Companion = identity->Binding;
  s.CompanionIdentity = [this] { return companionIdentityMaterial(); };
  s.Admission = std::move(admission);
  s.Run = run;
  s.Consent = consent;
  s.Resolver = std::make_shared<productJoinResolver>([weak] {
    auto live = weak.lock();
    return live ? live->currentTime() : base::WallTime();
  });
  s.RegistrySetup = pkg_.directRegistrySetupHandler(run);
  s.Reserve = [weak](base::ByteView intent, base::WallTime at,
                     const cspidentity::Binding& controller)
      -> base::Result<maintenanceContinuationReservation> {
    auto live = weak.lock();
    if (!live) return base::Fail(ErrDirectLANJoinAdmission);
    return live->continuations().reserve(intent, at, controller);
  };
  return ::cspcompanionruntime::directLANCallbacks(std::move(s));
}

std::shared_ptr<JoinRunCallbacks> packageDirectLANPorts::joinRunCallbacks() {
  return NewJoinRunCallbacks();
}

// A continued attachment may log in over the LAN as well; its channels keep
// their carried-over action policy there too.
std::shared_ptr<LoginHostBindings> packageDirectLANPorts::loginHostBindings() {
  return NewLoginHostBindings({NewRuntimeLoginHostMaintenance(pkg_.runtime()), nullptr});
}

base::Result<std::shared_ptr<ProtocolHost>> packageDirectLANPorts::NewProtocolHost(
    ProtocolHostConfig config) {
  return ::cspcompanionruntime::NewProtocolHost(pkg_.runtime(), std::move(config));
}

}  // namespace cspcompanionruntime
