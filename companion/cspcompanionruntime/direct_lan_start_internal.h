// The host-building stages of a direct LAN start (direct_lan_start.h): the
// Join host, the Login host, and the listener with the protocol host, each
// in a file of its own so that the start itself needs none of the hosts'
// full headers. The Join and Login stages return their host together with
// the same object as a runtime owner, which the start closes and
// unregisters when a later step fails.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/wall_time.h"

namespace cspcompanionrecords {
struct CompanionIdentityMaterial;
struct ProductCompanionConsent;
}  // namespace cspcompanionrecords
namespace cspopaque {
struct ServerSetup;
}  // namespace cspopaque
namespace cspsessionhosts {
struct DirectLANConfig;
class JoinHost;
struct ProductRunConfig;
class ProtocolHost;
class RuntimeOwned;
class SessionHostRuntime;
}  // namespace cspsessionhosts
namespace base {
class SecretBytes;
}  // namespace base

namespace cspcompanionruntime {

class DirectLANPorts;
class LoginApplicationHost;
struct DirectLANCallbacks;

// A host a stage built and registered, and the same object as a runtime
// owner.
template <typename Host>
struct DirectLANBuiltHost {
  std::shared_ptr<Host> host;
  std::shared_ptr<cspsessionhosts::RuntimeOwned> owner;
};

// The Join host of a direct LAN start (at most kDirectLANMaximumPending
// pending, new joins accepted) over the identity, the OPAQUE setup and the
// package's direct callbacks; NewJoinHost's error as is.
base::Result<DirectLANBuiltHost<cspsessionhosts::JoinHost>> newDirectLANJoinHost(
    DirectLANPorts& package, const std::shared_ptr<cspsessionhosts::SessionHostRuntime>& runtime,
    const cspcompanionrecords::CompanionIdentityMaterial& identity,
    const cspopaque::ServerSetup& setup, const DirectLANCallbacks& callbacks,
    const std::function<base::WallTime()>& now);

// The Login host of a direct LAN start on the direct route (directStatus2)
// for the run and the product consent's endpoint; NewLoginApplicationHost's
// error as is.
base::Result<DirectLANBuiltHost<LoginApplicationHost>> newDirectLANLoginHost(
    DirectLANPorts& package, const std::shared_ptr<cspsessionhosts::SessionHostRuntime>& runtime,
    const cspcompanionrecords::CompanionIdentityMaterial& identity,
    const cspcompanionrecords::ProductCompanionConsent& consent,
    const cspsessionhosts::ProductRunConfig& run, const std::function<base::WallTime()>& now);

// The started protocol host, the listener's actual address and the host's
// copy of the temporary password (its bootstrap reads it).
struct DirectLANProtocolStage {
  std::shared_ptr<cspsessionhosts::ProtocolHost> host;
  std::string address;
  std::shared_ptr<base::SecretBytes> password;
};

// The TCP listener on "Host:port" or "[Host]:port" (kDirectLANDefaultPort
// for port 0) and the protocol host over it, the Join and Login hosts
// (password bootstraps, kDirectLANRunTimeout runs); the address lookup's,
// the listener's or NewProtocolHost's error (the password copy then wiped).
base::Result<DirectLANProtocolStage> newDirectLANProtocolHost(
    DirectLANPorts& package, const cspsessionhosts::DirectLANConfig& config,
    const cspcompanionrecords::ProductCompanionConsent& consent,
    const DirectLANCallbacks& callbacks, const std::shared_ptr<cspsessionhosts::JoinHost>& join,
    const std::shared_ptr<LoginApplicationHost>& login, const std::function<base::WallTime()>& now);

}  // namespace cspcompanionruntime
