#include "companion/cspsessionhosts/join_host.h"

#include "base/ct.h"
#include "companion/attachsupervisor/companion_supervisor.h"
#include "companion/cspcompanionrecords/join_server_setup.h"
#include "companion/cspcompanionrecords/owned_connections.h"
#include "companion/cspcompanionrecords/post_join_owner.h"
#include "companion/cspsessionhosts/join_run_callbacks.h"
#include "companion/cspsupervisor/vault_login_store.h"

namespace cspsessionhosts {

namespace {

bool constructible(const SessionHostRuntime* runtime, const JoinHostConfig& c) {
  if (runtime == nullptr || !runtime->supervisor()) return false;
  if (!c.AuthenticateIntent || !c.ResolveAgent) return false;
  if ((c.CredentialGeneration != 0) == static_cast<bool>(c.ResolveCredentialGeneration))
    return false;
  if (c.Companion.Validate()) return false;
  if (c.CompanionPrivate.size() != 64) return false;
  return !base::crypto::IsAllZero(c.ServerSetup.ID) && c.ServerSetup.SecretBytes.size() != 0;
}

}  // namespace

base::Result<std::shared_ptr<JoinHost>> NewJoinHost(std::shared_ptr<SessionHostRuntime> runtime,
                                                    JoinHostConfig config,
                                                    std::shared_ptr<JoinRunCallbacks> callbacks) {
  // The config's own key and setup secret are SecretBytes: they wipe when
  // `config` goes out of scope on every path below.
  if (!constructible(runtime.get(), config)) return base::Fail(ErrJoinHostRuntimeUnavailable);
  if (!callbacks) callbacks = NewJoinRunCallbacks();
  if (base::Error err =
          cspcompanionrecords::validateJoinServerSetup(config.Companion, config.ServerSetup))
    return base::Fail(err);

  auto host = std::shared_ptr<JoinHost>(new JoinHost());
  host->companion_ = config.Companion;  // the binding's byte fields are its own copies
  host->companionPrivate_ = config.CompanionPrivate.Clone();
  auto boot = runtime->supervisor()->BootGeneration();
  cspjoinflow::Config managerConfig;
  managerConfig.Companion = host->companion_;
  managerConfig.CompanionPrivate = host->companionPrivate_.Clone();
  managerConfig.BootGeneration = base::Bytes(boot.view().begin(), boot.view().end());
  managerConfig.MaximumPending = config.MaximumPending;
  managerConfig.AcceptNew = config.AcceptNew;
  managerConfig.Random = config.Random;
  managerConfig.ValidateProductRelease = config.ValidateProductRelease;
  managerConfig.RequireCustomerRuntimePolicy = config.requireCustomerRuntime;
  auto manager = cspjoinflow::Manager::New(std::move(managerConfig));
  if (!manager) return base::Fail(manager.error());  // host's key copy wipes with host
  host->manager_ = std::move(*manager);

  auto fail = [&](base::Error err) -> base::Result<std::shared_ptr<JoinHost>> {
    host->manager_->Close();
    host->companionPrivate_.Clear();
    host->serverSetup_.SecretBytes.Clear();
    return base::Fail(std::move(err));
  };
  cspsupervisor::VaultPersistence* persistence = runtime->persistence();
  if (persistence == nullptr) return fail(ErrJoinHostSetupUnavailable);
  // Not owned: the runtime keeps its persistence for longer than any host.
  std::shared_ptr<cspsupervisor::VaultPersistence> shared(std::shared_ptr<void>(), persistence);
  auto store = cspsupervisor::NewVaultLoginStore(shared, host->companionPrivate_.view());
  if (!store) return fail(ErrJoinHostSetupUnavailable);
  base::WallTime at = config.Now ? config.Now() : base::SystemWallClock().Now();
  if (store->PersistOpaqueServerSetup(at, config.ServerSetup))
    return fail(ErrJoinHostSetupUnavailable);

  host->callbackContext_ = base::WithCancel(base::Context::Background());
  host->serverSetup_.PublicBytes = config.ServerSetup.PublicBytes;
  host->serverSetup_.SecretBytes = config.ServerSetup.SecretBytes.Clone();
  host->serverSetup_.ID = config.ServerSetup.ID;
  host->requireCustomerRuntime_ = config.requireCustomerRuntime;
  host->verifyCustomerRuntime_ = std::move(config.verifyCustomerRuntime);
  host->verifyPresentation_ = std::move(config.verifyPresentation);
  host->runtime_ = runtime;
  host->credentialGeneration_ = config.CredentialGeneration;
  host->authenticateIntent_ = std::move(config.AuthenticateIntent);
  host->resolveAgent_ = std::move(config.ResolveAgent);
  host->resolveCredentialGeneration_ = std::move(config.ResolveCredentialGeneration);
  host->postJoin_ = std::move(config.postJoin);
  host->callbacks_ = std::move(callbacks);
  if (base::Error err = runtime->registerOwned(host)) {
    host->callbackContext_.cancel();
    return fail(err);
  }
  return host;
}

JoinHost::JoinHost() : connections_(std::make_unique<cspcompanionrecords::ownedConnections>()) {}

JoinHost::~JoinHost() {
  if (manager_) manager_->Close();
  if (callbackContext_.ctx.CanEnd()) callbackContext_.cancel();
}

void JoinHost::closeRuntime() {
  std::call_once(closeOnce_, [this] {
    callbackContext_.cancel();
    connections_->close();
    if (postJoin_) postJoin_->close();
    if (manager_) manager_->Close();
    companionPrivate_.Clear();
    serverSetup_.SecretBytes.Clear();
  });
}

}  // namespace cspsessionhosts
