#include "companion/csplocalpackage/registry_setup_handler.h"

#include <type_traits>
#include <utility>

#include "companion/cspapplication/registry_setup.h"
#include "companion/cspapplication/server.h"
#include "companion/cspbootstrap/registry_session.h"
#include "companion/cspbootstrap/server.h"
#include "companion/cspcompanionrecords/companion_identity.h"
#include "companion/cspcompanionrecords/startup_progress.h"
#include "companion/csplocalpackage/at_exit.h"
#include "companion/csplocalpackage/external_endpoint_admission.h"
#include "companion/csplocalpackage/external_producer_scope.h"
#include "companion/csplocalpackage/local_package.h"
#include "companion/cspsessionhosts/product_run_config.h"

namespace csplocalpackage {

// local_package.h spells the handler types out rather than parse their servers.
static_assert(std::is_same_v<packageRegistrySetupHandler, cspapplication::RegistrySetupHandler>);
static_assert(std::is_same_v<packageDirectRegistryHandler, cspbootstrap::DirectRegistryHandler>);

namespace {

const base::Error& rejected() { return cspapplication::ErrRegistrySetup; }

}  // namespace

void externalRegistrySetup::completeReady(base::Error err) {
  std::call_once(readyOnce, [&] {
    std::lock_guard lock(mu);
    readyErr = std::move(err);
    ready.Notify();
  });
}

void externalRegistrySetup::closeOrigin() {
  std::shared_ptr<ExternalProductScope> taken;
  std::shared_ptr<externalEndpointAdmission> admission;
  std::optional<base::ContextCallback> watch;
  bool wasStarted = false;
  {
    std::lock_guard lock(mu);
    closed = true;
    taken = scope;
    admission = owner;
    watch = std::move(stopOrigin);
    stopOrigin.reset();
    wasStarted = started;
  }
  if (watch) watch->Detach();
  if (admission) admission->close();
  // A started run goes on until it ends by itself or is stopped on the
  // display; with its admission closed it makes no further grant-authorized
  // Registry write.
  if (wasStarted) return;
  pending.stop();
  // The attempt ends on the display once its scope is gone.
  if (taken) (void)taken->Close();
  if (progress) progress->Finish();
}

bool LocalPackage::spawnSetupTask(std::function<void()> fn) {
  {
    std::lock_guard lock(producerMu_);
    if (setupTasksClosed_) return false;
    (void)setupTasks_.Add(1);
  }
  std::thread([this, fn = std::move(fn)] {
    fn();
    (void)setupTasks_.Done();
  }).detach();
  return true;
}

void LocalPackage::removeExternalSetup(const std::shared_ptr<externalRegistrySetup>& setup,
                                       const externalSetupKey& key) {
  std::lock_guard lock(producerMu_);
  auto it = externalSetups_->find(key);
  if (it != externalSetups_->end() && it->second == setup) externalSetups_->erase(it);
}

std::size_t LocalPackage::externalSetupCount() const {
  std::lock_guard lock(producerMu_);
  return externalSetups_->size();
}

void LocalPackage::stopExternalSetupPending(const std::shared_ptr<externalRegistrySetup>& setup,
                                            const externalSetupKey& key) {
  setup->pending.stop();
  (void)spawnSetupTask([this, setup, key] {
    bool started = false;
    {
      std::lock_guard lock(setup->mu);
      started = setup->started;
    }
    if (started) return;
    setup->closeOrigin();
    removeExternalSetup(setup, key);
  });
}

cspapplication::RegistrySetupHandler LocalPackage::registrySetupHandler(
    const cspsessionhosts::ProductRunConfig& run) {
  const cspcompanionrecords::Settings settings = Settings();
  if (!registrySetupOwnerCurrent(base::Context::Background()) || !run.lifetime ||
      !settings.CooperativePilot || settings.MaximumAttachments <= 1)
    return nullptr;
  return [this, run](
             const base::Context& ctx, const attachsupervisor::ChannelKey& handle,
             const cspapplication::RegistrySetupRequest& request) -> base::Result<base::Bytes> {
    auto answer =
        handleExternalRegistrySetup(ctx, ctx, {handle, nullptr, request.SetupID}, run, request);
    if (!answer) return base::Fail(answer.error());
    return base::Bytes(answer->begin(), answer->end());
  };
}

cspbootstrap::DirectRegistryHandler LocalPackage::directRegistrySetupHandler(
    const cspsessionhosts::ProductRunConfig& run) {
  if (!registrySetupOwnerCurrent(base::Context::Background()) || !run.lifetime) return nullptr;
  return [this, run](
             const base::Context& ctx,
             const std::shared_ptr<cspbootstrap::DirectRegistrySession>& session,
             const cspapplication::RegistrySetupRequest& request) -> base::Result<std::string> {
    if (requireDirectRegistryOrigin(*this, ctx, session)) return base::Fail(rejected());
    return handleExternalRegistrySetup(ctx, session->Context(),
                                       {attachsupervisor::ChannelKey(), session, request.SetupID},
                                       run, request);
  };
}

base::Error LocalPackage::ServeProductRegistryBootstrap(
    const base::Context& ctx, bool publicRelay, cspbootstrap::ServerConfig config,
    const cspsessionhosts::ProductRunConfig& run) {
  if (!registrySetupOwnerCurrent(ctx) || ctx.Done() || !run.lifetime || !run.ConfirmJoin ||
      !run.ConfirmLogin || !run.Caller)
    return ErrRegistryBootstrapUnavailable;
  auto identity = cspcompanionrecords::EnsureCompanionIdentity(
      vault_, authority_.get(), cspidentity::Realm(), cspidentity::PublicID(), "");
  if (!identity || identity->PublicID.Wire() != config.ComputerID)
    return ErrRegistryBootstrapIdentity;
  auto bounded = run.lifetime->Context(ctx);
  if (!bounded) return bounded.error();
  atExit endBounded{[cancel = bounded->cancel] { cancel(); }};
  config.Companion = std::move(*identity);
  config.RegistrySetup = directRegistrySetupHandler(run);
  if (!config.RegistrySetup) return ErrRegistryBootstrapOwner;
  return publicRelay ? cspbootstrap::ServePublic(bounded->ctx, std::move(config))
                     : cspbootstrap::Serve(bounded->ctx, std::move(config));
}

}  // namespace csplocalpackage
