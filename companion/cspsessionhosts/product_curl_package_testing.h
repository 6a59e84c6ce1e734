// The open portable package as the product curl host reads it (tests only):
// its runtime and a companion identity that tests choose.
#pragma once

#include <memory>

#include "base/error.h"
#include "companion/cspidentity/binding.h"
#include "companion/cspsessionhosts/product_curl_host.h"

namespace cspsessionhosts::testing_util {

class FakePackage final : public ProductCurlPackage {
 public:
  std::shared_ptr<ProductCurlHostRuntime> runtime() const override;
  base::Result<cspcompanionrecords::CompanionIdentityMaterial> companionIdentityMaterial() override;
  std::shared_ptr<ProductCurlHostRuntime> Runtime;
  cspidentity::Binding Identity;
  base::Error ReadError;
};

// A valid companion identity binding with a fresh key, public ID 123456789.
cspidentity::Binding CompanionIdentity();

}  // namespace cspsessionhosts::testing_util
