#include "companion/csplocalpackage/package_curl_ports.h"

#include "companion/cspcompanionrecords/companion_identity.h"
#include "companion/cspcompanionruntime/runtime.h"
#include "companion/csplocalpackage/local_package.h"

namespace csplocalpackage {

std::shared_ptr<cspsessionhosts::ProductCurlHostRuntime> packageCurlPorts::runtime() const {
  return pkg_.runtime();
}

base::Result<cspcompanionrecords::CompanionIdentityMaterial>
packageCurlPorts::companionIdentityMaterial() {
  return cspcompanionrecords::companionIdentityMaterial(pkg_.vault(), pkg_.authority().get());
}

}  // namespace csplocalpackage
