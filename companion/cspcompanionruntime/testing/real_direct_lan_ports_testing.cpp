#include "testkit/real_direct_lan_ports.h"

#include <mutex>
#include <utility>

#include "companion/cspcompanionrecords/companion_identity_material.h"
#include "companion/cspcompanionrecords/product_consent.h"
#include "companion/cspcompanionrecords/product_join_resolver.h"
#include "companion/cspcompanionruntime/direct_lan_callbacks.h"
#include "companion/cspcompanionruntime/login_host_bindings.h"
#include "companion/cspcompanionruntime/tcp_protocol_host.h"
#include "companion/cspopaque/server_setup.h"
#include "companion/cspsessionhosts/direct_lan_config.h"
#include "companion/cspsessionhosts/join_run_callbacks.h"
#include "companion/cspsessionhosts/runtime_continuations.h"
#include "companion/cspsessionhosts/session_host_runtime.h"

namespace testkit {

struct RealDirectLANPorts::State {
  cspsessionhosts::maintenanceContinuationStore continuations;
  std::mutex mu;
  std::shared_ptr<cspsessionhosts::ProtocolHost> protocol;
  std::shared_ptr<cspcompanionrecords::productJoinResolver> resolver;
};

RealDirectLANPorts::RealDirectLANPorts(cspcompanionruntime::DirectLANPorts& base)
    : base_(base), s_(std::make_unique<State>()) {}

RealDirectLANPorts::~RealDirectLANPorts() = default;

std::shared_ptr<cspsessionhosts::SessionHostRuntime> RealDirectLANPorts::runtime() {
  return base_.runtime();
}

base::Result<cspcompanionrecords::CompanionIdentityMaterial>
RealDirectLANPorts::companionIdentityMaterial() {
  return base_.companionIdentityMaterial();
}

base::Result<cspcompanionrecords::ProductCompanionConsent>
RealDirectLANPorts::productConsentForCompanion(const cspsupervisor::ConsentRequest& consent,
                                               const cspidentity::Binding& companion) {
  return base_.productConsentForCompanion(consent, companion);
}

base::Result<cspopaque::ServerSetup> RealDirectLANPorts::loadOrCreateProductServerSetup(
    const cspidentity::Binding& companion) {
  return base_.loadOrCreateProductServerSetup(companion);
}

cspapplication::RegistrySetupHandler RealDirectLANPorts::registrySetupHandler(
    const cspsessionhosts::ProductRunConfig& run) {
  return base_.registrySetupHandler(run);
}

base::Result<cspcompanionruntime::DirectLANCallbacks> RealDirectLANPorts::directLANCallbacks(
    std::shared_ptr<const cspproductadmission::Admission> admission,
    const cspsessionhosts::ProductRunConfig& run,
    const cspcompanionrecords::ProductCompanionConsent& consent) {
  auto r = runtime();
  auto identity = base_.companionIdentityMaterial();
  if (!r || !identity) return base::Fail(cspsessionhosts::ErrDirectLANJoinAdmission);
  std::weak_ptr<cspsessionhosts::SessionHostRuntime> weak = r;
  auto resolver = std::make_shared<cspcompanionrecords::productJoinResolver>([weak] {
    auto live = weak.lock();
    return live ? live->currentTime() : base::WallTime();
  });
  {
    std::lock_guard lock(s_->mu);
    s_->resolver = resolver;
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
    return s_->continuations.reserve(intent, at, b);
  };
  return cspcompanionruntime::directLANCallbacks(std::move(s));
}

std::shared_ptr<cspsessionhosts::JoinRunCallbacks> RealDirectLANPorts::joinRunCallbacks() {
  return cspsessionhosts::NewJoinRunCallbacks();
}

std::shared_ptr<cspcompanionruntime::LoginHostBindings> RealDirectLANPorts::loginHostBindings() {
  return cspcompanionruntime::NewLoginHostBindings();
}

base::Result<std::shared_ptr<cspsessionhosts::ProtocolHost>> RealDirectLANPorts::NewProtocolHost(
    cspsessionhosts::ProtocolHostConfig config) {
  auto host = cspcompanionruntime::NewProtocolHost(runtime(), std::move(config));
  if (!host) return host;
  std::lock_guard lock(s_->mu);
  s_->protocol = *host;
  return host;
}

std::shared_ptr<cspsessionhosts::ProtocolHost> RealDirectLANPorts::Protocol() {
  std::lock_guard lock(s_->mu);
  return s_->protocol;
}

std::shared_ptr<cspcompanionrecords::productJoinResolver> RealDirectLANPorts::Resolver() {
  std::lock_guard lock(s_->mu);
  return s_->resolver;
}

}  // namespace testkit
