// What the direct LAN host takes from the package it starts on: the runtime,
// the companion's identity, the product consent and OPAQUE setup, the
// registry setup handler of a run, the callbacks it hands its Join and
// protocol hosts, and the protocol host itself. The package implements it;
// tests pass testkit's fake.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/bytes.h"
#include "base/context.h"
#include "base/error.h"
#include "companion/cspapplication/server.h"
#include "companion/cspsessionhosts/join_host_types.h"
#include "companion/cspsessionhosts/protocol_host.h"

namespace cspcompanionrecords {
struct CompanionIdentityMaterial;
struct ProductCompanionConsent;
}  // namespace cspcompanionrecords
namespace cspidentity {
struct Binding;
}  // namespace cspidentity
namespace cspopaque {
struct ServerSetup;
}  // namespace cspopaque
namespace cspproductadmission {
class Admission;
}  // namespace cspproductadmission
namespace cspsessionhosts {
class JoinRunCallbacks;
struct ProductRunConfig;
}  // namespace cspsessionhosts
namespace cspsupervisor {
struct ConsentRequest;
}  // namespace cspsupervisor

namespace cspcompanionruntime {

class LoginHostBindings;

// The six callbacks of one direct LAN start.
struct DirectLANCallbacks {
  // Serves one password bootstrap with the host's temporary password.
  std::function<base::Result<std::unique_ptr<cspcarrier::Conn>>(
      const base::Context&, std::unique_ptr<cspcarrier::Conn>, base::ByteView password)>
      DirectBootstrap;
  // The enrolment settings of one join (context: the protocol host's own);
  // empty: the host's own (the run's consent and join prompt, 300 s).
  cspsessionhosts::JoinEnrollmentFactory JoinEnrollment;
  std::function<base::Error(base::ByteView)> ValidateProductRelease;  // a "qs-link" release
  cspsessionhosts::CredentialGenerationResolver ResolveCredentialGeneration;
  cspsessionhosts::JoinIntentAuthenticator AuthenticateIntent;
  cspsessionhosts::JoinAgentResolver ResolveAgent;
};

class DirectLANPorts {
 public:
  virtual ~DirectLANPorts() = default;
  // Null once the package is closed.
  virtual std::shared_ptr<cspsessionhosts::SessionHostRuntime> runtime() = 0;
  // The caller wipes the key material.
  virtual base::Result<cspcompanionrecords::CompanionIdentityMaterial>
  companionIdentityMaterial() = 0;
  virtual base::Result<cspcompanionrecords::ProductCompanionConsent> productConsentForCompanion(
      const cspsupervisor::ConsentRequest& consent, const cspidentity::Binding& companion) = 0;
  // The caller wipes the setup's byte fields.
  virtual base::Result<cspopaque::ServerSetup> loadOrCreateProductServerSetup(
      const cspidentity::Binding& companion) = 0;
  // The application protocol's registry setup handler of `run` (the
  // bootstrap's own handler is DirectBootstrap's business).
  virtual cspapplication::RegistrySetupHandler registrySetupHandler(
      const cspsessionhosts::ProductRunConfig& run) = 0;
  // ErrDirectLANJoinAdmission unless the admission's own product is
  // "qs-companion" and the package can resolve joins.
  virtual base::Result<DirectLANCallbacks> directLANCallbacks(
      std::shared_ptr<const cspproductadmission::Admission> admission,
      const cspsessionhosts::ProductRunConfig& run,
      const cspcompanionrecords::ProductCompanionConsent& consent) = 0;
  // The run callbacks of the Join host and the bindings of the Login host
  // the package builds its direct hosts with.
  virtual std::shared_ptr<cspsessionhosts::JoinRunCallbacks> joinRunCallbacks() = 0;
  virtual std::shared_ptr<LoginHostBindings> loginHostBindings() = 0;
  // Builds, starts and registers the protocol host (a runtime owner).
  virtual base::Result<std::shared_ptr<cspsessionhosts::ProtocolHost>> NewProtocolHost(
      cspsessionhosts::ProtocolHostConfig config) = 0;
};

}  // namespace cspcompanionruntime
