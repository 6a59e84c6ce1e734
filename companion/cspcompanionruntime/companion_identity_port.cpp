#include "companion/cspcompanionruntime/companion_identity_port.h"

#include "companion/cspcompanionruntime/companion_identity.h"

namespace cspcompanionruntime {

base::Result<CompanionIdentityMaterial> productCompanionIdentityMaterial(
    const cspvault::Store& vault, std::mutex* authority) {
  auto material = companionIdentityMaterial(vault, authority);
  if (!material) return base::Fail(material.error());
  return CompanionIdentityMaterial{std::move(material->PrivateKey), std::move(material->Binding)};
}

}  // namespace cspcompanionruntime
