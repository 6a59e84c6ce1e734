#include "companion/cspcompanionruntime/package_ports.h"

#include "companion/accountapi/installation_target.h"
#include "companion/cspcompanionruntime/companion_identity.h"
#include "companion/cspcompanionruntime/customer_runtime_time.h"
#include "companion/cspcompanionruntime/embedded_product_trust.h"

namespace cspcompanionruntime {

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

}  // namespace cspcompanionruntime
