// LocalPackageLANBase: the base ports of a direct LAN host (RealDirectLANPorts
// supplies the rest) over an open portable package, for test programs: the
// package's runtime, its stored companion identity, its stored (or a fresh)
// OPAQUE setup, and the product consent completed as FakeConsentBuilders does.
// The callbacks, hosts' bindings and protocol host are not its business:
// asked for them it fails as a package that cannot resolve joins. Tests only.
//
//   auto pkg = TESTKIT_MUST(csplocalpackage::OpenLocalPackage(config));
//   testkit::LocalPackageLANBase base(*pkg);
//   testkit::RealDirectLANPorts ports(base);
//   auto host = cspcompanionruntime::StartDirectLAN(ports, ctx, lanConfig);
//
// The package outlives the base.
#pragma once

#include <memory>

#include "companion/cspcompanionrecords/companion_identity.h"
#include "companion/cspcompanionrecords/product_opaque_setup.h"
#include "companion/cspcompanionruntime/direct_lan_ports.h"
#include "companion/cspcompanionruntime/runtime.h"
#include "companion/csplocalpackage/local_package.h"
#include "companion/cspsessionhosts/direct_lan_config.h"
#include "testkit/fake_product_runtime.h"

namespace testkit {

class LocalPackageLANBase final : public cspcompanionruntime::DirectLANPorts {
 public:
  explicit LocalPackageLANBase(csplocalpackage::LocalPackage& package) : package_(package) {}

  std::shared_ptr<cspsessionhosts::SessionHostRuntime> runtime() override {
    return package_.runtime();
  }
  base::Result<cspcompanionrecords::CompanionIdentityMaterial> companionIdentityMaterial()
      override {
    return cspcompanionrecords::localCompanionIdentityMaterial(package_.vault(),
                                                               package_.authority().get());
  }
  base::Result<cspcompanionrecords::ProductCompanionConsent> productConsentForCompanion(
      const cspsupervisor::ConsentRequest& consent,
      const cspidentity::Binding& companion) override {
    auto built = FakeConsentBuilders().productConsentForCompanion(consent, companion);
    if (!built) return base::Fail(built.error());
    return cspcompanionrecords::ProductCompanionConsent{std::move(built->Consent),
                                                        std::move(built->EndpointID)};
  }
  base::Result<cspopaque::ServerSetup> loadOrCreateProductServerSetup(
      const cspidentity::Binding& companion) override {
    return cspcompanionrecords::loadOrCreateProductServerSetup(package_.vault(), companion);
  }
  cspapplication::RegistrySetupHandler registrySetupHandler(
      const cspsessionhosts::ProductRunConfig&) override {
    return nullptr;
  }

  base::Result<cspcompanionruntime::DirectLANCallbacks> directLANCallbacks(
      std::shared_ptr<const cspproductadmission::Admission>,
      const cspsessionhosts::ProductRunConfig&,
      const cspcompanionrecords::ProductCompanionConsent&) override {
    return base::Fail(cspsessionhosts::ErrDirectLANJoinAdmission);
  }
  std::shared_ptr<cspsessionhosts::JoinRunCallbacks> joinRunCallbacks() override { return nullptr; }
  std::shared_ptr<cspcompanionruntime::LoginHostBindings> loginHostBindings() override {
    return nullptr;
  }
  base::Result<std::shared_ptr<cspsessionhosts::ProtocolHost>> NewProtocolHost(
      cspsessionhosts::ProtocolHostConfig) override {
    return base::Fail(cspsessionhosts::ErrProtocolHostConfig);
  }

 private:
  csplocalpackage::LocalPackage& package_;
};

}  // namespace testkit
