// The Login host stage of a direct LAN start.
#include <memory>

#include "companion/cspcompanionrecords/companion_identity_material.h"
#include "companion/cspcompanionrecords/product_consent.h"
#include "companion/cspcompanionruntime/direct_lan_ports.h"
#include "companion/cspcompanionruntime/direct_lan_start.h"
#include "companion/cspcompanionruntime/direct_lan_start_internal.h"
#include "companion/cspcompanionruntime/login_host.h"
#include "companion/cspsessionhosts/product_run_config.h"

namespace cspcompanionruntime {

base::Result<DirectLANBuiltHost<LoginApplicationHost>> newDirectLANLoginHost(
    DirectLANPorts& package, const std::shared_ptr<cspsessionhosts::SessionHostRuntime>& runtime,
    const cspcompanionrecords::CompanionIdentityMaterial& identity,
    const cspcompanionrecords::ProductCompanionConsent& consent,
    const cspsessionhosts::ProductRunConfig& run, const std::function<base::WallTime()>& now) {
  cspsessionhosts::LoginApplicationConfig loginConfig;
  loginConfig.Companion = identity.Binding;
  loginConfig.CompanionPrivate = identity.PrivateKey.Clone();
  loginConfig.MaximumPending = kDirectLANMaximumPending;
  loginConfig.Caller = run.Caller;
  loginConfig.EndpointID = consent.EndpointID;
  loginConfig.ConnectionReceiptDirectory = run.connectionReceiptDirectory;
  loginConfig.Now = now;
  loginConfig.directStatus2 = true;
  loginConfig.mediaSignal = run.mediaSignal;
  loginConfig.registrySetup = package.registrySetupHandler(run);
  auto login =
      NewLoginApplicationHost(runtime, std::move(loginConfig), package.loginHostBindings());
  if (!login) return base::Fail(login.error());
  DirectLANBuiltHost<LoginApplicationHost> out;
  out.host = *login;
  out.owner = *login;
  return out;
}

}  // namespace cspcompanionruntime
