#include "companion/csplocalpackage/package_installation_services.h"

#include "companion/accountapi/installation_target.h"
#include "companion/cspcompanionrecords/companion_identity.h"
#include "companion/cspcompanionrecords/customer_runtime_time.h"
#include "companion/cspcompanionrecords/embedded_product_trust.h"
#include "companion/csplocalpackage/local_package.h"

namespace csplocalpackage {

base::Result<cspcompanionrecords::InstallationGrantServices::ProducerUse>
packageInstallationServices::BeginProducerUse(const base::Context& ctx) const {
  auto use = pkg_.beginProducerUse(ctx);
  if (!use) return base::Fail(use.error());
  return ProducerUse{use->ctx, use->release};
}

base::Result<cspcompanionrecords::CompanionIdentityMaterial>
packageInstallationServices::CompanionIdentity() const {
  return cspcompanionrecords::companionIdentityMaterial(pkg_.vault(), pkg_.authority().get());
}

base::WallTime packageInstallationServices::RegistryTime() const {
  auto now = pkg_.RegistryTime();
  return now ? *now : base::WallTime();
}

base::Result<base::Bytes> packageInstallationServices::ServiceManifestEncoding(
    const cspcompanionrecords::ProductConnection&) const {
  return base::Fail(cspcompanionrecords::ErrRuntimeAuthorityUnavailable);  // the package holds no
                                                                           // connection trust
}

base::Result<base::Bytes> packageInstallationServices::PackagedRelease(base::WallTime at) const {
  return cspcompanionrecords::packagedReleaseEncoding(at);
}

base::Result<std::uint64_t> packageInstallationServices::ReleaseAuthorityExpiryMS() const {
  return cspcompanionrecords::packagedReleaseAuthorityExpiryMS();
}

base::Result<accountapi::InstallationTargetTransport>
packageInstallationServices::NewTargetTransport() const {
  auto authority = cspcompanionrecords::packagedInstallationAuthority();
  if (!authority) return base::Fail(authority.error());
  return accountapi::NewInstallationTargetTransport(authority->Bootstrap);
}

}  // namespace csplocalpackage
