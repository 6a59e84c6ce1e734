// Making and closing the portable package.
#include "companion/csplocalpackage/local_package.h"

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "companion/cspcompanionrecords/installation_target_grant.h"
#include "companion/cspcompanionrecords/package_registry_time.h"
#include "companion/cspcompanionrecords/portable_root.h"
#include "companion/cspcompanionrecords/presentation_display.h"
#include "companion/csplocalpackage/external_producer_scope.h"
#include "companion/csplocalpackage/registry_setup_handler.h"
#include "companion/internal/platform/path.h"

namespace csplocalpackage {

LocalPackage::LocalPackage()
    : installation_(std::make_unique<cspcompanionrecords::InstallationAuthorityCell>()),
      presentationDisplays_(std::make_shared<cspcompanionrecords::presentationDisplayHub>()),
      externalSetups_(
          std::make_unique<std::map<externalSetupKey, std::shared_ptr<externalRegistrySetup>>>()) {}

LocalPackage::~LocalPackage() {
  if (opened_) (void)Close();
}

base::Error LocalPackage::Close() {
  std::call_once(once_, [this] { err_ = closeOnce(); });
  return err_;
}

base::Error LocalPackage::closeOnce() {
  std::vector<base::Error> errs;
  {
    std::lock_guard lock(producerMu_);
    producerClosing_ = true;
    producerCancel_();
  }
  if (producer_) producer_->Close();
  // Every scope request holds a producer use, so none is still being built:
  // the live scopes close now, while the Runtime they share still runs.
  std::set<std::shared_ptr<ExternalProductScope>> scopes;
  {
    std::lock_guard lock(producerMu_);
    scopes = externalScopes_;
  }
  // Setups give up on their origin's side (the run of a started one ends as
  // its scope closes below).
  std::map<externalSetupKey, std::shared_ptr<externalRegistrySetup>> setups;
  {
    std::lock_guard lock(producerMu_);
    setups = *externalSetups_;
  }
  // An origin's end that comes from now on finds no task to run on: the
  // setups leave the package here.
  for (const auto& [key, setup] : setups) {
    setup->closeOrigin();
    removeExternalSetup(setup, key);
  }
  for (const auto& scope : scopes) errs.push_back(scope->Close());
  {
    std::lock_guard lock(producerMu_);
    setupTasksClosed_ = true;
  }
  (void)setupTasks_.Wait(base::Context::Background());
  installation_->close();
  if (registryTime_) registryTime_->stop();
  {
    std::lock_guard lock(publicationAnchor_->mu);
    publicationAnchor_->package = nullptr;
  }
  closeProductConnections();
  if (runtime_ && !sharedRuntime_) errs.push_back(closeOwnRuntime());
  base::Error err = base::Join(errs);
  if (base::Error vaultErr = vault_.Close(); vaultErr && !err) err = vaultErr;
  if (!runRoot_.empty()) {
    const std::string runParent = platform::JoinPath(root_, kPackageRunDirectory);
    if (base::Error runErr = cspcompanionrecords::removeRunRoot(runParent, runRoot_);
        runErr && !err)
      err = runErr;
  }
  return err;
}

base::Result<cspcompanionrecords::producerUse> LocalPackage::beginProducerUse(
    const base::Context& ctx) {
  return producer_->beginProducerUse(ctx);
}

base::Result<base::WallTime> LocalPackage::RegistryTime() const {
  if (!registryTime_) return base::Fail(cspcompanionrecords::ErrRegistryTimeUnavailable);
  if (!registryTime_->acquired())
    return base::Fail(cspcompanionrecords::ErrRegistryTimeNotAcquired);
  base::WallTime t = registryTime_->now();
  if (t.IsZero()) return base::Fail(cspcompanionrecords::ErrRegistryTimeUnavailable);
  return t;
}

void LocalPackage::rememberExternalAttachment(
    const std::shared_ptr<attachsupervisor::AttachmentContext>& attachment) {
  if (!sharedRuntime_ || !runtime_ || !attachment) return;
  std::lock_guard lock(connectionMu_);
  if (!externalAttachments_) externalAttachments_.emplace();
  externalAttachments_->insert({attachment, attachment->BootGeneration});
}

}  // namespace csplocalpackage
