#include "testkit/fake_direct_lan_package.h"

#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>

#include "companion/cspbootstrap/direct.h"
#include "companion/cspcompanionrecords/companion_identity_material.h"
#include "companion/cspcompanionrecords/product_consent.h"
#include "companion/cspjoinruntime/join.h"
#include "companion/cspopaque/binding.h"
#include "companion/cspopaque/server_setup.h"
#include "companion/cspproductadmission/admission.h"
#include "companion/cspsessionhosts/direct_lan_config.h"
#include "companion/cspsessionhosts/session_host_runtime.h"
#include "companion/cspsupervisor/vault_persistence.h"
#include "testkit/fake_join_run_callbacks.h"
#include "testkit/fake_login_host_bindings.h"
#include "testkit/fake_protocol_host.h"
#include "testkit/must.h"

namespace testkit {

struct FakeDirectLANPackage::State {
  State(std::shared_ptr<cspsessionhosts::SessionHostRuntime> runtime,
        FakeDirectLANPackageOptions options)
      : runtime(std::move(runtime)),
        companion(options.Companion),
        privateKey(options.CompanionPrivate),
        controller(options.Controller),
        joinCallbacks(
            std::make_shared<FakeJoinRunCallbacks>(options.JoinSession, options.AllowJoin)),
        loginBindings(std::make_shared<FakeLoginHostBindings>()) {}

  std::mutex mu;
  std::shared_ptr<cspsessionhosts::SessionHostRuntime> runtime;
  const cspidentity::Binding companion;
  const base::SecretBytes privateKey;
  const cspidentity::Binding controller;
  std::optional<cspidentity::Binding> authenticated;
  cspopaque::ServerSetup setup;
  std::shared_ptr<FakeProtocolHost> protocol;
  const std::shared_ptr<FakeJoinRunCallbacks> joinCallbacks;
  const std::shared_ptr<FakeLoginHostBindings> loginBindings;
};

FakeDirectLANPackage::FakeDirectLANPackage(
    std::shared_ptr<cspsessionhosts::SessionHostRuntime> runtime,
    FakeDirectLANPackageOptions options)
    : s_(std::make_unique<State>(std::move(runtime), std::move(options))) {
  auto identity = TESTKIT_MUST(cspopaque::EncodeServerIdentity(s_->companion.Realm.text(),
                                                               s_->companion.Fingerprint.view()));
  s_->setup = TESTKIT_MUST(cspopaque::GenerateServerSetup(
      s_->companion.Realm.text(), s_->companion.Fingerprint.view(), identity, 1));
}

FakeDirectLANPackage::~FakeDirectLANPackage() = default;

std::shared_ptr<cspsessionhosts::SessionHostRuntime> FakeDirectLANPackage::runtime() {
  std::lock_guard lock(s_->mu);
  return s_->runtime;
}

void FakeDirectLANPackage::DropRuntime() {
  std::lock_guard lock(s_->mu);
  s_->runtime.reset();
}

base::Result<cspcompanionrecords::CompanionIdentityMaterial>
FakeDirectLANPackage::companionIdentityMaterial() {
  if (FailIdentity) return base::Fail(ErrFakeDirectLANPort);
  return cspcompanionrecords::CompanionIdentityMaterial{s_->privateKey.Clone(), s_->companion};
}

base::Result<cspcompanionrecords::ProductCompanionConsent>
FakeDirectLANPackage::productConsentForCompanion(const cspsupervisor::ConsentRequest& consent,
                                                 const cspidentity::Binding& companion) {
  if (FailConsent) return base::Fail(ErrFakeDirectLANPort);
  return cspcompanionrecords::productConsentForCompanion(consent, companion);
}

base::Result<cspopaque::ServerSetup> FakeDirectLANPackage::loadOrCreateProductServerSetup(
    const cspidentity::Binding&) {
  if (FailSetup) return base::Fail(ErrFakeDirectLANPort);
  setupLoads.fetch_add(1);
  return cspopaque::ServerSetup{s_->setup.PublicBytes, s_->setup.SecretBytes.Clone(), s_->setup.ID};
}

cspapplication::RegistrySetupHandler FakeDirectLANPackage::registrySetupHandler(
    const cspsessionhosts::ProductRunConfig&) {
  return nullptr;
}

base::Result<cspcompanionruntime::DirectLANCallbacks> FakeDirectLANPackage::directLANCallbacks(
    std::shared_ptr<const cspproductadmission::Admission> admission,
    const cspsessionhosts::ProductRunConfig&, const cspcompanionrecords::ProductCompanionConsent&) {
  if (FailCallbacks || !admission ||
      admission->LocalProduct() != cspsessionhosts::kDirectLANOwnProduct)
    return base::Fail(cspsessionhosts::ErrDirectLANJoinAdmission);
  std::weak_ptr<cspsessionhosts::SessionHostRuntime> weak = runtime();
  auto now = [weak] {
    auto r = weak.lock();
    return r ? r->currentTime() : base::WallTime();
  };
  cspcompanionruntime::DirectLANCallbacks c;
  c.DirectBootstrap = [companion = s_->companion, admission, now](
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
      std::lock_guard lock(s_->mu);
      s_->authenticated = s_->controller;
    }
    return cspjoinruntime::NewAuthenticatedBinding(
        [now](const cspjoinruntime::CommitStep& step) {
          return step(cspjoinflow::Time::FromWallTime(now()));
        },
        s_->controller);
  };
  c.ResolveAgent = [this](const base::Context&,
                          const cspjoinflow::OfferSummary&) -> base::Result<cspidentity::Binding> {
    std::lock_guard lock(s_->mu);
    if (!s_->authenticated) return base::Fail(ErrFakeDirectLANPort);
    return *s_->authenticated;
  };
  return c;
}

std::shared_ptr<cspsessionhosts::JoinRunCallbacks> FakeDirectLANPackage::joinRunCallbacks() {
  return s_->joinCallbacks;
}

std::shared_ptr<cspcompanionruntime::LoginHostBindings> FakeDirectLANPackage::loginHostBindings() {
  return s_->loginBindings;
}

base::Result<std::shared_ptr<cspsessionhosts::ProtocolHost>> FakeDirectLANPackage::NewProtocolHost(
    cspsessionhosts::ProtocolHostConfig config) {
  auto r = runtime();
  if (FailProtocolHost || !r || !config.Listener || !config.Join || !config.Login)
    return base::Fail(cspsessionhosts::ErrProtocolHostConfig);
  auto host = std::make_shared<FakeProtocolHost>(std::move(config));
  if (base::Error err = r->registerOwned(host)) return base::Fail(err);
  host->Start();
  std::lock_guard lock(s_->mu);
  s_->protocol = host;
  return std::shared_ptr<cspsessionhosts::ProtocolHost>(host);
}

std::shared_ptr<FakeProtocolHost> FakeDirectLANPackage::Protocol() {
  std::lock_guard lock(s_->mu);
  return s_->protocol;
}

const std::shared_ptr<FakeJoinRunCallbacks>& FakeDirectLANPackage::JoinCallbacks() const {
  return s_->joinCallbacks;
}

const std::shared_ptr<FakeLoginHostBindings>& FakeDirectLANPackage::LoginBindings() const {
  return s_->loginBindings;
}

}  // namespace testkit
