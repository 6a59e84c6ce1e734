#include "companion/csplocalpackage/registry_setup_handler.h"

#include <chrono>
#include <thread>
#include <utility>

#include "base/encoding.h"
#include "companion/cspapplication/registry_setup.h"
#include "companion/cspbootstrap/registry_session.h"
#include "companion/cspbootstrap/server.h"
#include "companion/cspcompanionrecords/companion_identity.h"
#include "companion/cspcompanionrecords/maintenance_instant.h"
#include "companion/cspcompanionrecords/startup_progress.h"
#include "companion/csplocalpackage/external_endpoint_admission.h"
#include "companion/csplocalpackage/external_producer_scope.h"
#include "companion/csplocalpackage/local_package.h"
#include "companion/cspsessionhosts/product_run_config.h"
#include "companion/cspwire/json_writer.h"

namespace csplocalpackage {
namespace {

const base::Error& rejected() { return cspapplication::ErrRegistrySetup; }

struct atExit {
  std::function<void()> fn;
  ~atExit() {
    if (fn) fn();
  }
};

std::string response(std::string_view id, std::string_view state,
                     std::string_view connectionInfo = {}, base::ByteView proof = {}) {
  std::string out;
  cspwire::JSONWriter w(out);
  w.BeginObject();
  w.Key("setup_id");
  w.String(id);
  w.Key("state");
  w.String(state);
  if (!connectionInfo.empty()) {
    w.Key("connection_info");
    w.String(connectionInfo);
  }
  if (!proof.empty()) {
    w.Key("endpoint_proof");
    w.String(base::EncodeBase64(proof));
  }
  w.EndObject();
  return out;
}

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

base::Result<std::string> LocalPackage::handleExternalRegistrySetup(
    const base::Context& requestCtx, const base::Context& originCtx, const externalSetupKey& key,
    const cspsessionhosts::ProductRunConfig& run,
    const cspapplication::RegistrySetupRequest& request) {
  auto use = beginProducerUse(requestCtx);
  if (!use) return base::Fail(rejected());
  atExit releaseUse{use->release};
  const base::Context& useCtx = use->ctx;

  if (key.direct) {
    if (!key.handle.IsZero() || requireDirectRegistryOrigin(*this, useCtx, key.direct))
      return base::Fail(rejected());
  } else {
    if (!runtimeResolver() || key.handle.IsZero() ||
        !runtimeResolver()->ResolveApplicationBinding(useCtx, key.handle, runtimeTime()))
      return base::Fail(rejected());
  }

  if (request.Action == "prepare") {
    auto setup = std::make_shared<externalRegistrySetup>();
    auto setupCtx = base::WithCancel(useCtx);
    atExit endSetupCtx{[cancel = setupCtx.cancel] { cancel(); }};
    {
      const std::uint64_t limit = Settings().MaximumAttachments + 2;
      std::lock_guard lock(producerMu_);
      if (producerClosing_ || externalSetups_->contains(key) || externalSetups_->size() >= limit)
        return base::Fail(rejected());
      (void)setup->pending.install([cancel = setupCtx.cancel] { cancel(); });
      if (run.startup) {
        std::weak_ptr<externalRegistrySetup> weak = setup;
        setup->progress = run.startup->Begin([this, weak, key] {
          if (auto s = weak.lock()) stopExternalSetupPending(s, key);
        });
      }
      externalSetups_->emplace(key, setup);
    }
    bool prepared = false;
    atExit giveUp{[&] {
      if (prepared) return;
      setup->closeOrigin();
      removeExternalSetup(setup, key);
    }};

    auto scope = newExternalProductScope(setupCtx.ctx, base::AsBytes(request.PublicRegistry.Text));
    if (!scope) return base::Fail(rejected());
    {
      std::lock_guard lock(setup->mu);
      if (setup->closed) {
        (void)(*scope)->Close();
        return base::Fail(rejected());
      }
      setup->scope = *scope;
    }
    auto admission =
        prepareEndpointAdmissionForOrigin(**scope, setupCtx.ctx, key.direct, key.handle);
    if (!admission) return base::Fail(rejected());
    auto copyText = admission->publication.CopyText();
    if (!copyText) return base::Fail(rejected());
    {
      std::lock_guard lock(setup->mu);
      if (setup->closed) return base::Fail(rejected());
      setup->owner = admission->admission;
      // The origin's end closes the setup on a task: that closes a package,
      // which must not happen on the timer thread.
      std::weak_ptr<externalRegistrySetup> weak = setup;
      setup->stopOrigin = originCtx.OnEnd([this, weak, key] {
        if (auto s = weak.lock())
          (void)spawnSetupTask([this, s, key] {
            s->closeOrigin();
            removeExternalSetup(s, key);
          });
      });
    }
    prepared = true;
    return response(request.SetupID, "prepared", *copyText, admission->proof.view());
  }

  std::shared_ptr<externalRegistrySetup> setup;
  {
    std::lock_guard lock(producerMu_);
    auto it = externalSetups_->find(key);
    if (it != externalSetups_->end()) setup = it->second;
  }
  if (!setup) return base::Fail(rejected());

  if (request.Action == "cancel") {
    setup->closeOrigin();
    removeExternalSetup(setup, key);
    return response(request.SetupID, "cancelled");
  }
  if (request.Action != "authorize") return base::Fail(rejected());

  {
    std::unique_lock lock(setup->mu);
    if (setup->closed || !setup->owner || setup->pending.isStopped() || !setup->scope)
      return base::Fail(rejected());
    if (setup->started) {
      if (!setup->owner->matchesGrant(request.Grant)) return base::Fail(rejected());
    } else {
      auto authCtx = base::WithCancel(useCtx);
      atExit endAuthCtx{[cancel = authCtx.cancel] { cancel(); }};
      if (!setup->pending.install([cancel = authCtx.cancel] { cancel(); }))
        return base::Fail(rejected());
      if (base::Error err = setup->owner->authorize(authCtx.ctx, request.Grant))
        return base::Fail(err);
      LocalPackage* local = setup->scope->local();
      if (!local) return base::Fail(rejected());
      auto registryNow = local->RegistryTime();
      if (!registryNow) return base::Fail(rejected());
      auto ms = registryNow->UnixMillis();
      if (!ms) return base::Fail(rejected());
      auto rebased = run.rebaseMaintenanceRegistryTime(
          cspcompanionrecords::MaintenanceInstant(std::chrono::milliseconds(*ms)));
      if (!rebased) return base::Fail(rejected());
      auto owned = rebased->withOwnedMaintenanceScopeCaller();
      if (!owned) return base::Fail(rejected());
      cspsessionhosts::ProductRunConfig config = std::move(owned->config);
      std::function<void()> releaseCaller = std::move(owned->cleanup);

      auto runCtx = base::WithCancel(local->producerContext());
      if (!setup->pending.install([cancel = runCtx.cancel] { cancel(); })) {
        releaseCaller();
        return base::Fail(rejected());
      }
      setup->started = true;
      config.startupAttempt = setup->progress;
      if (setup->progress) setup->progress->SetPhase(2);
      std::shared_ptr<ExternalProductScope> scope = setup->scope;
      const bool spawned =
          spawnSetupTask([this, setup, key, scope, local, config, releaseCaller, runCtx]() mutable {
            base::Error err = config.observeExternalApplication(
                [&](const cspcompanionrecords::ExternalAuthentication& authenticated) {
                  return local->RunProductConnectionObserved(
                      runCtx.ctx, [] { return base::Error(); },
                      [setup] {
                        setup->completeReady({});
                        return base::Error();
                      },
                      [authenticated] { return authenticated(); }, config);
                });
            setup->completeReady(err ? err : rejected());
            std::optional<base::ContextCallback> watch;
            {
              std::lock_guard lock(setup->mu);
              watch = std::move(setup->stopOrigin);
              setup->stopOrigin.reset();
              setup->closed = true;
            }
            if (watch) watch->Detach();
            (void)scope->Close();
            removeExternalSetup(setup, key);
            releaseCaller();
            if (setup->progress) setup->progress->Finish();
            runCtx.cancel();
          });
      if (!spawned) {
        // The package is closing: no run will end this setup, so it ends
        // here as a run that never started would.
        std::optional<base::ContextCallback> watch = std::move(setup->stopOrigin);
        setup->stopOrigin.reset();
        setup->closed = true;
        std::shared_ptr<externalEndpointAdmission> admission = setup->owner;
        lock.unlock();
        // Readiness takes the setup's lock: reported only once it is let go.
        setup->completeReady(rejected());
        if (watch) watch->Detach();
        admission->close();
        (void)scope->Close();
        removeExternalSetup(setup, key);
        releaseCaller();
        if (setup->progress) setup->progress->Finish();
        runCtx.cancel();
        return base::Fail(rejected());
      }
    }
  }
  // Wait for the readiness of the one run, without the setup's lock.
  if (setup->ready.Wait(useCtx)) return base::Fail(rejected());
  base::Error readiness;
  {
    std::lock_guard lock(setup->mu);
    readiness = setup->readyErr;
  }
  if (readiness) return base::Fail(rejected());
  return response(request.SetupID, "authorized");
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
