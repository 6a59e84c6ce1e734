// The start-up loader the supervisor resumes its Mobile gate from, and the
// inventory of attachments whose catalogs still show the phone.
#include "base/ct.h"
#include "companion/cspendpointcatalog/mobile_detach.h"
#include "companion/cspendpointcatalog/mobile_detach_errors.h"

namespace cspendpointcatalog {

base::Result<attachsupervisor::MobileDetachStartupSnapshot>
SupervisorMobileDetachStartupLoader::LoadMobileDetachStartup() {
  using attachsupervisor::MobileGateState;
  auto snapshot = LoadMobileDetachVaultSnapshot(store_);
  if (!snapshot) return base::Fail(snapshot.error());
  if (!snapshot->StateRecord)
    return attachsupervisor::MobileDetachStartupSnapshot{MobileGateState::kOpen, true, {}};
  const MobileDetachStateRecord& s = *snapshot->StateRecord;
  MobileGateState state;
  if (s.State == kMobileDetachOpen) {
    state = MobileGateState::kOpen;
  } else if (s.State == kMobileDetachCleanupPending) {
    state = MobileGateState::kCommittedCleanupPending;
  } else if (s.State == kMobileDetachDetached) {
    state = MobileGateState::kDetached;
  } else if (s.State == kMobileDetachReturning) {
    state = MobileGateState::kReturning;
  } else {
    return base::Fail(ErrMobileStartupState);
  }
  return attachsupervisor::MobileDetachStartupSnapshot{state, false, s.AttemptID};
}

base::Result<std::vector<AttachmentID>> CurrentMobileDetachCatalogAttachments(
    const cspvault::Store& store, const BootGeneration& boot) {
  if (!store.present() || base::crypto::IsAllZero(boot)) return base::Fail(ErrMobileInventory);
  auto lifecycle = loadVaultLifecycle(store);
  if (!lifecycle) return base::Fail(lifecycle.error());
  std::vector<AttachmentID> out;
  if (!lifecycle->found) return out;
  if (lifecycle->registry.BootGeneration != boot) return base::Fail(ErrMobileInventoryBoot);
  for (const vaultLifecycleEntry& entry : lifecycle->registry.Entries) {
    if (entry.Retired) continue;
    auto graph = loadGraph(store, entry.AttachmentID, boot);
    if (!graph || !graph->exists) return base::Fail(ErrMobileInventoryIncomplete);
    if (mobileDetachCatalogEligible(graph->state.Entries)) out.push_back(entry.AttachmentID);
  }
  if (out.size() > kMaxMobileDetachTargets) return base::Fail(ErrMobileInventoryPilot);
  return out;
}

}  // namespace cspendpointcatalog
