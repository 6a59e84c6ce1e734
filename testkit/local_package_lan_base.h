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

#include "companion/cspcompanionruntime/direct_lan_ports.h"

namespace csplocalpackage {
class LocalPackage;
}  // namespace csplocalpackage

namespace testkit {

class LocalPackageLANBase final : public cspcompanionruntime::DirectLANPorts {
 public:
  explicit LocalPackageLANBase(csplocalpackage::LocalPackage& package) : package_(package) {}

  std::shared_ptr<cspsessionhosts::SessionHostRuntime> runtime() override;
  base::Result<cspcompanionrecords::CompanionIdentityMaterial> companionIdentityMaterial() override;
  base::Result<cspcompanionrecords::ProductCompanionConsent> productConsentForCompanion(
      const cspsupervisor::ConsentRequest& consent, const cspidentity::Binding& companion) override;
  base::Result<cspopaque::ServerSetup> loadOrCreateProductServerSetup(
      const cspidentity::Binding& companion) override;
  cspapplication::RegistrySetupHandler registrySetupHandler(
      const cspsessionhosts::ProductRunConfig&) override;

  base::Result<cspcompanionruntime::DirectLANCallbacks> directLANCallbacks(
      std::shared_ptr<const cspproductadmission::Admission>,
      const cspsessionhosts::ProductRunConfig&,
      const cspcompanionrecords::ProductCompanionConsent&) override;
  std::shared_ptr<cspsessionhosts::JoinRunCallbacks> joinRunCallbacks() override;
  std::shared_ptr<cspcompanionruntime::LoginHostBindings> loginHostBindings() override;
  base::Result<std::shared_ptr<cspsessionhosts::ProtocolHost>> NewProtocolHost(
      cspsessionhosts::ProtocolHostConfig) override;

 private:
  csplocalpackage::LocalPackage& package_;
};

}  // namespace testkit
