// LocalPackageLANBase: the base ports of a direct LAN host (RealDirectLANPorts
// supplies the rest) over an open portable package, for test programs: the
// package's runtime, its stored companion identity, its stored (or a fresh)
// OPAQUE setup, and the product consent completed as FakeConsentBuilders does.
// The callbacks, hosts' bindings and protocol host are not its business:
// asked for them it fails as a package that cannot resolve joins. Tests only.
//
//   auto pkg = TESTKIT_MUST(cspcompanionruntime::OpenLocalPackage(config));
//   testkit::LocalPackageLANBase base(*pkg);
//   testkit::RealDirectLANPorts ports(base);
//   auto host = cspcompanionruntime::StartDirectLAN(ports, ctx, lanConfig);
//
// The package outlives the base.
#pragma once

#include <memory>

#include "companion/cspcompanionruntime/companion_identity.h"
#include "companion/cspcompanionruntime/direct_lan_config.h"
#include "companion/cspcompanionruntime/direct_lan_ports.h"
#include "companion/cspcompanionruntime/local_package.h"
#include "companion/cspcompanionruntime/product_opaque_setup.h"
#include "companion/cspcompanionruntime/runtime.h"
#include "testkit/fake_product_runtime.h"

namespace testkit {

class LocalPackageLANBase final : public cspcompanionruntime::DirectLANPorts {
 public:
  explicit LocalPackageLANBase(cspcompanionruntime::LocalPackage& package) : package_(package) {}

  std::shared_ptr<cspcompanionruntime::SessionHostRuntime> runtime() override {
    return package_.runtime();
  }
  base::Result<cspcompanionruntime::CompanionIdentityMaterial> companionIdentityMaterial()
      override {
    return cspcompanionruntime::localCompanionIdentityMaterial(package_.vault(),
                                                               package_.authority().get());
  }
  base::Result<cspcompanionruntime::ProductCompanionConsent> productConsentForCompanion(
      const cspsupervisor::ConsentRequest& consent,
      const cspidentity::Binding& companion) override {
    auto built = FakeConsentBuilders().productConsentForCompanion(consent, companion);
    if (!built) return base::Fail(built.error());
    return cspcompanionruntime::ProductCompanionConsent{std::move(built->Consent),
                                                        std::move(built->EndpointID)};
  }
  base::Result<cspopaque::ServerSetup> loadOrCreateProductServerSetup(
      const cspidentity::Binding& companion) override {
    return cspcompanionruntime::loadOrCreateProductServerSetup(package_.vault(), companion);
  }
  cspapplication::RegistrySetupHandler registrySetupHandler(
      const cspcompanionruntime::ProductRunConfig&) override {
    return nullptr;
  }

  base::Result<cspcompanionruntime::DirectLANCallbacks> directLANCallbacks(
      std::shared_ptr<const cspproductadmission::Admission>,
      const cspcompanionruntime::ProductRunConfig&,
      const cspcompanionruntime::ProductCompanionConsent&) override {
    return base::Fail(cspcompanionruntime::ErrDirectLANJoinAdmission);
  }
  std::shared_ptr<cspcompanionruntime::JoinRunCallbacks> joinRunCallbacks() override {
    return nullptr;
  }
  std::shared_ptr<cspcompanionruntime::LoginHostBindings> loginHostBindings() override {
    return nullptr;
  }
  base::Result<std::shared_ptr<cspcompanionruntime::ProtocolHost>> NewProtocolHost(
      cspcompanionruntime::ProtocolHostConfig) override {
    return base::Fail(cspcompanionruntime::ErrProtocolHostConfig);
  }

 private:
  cspcompanionruntime::LocalPackage& package_;
};

}  // namespace testkit
