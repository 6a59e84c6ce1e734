// The registry setup exchange's "prepare": one origin's setup entered, its
// product scope and endpoint admission prepared and the origin's end watched
// (registry_setup_handler.h has the header note).
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "base/bytes.h"
#include "companion/cspapplication/registry_setup.h"
#include "companion/cspcompanionrecords/startup_progress.h"
#include "companion/csplocalpackage/at_exit.h"
#include "companion/csplocalpackage/external_endpoint_admission.h"
#include "companion/csplocalpackage/external_producer_scope.h"
#include "companion/csplocalpackage/local_package.h"
#include "companion/csplocalpackage/registry_setup_exchange_internal.h"
#include "companion/csplocalpackage/registry_setup_handler.h"

namespace csplocalpackage {

base::Result<std::string> LocalPackage::prepareExternalRegistrySetup(
    const base::Context& useCtx, const base::Context& originCtx, const externalSetupKey& key,
    const std::shared_ptr<cspcompanionrecords::StartupTracker>& startup,
    const cspapplication::RegistrySetupRequest& request) {
  auto setup = std::make_shared<externalRegistrySetup>();
  auto setupCtx = base::WithCancel(useCtx);
  atExit endSetupCtx{[cancel = setupCtx.cancel] { cancel(); }};
  {
    const std::uint64_t limit = Settings().MaximumAttachments + 2;
    std::lock_guard lock(producerMu_);
    if (producerClosing_ || externalSetups_->contains(key) || externalSetups_->size() >= limit)
      return base::Fail(registrySetupRejected());
    (void)setup->pending.install([cancel = setupCtx.cancel] { cancel(); });
    if (startup) {
      std::weak_ptr<externalRegistrySetup> weak = setup;
      setup->progress = startup->Begin([this, weak, key] {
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
  if (!scope) return base::Fail(registrySetupRejected());
  {
    std::lock_guard lock(setup->mu);
    if (setup->closed) {
      (void)(*scope)->Close();
      return base::Fail(registrySetupRejected());
    }
    setup->scope = *scope;
  }
  auto admission =
      prepareEndpointAdmissionForOrigin(**scope, setupCtx.ctx, key.direct, key.handle);
  if (!admission) return base::Fail(registrySetupRejected());
  auto copyText = admission->publication.CopyText();
  if (!copyText) return base::Fail(registrySetupRejected());
  {
    std::lock_guard lock(setup->mu);
    if (setup->closed) return base::Fail(registrySetupRejected());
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
  return registrySetupResponse(request.SetupID, "prepared", *copyText, admission->proof.view());
}

}  // namespace csplocalpackage
