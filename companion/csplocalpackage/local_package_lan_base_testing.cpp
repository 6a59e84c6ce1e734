#include "testkit/local_package_lan_base.h"

#include <utility>

#include "companion/cspcompanionrecords/companion_identity.h"
#include "companion/cspcompanionrecords/product_consent.h"
#include "companion/cspcompanionrecords/product_opaque_setup.h"
#include "companion/cspcompanionruntime/runtime.h"
#include "companion/csplocalpackage/local_package.h"
#include "companion/cspsessionhosts/direct_lan_config.h"
#include "testkit/fake_product_runtime.h"

namespace testkit {

std::shared_ptr<cspsessionhosts::SessionHostRuntime> LocalPackageLANBase::runtime() {
  return package_.runtime();
}

base::Result<cspcompanionrecords::CompanionIdentityMaterial>
LocalPackageLANBase::companionIdentityMaterial() {
  return cspcompanionrecords::localCompanionIdentityMaterial(package_.vault(),
                                                             package_.authority().get());
}

base::Result<cspcompanionrecords::ProductCompanionConsent>
LocalPackageLANBase::productConsentForCompanion(const cspsupervisor::ConsentRequest& consent,
                                                const cspidentity::Binding& companion) {
  auto built = FakeConsentBuilders().productConsentForCompanion(consent, companion);
  if (!built) return base::Fail(built.error());
  return cspcompanionrecords::ProductCompanionConsent{std::move(built->Consent),
                                                      std::move(built->EndpointID)};
}

base::Result<cspopaque::ServerSetup> LocalPackageLANBase::loadOrCreateProductServerSetup(
    const cspidentity::Binding& companion) {
  return cspcompanionrecords::loadOrCreateProductServerSetup(package_.vault(), companion);
}

cspapplication::RegistrySetupHandler LocalPackageLANBase::registrySetupHandler(
    const cspsessionhosts::ProductRunConfig&) {
  return nullptr;
}

base::Result<cspcompanionruntime::DirectLANCallbacks> LocalPackageLANBase::directLANCallbacks(
    std::shared_ptr<const cspproductadmission::Admission>, const cspsessionhosts::ProductRunConfig&,
    const cspcompanionrecords::ProductCompanionConsent&) {
  return base::Fail(cspsessionhosts::ErrDirectLANJoinAdmission);
}

std::shared_ptr<cspsessionhosts::JoinRunCallbacks> LocalPackageLANBase::joinRunCallbacks() {
  return nullptr;
}

std::shared_ptr<cspcompanionruntime::LoginHostBindings> LocalPackageLANBase::loginHostBindings() {
  return nullptr;
}

base::Result<std::shared_ptr<cspsessionhosts::ProtocolHost>> LocalPackageLANBase::NewProtocolHost(
    cspsessionhosts::ProtocolHostConfig) {
  return base::Fail(cspsessionhosts::ErrProtocolHostConfig);
}

}  // namespace testkit
