// The Join host stage of a direct LAN start.
#include <memory>

#include "companion/cspcompanionrecords/companion_identity_material.h"
#include "companion/cspcompanionruntime/direct_lan_ports.h"
#include "companion/cspcompanionruntime/direct_lan_start.h"
#include "companion/cspcompanionruntime/direct_lan_start_internal.h"
#include "companion/cspopaque/server_setup.h"
#include "companion/cspsessionhosts/join_host.h"

namespace cspcompanionruntime {

base::Result<DirectLANBuiltHost<cspsessionhosts::JoinHost>> newDirectLANJoinHost(
    DirectLANPorts& package, const std::shared_ptr<cspsessionhosts::SessionHostRuntime>& runtime,
    const cspcompanionrecords::CompanionIdentityMaterial& identity,
    const cspopaque::ServerSetup& setup, const DirectLANCallbacks& callbacks,
    const std::function<base::WallTime()>& now) {
  cspsessionhosts::JoinHostConfig joinConfig;
  joinConfig.Companion = identity.Binding;
  joinConfig.CompanionPrivate = identity.PrivateKey.Clone();
  joinConfig.AuthenticateIntent = callbacks.AuthenticateIntent;
  joinConfig.ResolveAgent = callbacks.ResolveAgent;
  joinConfig.AcceptNew = true;
  joinConfig.MaximumPending = kDirectLANMaximumPending;
  joinConfig.ServerSetup.PublicBytes = setup.PublicBytes;
  joinConfig.ServerSetup.SecretBytes = setup.SecretBytes.Clone();
  joinConfig.ServerSetup.ID = setup.ID;
  joinConfig.CredentialGeneration = 0;
  joinConfig.ResolveCredentialGeneration = callbacks.ResolveCredentialGeneration;
  joinConfig.ValidateProductRelease = callbacks.ValidateProductRelease;
  joinConfig.Now = now;
  auto join =
      cspsessionhosts::NewJoinHost(runtime, std::move(joinConfig), package.joinRunCallbacks());
  if (!join) return base::Fail(join.error());
  DirectLANBuiltHost<cspsessionhosts::JoinHost> out;
  out.host = *join;
  out.owner = *join;
  return out;
}

}  // namespace cspcompanionruntime
