// RealDirectLANPorts: a direct LAN package for tests whose protocol host,
// callbacks, direct Join authenticator and product join resolver are the
// real ones (NewProtocolHost, directLANCallbacks, the Join host's run
// callbacks and the Login host's bindings), over FakeDirectLANPackage for
// what the real package does not offer yet (its identity, consent and OPAQUE
// setup). The maintenance
// continuations are the runtime's store in its present form. Tests only.
//
//   testkit::FakeDirectLANPackage fake(runtime, {...});
//   testkit::RealDirectLANPorts package(fake);
//   auto host = TESTKIT_MUST(cspcompanionruntime::StartDirectLAN(package, ctx, config));
#pragma once

#include <memory>

#include "companion/cspcompanionruntime/direct_lan_ports.h"

namespace cspcompanionrecords {
class productJoinResolver;
}  // namespace cspcompanionrecords

namespace testkit {

class RealDirectLANPorts final : public cspcompanionruntime::DirectLANPorts {
 public:
  explicit RealDirectLANPorts(cspcompanionruntime::DirectLANPorts& base);
  ~RealDirectLANPorts() override;

  std::shared_ptr<cspsessionhosts::SessionHostRuntime> runtime() override;
  base::Result<cspcompanionrecords::CompanionIdentityMaterial> companionIdentityMaterial() override;
  base::Result<cspcompanionrecords::ProductCompanionConsent> productConsentForCompanion(
      const cspsupervisor::ConsentRequest& consent, const cspidentity::Binding& companion) override;
  base::Result<cspopaque::ServerSetup> loadOrCreateProductServerSetup(
      const cspidentity::Binding& companion) override;
  cspapplication::RegistrySetupHandler registrySetupHandler(
      const cspsessionhosts::ProductRunConfig& run) override;

  // The real callbacks, with a resolver of this start's own on the
  // runtime's time.
  base::Result<cspcompanionruntime::DirectLANCallbacks> directLANCallbacks(
      std::shared_ptr<const cspproductadmission::Admission> admission,
      const cspsessionhosts::ProductRunConfig& run,
      const cspcompanionrecords::ProductCompanionConsent& consent) override;

  std::shared_ptr<cspsessionhosts::JoinRunCallbacks> joinRunCallbacks() override;
  std::shared_ptr<cspcompanionruntime::LoginHostBindings> loginHostBindings() override;

  base::Result<std::shared_ptr<cspsessionhosts::ProtocolHost>> NewProtocolHost(
      cspsessionhosts::ProtocolHostConfig config) override;

  // The last protocol host and resolver built.
  std::shared_ptr<cspsessionhosts::ProtocolHost> Protocol();
  std::shared_ptr<cspcompanionrecords::productJoinResolver> Resolver();

 private:
  struct State;

  cspcompanionruntime::DirectLANPorts& base_;
  const std::unique_ptr<State> s_;
};

}  // namespace testkit
