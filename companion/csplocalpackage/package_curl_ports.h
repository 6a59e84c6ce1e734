// The product curl host's port over an open package (package_ports.h has the header note).
#pragma once

#include <memory>

#include "companion/cspsessionhosts/product_curl_host.h"

namespace csplocalpackage {

class LocalPackage;

// The product curl host's package: the package's runtime and its
// companion identity (companionIdentityMaterial over the package's vault and
// authority lock).
class packageCurlPorts final : public cspsessionhosts::ProductCurlPackage {
 public:
  explicit packageCurlPorts(LocalPackage& pkg) : pkg_(pkg) {}
  std::shared_ptr<cspsessionhosts::ProductCurlHostRuntime> runtime() const override;
  base::Result<cspcompanionrecords::CompanionIdentityMaterial> companionIdentityMaterial() override;

 private:
  LocalPackage& pkg_;
};

}  // namespace csplocalpackage
