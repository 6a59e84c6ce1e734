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
#include <mutex>
#include <optional>
#include <string>

#include "base/bytes.h"
#include "companion/cspbootstrap/direct.h"
#include "companion/cspcompanionrecords/companion_identity_material.h"
#include "companion/cspcompanionrecords/product_consent.h"
#include "companion/cspcompanionruntime/direct_lan_ports.h"
#include "companion/cspjoinruntime/join.h"
#include "companion/cspopaque/binding.h"
#include "companion/cspopaque/server_setup.h"
#include "companion/cspsessionhosts/direct_lan_config.h"
#include "companion/cspsupervisor/vault_persistence.h"
#include "testkit/fake_join_run_callbacks.h"
#include "testkit/fake_login_host_bindings.h"
#include "testkit/fake_product_runtime.h"
#include "testkit/fake_protocol_host.h"
#include "testkit/must.h"

namespace testkit {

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
                       FakeDirectLANPackageOptions options)
      : runtime_(std::move(runtime)),
        companion_(options.Companion),
        private_(options.CompanionPrivate),
        controller_(options.Controller),
        joinCallbacks_(
            std::make_shared<FakeJoinRunCallbacks>(options.JoinSession, options.AllowJoin)),
        loginBindings_(std::make_shared<FakeLoginHostBindings>()) {
    auto identity = TESTKIT_MUST(
        cspopaque::EncodeServerIdentity(companion_.Realm.text(), companion_.Fingerprint.view()));
    setup_ = TESTKIT_MUST(cspopaque::GenerateServerSetup(
        companion_.Realm.text(), companion_.Fingerprint.view(), identity, 1));
  }

  std::shared_ptr<cspsessionhosts::SessionHostRuntime> runtime() override {
    std::lock_guard lock(mu_);
    return runtime_;
  }
  // As a closed package: no runtime any more.
  void DropRuntime() {
    std::lock_guard lock(mu_);
    runtime_.reset();
  }

  base::Result<cspcompanionrecords::CompanionIdentityMaterial> companionIdentityMaterial()
      override {
    if (FailIdentity) return base::Fail(ErrFakeDirectLANPort);
    return cspcompanionrecords::CompanionIdentityMaterial{private_.Clone(), companion_};
  }

  base::Result<cspcompanionrecords::ProductCompanionConsent> productConsentForCompanion(
      const cspsupervisor::ConsentRequest& consent,
      const cspidentity::Binding& companion) override {
    if (FailConsent) return base::Fail(ErrFakeDirectLANPort);
    return cspcompanionrecords::productConsentForCompanion(consent, companion);
  }

  base::Result<cspopaque::ServerSetup> loadOrCreateProductServerSetup(
      const cspidentity::Binding&) override {
    if (FailSetup) return base::Fail(ErrFakeDirectLANPort);
    setupLoads.fetch_add(1);
    return cspopaque::ServerSetup{setup_.PublicBytes, setup_.SecretBytes.Clone(), setup_.ID};
  }

  cspapplication::RegistrySetupHandler registrySetupHandler(
      const cspsessionhosts::ProductRunConfig&) override {
    return nullptr;
  }

  base::Result<cspcompanionruntime::DirectLANCallbacks> directLANCallbacks(
      std::shared_ptr<const cspproductadmission::Admission> admission,
      const cspsessionhosts::ProductRunConfig&,
      const cspcompanionrecords::ProductCompanionConsent&) override {
    if (FailCallbacks || !admission ||
        admission->LocalProduct() != cspsessionhosts::kDirectLANOwnProduct)
      return base::Fail(cspsessionhosts::ErrDirectLANJoinAdmission);
    std::weak_ptr<cspsessionhosts::SessionHostRuntime> weak = runtime();
    auto now = [weak] {
      auto r = weak.lock();
      return r ? r->currentTime() : base::WallTime();
    };
    cspcompanionruntime::DirectLANCallbacks c;
    c.DirectBootstrap = [companion = companion_, admission, now](
                            const base::Context& ctx, std::unique_ptr<cspcarrier::Conn> conn,
                            base::ByteView password) {
      return cspbootstrap::ServeDirect(ctx, std::move(conn), companion, password, admission.get(),
                                       now, nullptr);
    };
    c.ValidateProductRelease = [admission](base::ByteView envelope) {
      return admission->VerifyRemoteEnvelope(envelope, "qs-link");
    };
    c.ResolveCredentialGeneration =
        [weak](const cspidentity::Binding& controller,
               const cspidentity::Binding& companion) -> base::Result<std::uint64_t> {
      auto r = weak.lock();
      if (!r || !r->persistence()) return base::Fail(ErrFakeDirectLANPort);
      return r->persistence()->NextCredentialGeneration(
          controller.Realm.text(), controller.Fingerprint.view(), companion.Fingerprint.view());
    };
    c.AuthenticateIntent =
        [this, now](const base::Context&, base::ByteView intent,
                    cspjoinflow::Time) -> base::Result<cspjoinruntime::AuthenticatedBinding> {
      if (intent.empty()) return base::Fail(ErrFakeDirectLANPort);
      {
        std::lock_guard lock(mu_);
        authenticated_ = controller_;
      }
      return cspjoinruntime::NewAuthenticatedBinding(
          [now](const cspjoinruntime::CommitStep& step) {
            return step(cspjoinflow::Time::FromWallTime(now()));
          },
          controller_);
    };
    c.ResolveAgent = [this](
                         const base::Context&,
                         const cspjoinflow::OfferSummary&) -> base::Result<cspidentity::Binding> {
      std::lock_guard lock(mu_);
      if (!authenticated_) return base::Fail(ErrFakeDirectLANPort);
      return *authenticated_;
    };
    return c;
  }

  std::shared_ptr<cspsessionhosts::JoinRunCallbacks> joinRunCallbacks() override {
    return joinCallbacks_;
  }
  std::shared_ptr<cspcompanionruntime::LoginHostBindings> loginHostBindings() override {
    return loginBindings_;
  }

  base::Result<std::shared_ptr<cspsessionhosts::ProtocolHost>> NewProtocolHost(
      cspsessionhosts::ProtocolHostConfig config) override {
    auto r = runtime();
    if (FailProtocolHost || !r || !config.Listener || !config.Join || !config.Login)
      return base::Fail(cspsessionhosts::ErrProtocolHostConfig);
    auto host = std::make_shared<FakeProtocolHost>(std::move(config));
    if (base::Error err = r->registerOwned(host)) return base::Fail(err);
    host->Start();
    std::lock_guard lock(mu_);
    protocol_ = host;
    return std::shared_ptr<cspsessionhosts::ProtocolHost>(host);
  }

  // The last protocol host built.
  std::shared_ptr<FakeProtocolHost> Protocol() {
    std::lock_guard lock(mu_);
    return protocol_;
  }
  const std::shared_ptr<FakeJoinRunCallbacks>& JoinCallbacks() const { return joinCallbacks_; }
  const std::shared_ptr<FakeLoginHostBindings>& LoginBindings() const { return loginBindings_; }

  bool FailIdentity = false;
  bool FailConsent = false;
  bool FailCallbacks = false;
  bool FailSetup = false;
  bool FailProtocolHost = false;
  std::atomic<int> setupLoads{0};

 private:
  std::mutex mu_;
  std::shared_ptr<cspsessionhosts::SessionHostRuntime> runtime_;
  const cspidentity::Binding companion_;
  const base::SecretBytes private_;
  const cspidentity::Binding controller_;
  std::optional<cspidentity::Binding> authenticated_;
  cspopaque::ServerSetup setup_;
  std::shared_ptr<FakeProtocolHost> protocol_;
  const std::shared_ptr<FakeJoinRunCallbacks> joinCallbacks_;
  const std::shared_ptr<FakeLoginHostBindings> loginBindings_;
};

}  // namespace testkit
