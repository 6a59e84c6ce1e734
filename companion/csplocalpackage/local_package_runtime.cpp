// What the package asks of its runtime: its settings and time, the
// retirement of external attachments, the close of an own runtime and the
// reads of the registry setups and endpoint admissions.
#include "companion/csplocalpackage/local_package.h"

#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "companion/cspcompanionrecords/producer_registration.h"
#include "companion/cspcompanionruntime/runtime.h"
#include "companion/cspsessionhosts/product_curl_host.h"

namespace csplocalpackage {

cspcompanionrecords::Settings LocalPackage::Settings() const {
  if (!runtime_) return {};
  return runtime_->Settings();
}

base::Result<base::WallTime> LocalPackage::MaintenanceTime() const {
  if (!runtime_) return base::Fail(cspsessionhosts::ErrMaintenanceTime);
  if (!producer_->producerRegistrationOpen(base::Context::Background()))
    return base::Fail(cspsessionhosts::ErrMaintenanceTime);
  base::WallTime t = runtime_->currentTime();
  if (t.IsZero()) return base::Fail(cspsessionhosts::ErrMaintenanceTime);
  return t;
}

void LocalPackage::retireClosedExternalAttachments() {
  if (!sharedRuntime_ || !runtime_) return;
  std::optional<std::set<cspcompanionrecords::externalAttachmentOwner>> taken;
  {
    std::lock_guard lock(connectionMu_);
    taken.swap(externalAttachments_);
  }
  std::vector<cspcompanionrecords::externalAttachmentOwner> owners;
  if (taken) owners.assign(taken->begin(), taken->end());
  // The Runtime takes them under its own lock and drains once with no lock
  // of ours held: the supervisor is called outside every package lock.
  runtime_->retireExternalAttachments(std::move(owners));
}

bool LocalPackage::runtimeSupervised() const { return runtime_ && runtime_->supervisor(); }

attachsupervisor::BindingResolver* LocalPackage::runtimeResolver() const {
  return runtime_ ? runtime_->Resolver() : nullptr;
}

base::WallTime LocalPackage::runtimeTime() const {
  return runtime_ ? runtime_->currentTime() : base::WallTime{};
}

base::Error LocalPackage::closeOwnRuntime() {
  return runtime_->Close(cspcompanionruntime::kReasonLocalPackageStop);
}

}  // namespace csplocalpackage
