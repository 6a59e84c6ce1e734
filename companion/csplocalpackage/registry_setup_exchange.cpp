// The registry setup exchange itself: one origin's "prepare", "authorize"
// and "cancel" on a setup (registry_setup_handler.h has the header note).
#include "companion/csplocalpackage/registry_setup_handler.h"

#include <chrono>
#include <thread>
#include <utility>

#include "base/encoding.h"
#include "companion/cspapplication/registry_setup.h"
#include "companion/cspcompanionrecords/maintenance_instant.h"
#include "companion/cspcompanionrecords/startup_progress.h"
#include "companion/csplocalpackage/at_exit.h"
#include "companion/csplocalpackage/external_endpoint_admission.h"
#include "companion/csplocalpackage/external_producer_scope.h"
#include "companion/csplocalpackage/local_package.h"
#include "companion/csplocalpackage/registry_setup_exchange_internal.h"
#include "companion/cspsessionhosts/product_run_config.h"
#include "companion/cspwire/json_writer.h"

namespace csplocalpackage {

std::string registrySetupResponse(std::string_view id, std::string_view state,
                                  std::string_view connectionInfo, base::ByteView proof) {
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

base::Result<std::string> LocalPackage::handleExternalRegistrySetup(
    const base::Context& requestCtx, const base::Context& originCtx, const externalSetupKey& key,
    const cspsessionhosts::ProductRunConfig& run,
    const cspapplication::RegistrySetupRequest& request) {
  auto use = beginProducerUse(requestCtx);
  if (!use) return base::Fail(registrySetupRejected());
  atExit releaseUse{use->release};
  const base::Context& useCtx = use->ctx;

  if (key.direct) {
    if (!key.handle.IsZero() || requireDirectRegistryOrigin(*this, useCtx, key.direct))
      return base::Fail(registrySetupRejected());
  } else {
    if (!runtimeResolver() || key.handle.IsZero() ||
        !runtimeResolver()->ResolveApplicationBinding(useCtx, key.handle, runtimeTime()))
      return base::Fail(registrySetupRejected());
  }

  if (request.Action == "prepare") {
    return prepareExternalRegistrySetup(useCtx, originCtx, key, run.startup, request);
  }

  std::shared_ptr<externalRegistrySetup> setup;
  {
    std::lock_guard lock(producerMu_);
    auto it = externalSetups_->find(key);
    if (it != externalSetups_->end()) setup = it->second;
  }
  if (!setup) return base::Fail(registrySetupRejected());

  if (request.Action == "cancel") {
    setup->closeOrigin();
    removeExternalSetup(setup, key);
    return registrySetupResponse(request.SetupID, "cancelled");
  }
  if (request.Action != "authorize") return base::Fail(registrySetupRejected());

  {
    std::unique_lock lock(setup->mu);
    if (setup->closed || !setup->owner || setup->pending.isStopped() || !setup->scope)
      return base::Fail(registrySetupRejected());
    if (setup->started) {
      if (!setup->owner->matchesGrant(request.Grant)) return base::Fail(registrySetupRejected());
    } else {
      auto authCtx = base::WithCancel(useCtx);
      atExit endAuthCtx{[cancel = authCtx.cancel] { cancel(); }};
      if (!setup->pending.install([cancel = authCtx.cancel] { cancel(); }))
        return base::Fail(registrySetupRejected());
      if (base::Error err = setup->owner->authorize(authCtx.ctx, request.Grant))
        return base::Fail(err);
      LocalPackage* local = setup->scope->local();
      if (!local) return base::Fail(registrySetupRejected());
      auto registryNow = local->RegistryTime();
      if (!registryNow) return base::Fail(registrySetupRejected());
      auto ms = registryNow->UnixMillis();
      if (!ms) return base::Fail(registrySetupRejected());
      auto rebased = run.rebaseMaintenanceRegistryTime(
          cspcompanionrecords::MaintenanceInstant(std::chrono::milliseconds(*ms)));
      if (!rebased) return base::Fail(registrySetupRejected());
      auto owned = rebased->withOwnedMaintenanceScopeCaller();
      if (!owned) return base::Fail(registrySetupRejected());
      cspsessionhosts::ProductRunConfig config = std::move(owned->config);
      std::function<void()> releaseCaller = std::move(owned->cleanup);

      auto runCtx = base::WithCancel(local->producerContext());
      if (!setup->pending.install([cancel = runCtx.cancel] { cancel(); })) {
        releaseCaller();
        return base::Fail(registrySetupRejected());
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
            setup->completeReady(err ? err : registrySetupRejected());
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
        setup->completeReady(registrySetupRejected());
        if (watch) watch->Detach();
        admission->close();
        (void)scope->Close();
        removeExternalSetup(setup, key);
        releaseCaller();
        if (setup->progress) setup->progress->Finish();
        runCtx.cancel();
        return base::Fail(registrySetupRejected());
      }
    }
  }
  // Wait for the readiness of the one run, without the setup's lock.
  if (setup->ready.Wait(useCtx)) return base::Fail(registrySetupRejected());
  base::Error readiness;
  {
    std::lock_guard lock(setup->mu);
    readiness = setup->readyErr;
  }
  if (readiness) return base::Fail(registrySetupRejected());
  return registrySetupResponse(request.SetupID, "authorized");
}

}  // namespace csplocalpackage
