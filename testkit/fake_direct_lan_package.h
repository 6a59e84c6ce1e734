// FakeDirectLANPackage: what a direct LAN host takes from its package, for
// tests (tests only), over the fake runtime: the trust factory's companion
// identity, the product consent completed by the package's own
// productConsentForCompanion, one
// OPAQUE setup made at construction, and the direct callbacks: the password
// bootstrap through the real ServeDirect (the runtime's current time as its
// clock), the "qs-link" release check against the admission, the vault's
// next credential generation, an authenticator that turns the testkit
// controller's intent into its binding (the configured controller) and a
// resolver returning that binding. Protocol hosts are routing
// FakeProtocolHosts, registered with the runtime as owners.
//
//   testkit::FakeDirectLANPackage package(runtime, {.Companion = binding,
//       .CompanionPrivate = key, .Controller = fx.AgentBinding()});
//   auto host = TESTKIT_MUST(cspcompanionruntime::StartDirectLAN(package, ctx, config));
//
// Test switches (set before the start): FailIdentity, FailConsent,
// FailCallbacks, FailSetup, FailProtocolHost make that port fail.
#pragma once

#include <atomic>
#include <memory>

#include "base/bytes.h"
#include "base/error.h"
#include "companion/cspcompanionruntime/direct_lan_ports.h"
#include "companion/cspidentity/binding.h"
#include "companion/csplocalaccess/policy.h"

namespace testkit {

class FakeJoinRunCallbacks;
class FakeLoginHostBindings;
class FakeProtocolHost;

inline const base::FixedError ErrFakeDirectLANPort{"fake direct LAN port failed"};

struct FakeDirectLANPackageOptions {
  cspidentity::Binding Companion;
  base::ByteView CompanionPrivate;  // 64 bytes, copied
  cspidentity::Binding Controller;  // the binding the controller's intent names
  csplocalaccess::Session JoinSession{{true, "view"}, "ABCDE-23456", false};
  bool AllowJoin = true;
};

class FakeDirectLANPackage final : public cspcompanionruntime::DirectLANPorts {
 public:
  FakeDirectLANPackage(std::shared_ptr<cspsessionhosts::SessionHostRuntime> runtime,
                       FakeDirectLANPackageOptions options);
  ~FakeDirectLANPackage() override;

  std::shared_ptr<cspsessionhosts::SessionHostRuntime> runtime() override;
  // As a closed package: no runtime any more.
  void DropRuntime();

  base::Result<cspcompanionrecords::CompanionIdentityMaterial> companionIdentityMaterial() override;

  base::Result<cspcompanionrecords::ProductCompanionConsent> productConsentForCompanion(
      const cspsupervisor::ConsentRequest& consent, const cspidentity::Binding& companion) override;

  base::Result<cspopaque::ServerSetup> loadOrCreateProductServerSetup(
      const cspidentity::Binding&) override;

  cspapplication::RegistrySetupHandler registrySetupHandler(
      const cspsessionhosts::ProductRunConfig&) override;

  base::Result<cspcompanionruntime::DirectLANCallbacks> directLANCallbacks(
      std::shared_ptr<const cspproductadmission::Admission> admission,
      const cspsessionhosts::ProductRunConfig&,
      const cspcompanionrecords::ProductCompanionConsent&) override;

  std::shared_ptr<cspsessionhosts::JoinRunCallbacks> joinRunCallbacks() override;
  std::shared_ptr<cspcompanionruntime::LoginHostBindings> loginHostBindings() override;

  base::Result<std::shared_ptr<cspsessionhosts::ProtocolHost>> NewProtocolHost(
      cspsessionhosts::ProtocolHostConfig config) override;

  // The last protocol host built.
  std::shared_ptr<FakeProtocolHost> Protocol();
  const std::shared_ptr<FakeJoinRunCallbacks>& JoinCallbacks() const;
  const std::shared_ptr<FakeLoginHostBindings>& LoginBindings() const;

  bool FailIdentity = false;
  bool FailConsent = false;
  bool FailCallbacks = false;
  bool FailSetup = false;
  bool FailProtocolHost = false;
  std::atomic<int> setupLoads{0};

 private:
  struct State;

  const std::unique_ptr<State> s_;
};

}  // namespace testkit
