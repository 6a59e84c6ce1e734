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
#include <mutex>

#include "companion/cspcompanionrecords/product_join_resolver.h"
#include "companion/cspcompanionruntime/direct_lan_callbacks.h"
#include "companion/cspcompanionruntime/direct_lan_ports.h"
#include "companion/cspcompanionruntime/login_host_bindings.h"
#include "companion/cspcompanionruntime/tcp_protocol_host.h"
#include "companion/cspsessionhosts/direct_lan_config.h"
#include "companion/cspsessionhosts/join_run_callbacks.h"
#include "companion/cspsessionhosts/runtime_continuations.h"
#include "testkit/fake_direct_lan_package.h"

namespace testkit {

class RealDirectLANPorts final : public cspcompanionruntime::DirectLANPorts {
 public:
  explicit RealDirectLANPorts(cspcompanionruntime::DirectLANPorts& base) : base_(base) {}

  std::shared_ptr<cspsessionhosts::SessionHostRuntime> runtime() override {
    return base_.runtime();
  }
  base::Result<cspcompanionrecords::CompanionIdentityMaterial> companionIdentityMaterial()
      override {
    return base_.companionIdentityMaterial();
  }
  base::Result<cspcompanionrecords::ProductCompanionConsent> productConsentForCompanion(
      const cspsupervisor::ConsentRequest& consent,
      const cspidentity::Binding& companion) override {
    return base_.productConsentForCompanion(consent, companion);
  }
  base::Result<cspopaque::ServerSetup> loadOrCreateProductServerSetup(
      const cspidentity::Binding& companion) override {
    return base_.loadOrCreateProductServerSetup(companion);
  }
  cspapplication::RegistrySetupHandler registrySetupHandler(
      const cspsessionhosts::ProductRunConfig& run) override {
    return base_.registrySetupHandler(run);
  }

  // The real callbacks, with a resolver of this start's own on the
  // runtime's time.
  base::Result<cspcompanionruntime::DirectLANCallbacks> directLANCallbacks(
      std::shared_ptr<const cspproductadmission::Admission> admission,
      const cspsessionhosts::ProductRunConfig& run,
      const cspcompanionrecords::ProductCompanionConsent& consent) override {
    auto r = runtime();
    auto identity = base_.companionIdentityMaterial();
    if (!r || !identity) return base::Fail(cspsessionhosts::ErrDirectLANJoinAdmission);
    std::weak_ptr<cspsessionhosts::SessionHostRuntime> weak = r;
    auto resolver = std::make_shared<cspcompanionrecords::productJoinResolver>([weak] {
      auto live = weak.lock();
      return live ? live->currentTime() : base::WallTime();
    });
    {
      std::lock_guard lock(mu_);
      resolver_ = resolver;
    }
    cspcompanionruntime::DirectLANCallbackSources s;
    s.Runtime = r;
    s.Companion = identity->Binding;
    s.CompanionIdentity = [this] { return base_.companionIdentityMaterial(); };
    s.Admission = std::move(admission);
    s.Run = run;
    s.Consent = consent;
    s.Resolver = std::move(resolver);
    s.Reserve = [this](base::ByteView intent, base::WallTime at, const cspidentity::Binding& b) {
      return continuations_.reserve(intent, at, b);
    };
    return cspcompanionruntime::directLANCallbacks(std::move(s));
  }

  std::shared_ptr<cspsessionhosts::JoinRunCallbacks> joinRunCallbacks() override {
    return cspsessionhosts::NewJoinRunCallbacks();
  }
  std::shared_ptr<cspcompanionruntime::LoginHostBindings> loginHostBindings() override {
    return cspcompanionruntime::NewLoginHostBindings();
  }

  base::Result<std::shared_ptr<cspsessionhosts::ProtocolHost>> NewProtocolHost(
      cspsessionhosts::ProtocolHostConfig config) override {
    auto host = cspcompanionruntime::NewProtocolHost(runtime(), std::move(config));
    if (!host) return host;
    std::lock_guard lock(mu_);
    protocol_ = *host;
    return host;
  }

  // The last protocol host and resolver built.
  std::shared_ptr<cspsessionhosts::ProtocolHost> Protocol() {
    std::lock_guard lock(mu_);
    return protocol_;
  }
  std::shared_ptr<cspcompanionrecords::productJoinResolver> Resolver() {
    std::lock_guard lock(mu_);
    return resolver_;
  }

 private:
  cspcompanionruntime::DirectLANPorts& base_;
  cspsessionhosts::maintenanceContinuationStore continuations_;
  std::mutex mu_;
  std::shared_ptr<cspsessionhosts::ProtocolHost> protocol_;
  std::shared_ptr<cspcompanionrecords::productJoinResolver> resolver_;
};

}  // namespace testkit
