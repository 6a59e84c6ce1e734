// The replay of prepared reconciliation clean-up intents over the supervisor.
#include <set>
#include <vector>

#include "base/ct.h"
#include "companion/attachsupervisor/companion_supervisor.h"
#include "companion/cspcompanionruntime/runtime.h"
#include "companion/cspsessionhosts/session_host_runtime.h"
#include "companion/cspsupervisor/vault_persistence.h"

namespace cspcompanionruntime {

base::Error revokePreparedReconciliationAttachments(
    attachsupervisor::CompanionSupervisor* supervisor,
    const std::vector<cspsupervisor::ReconcileID>& attachments) {
  if (supervisor == nullptr) return cspsessionhosts::ErrReconciliationCleanupUnavailable;
  std::set<attachsupervisor::AttachmentID::Array> active;
  for (const auto& o : supervisor->ActiveAttachmentOverviews()) active.insert(o.ID.bytes());
  for (const auto& id : attachments) {
    if (base::crypto::IsAllZero(id)) return cspsessionhosts::ErrReconciliationCleanupRejected;
    if (active.erase(id) == 0) continue;
    if (supervisor->Revoke(attachsupervisor::AttachmentID(id),
                           cspsessionhosts::kReasonPreparedEnrollmentReconciled))
      return cspsessionhosts::ErrReconciliationRevokeFailed;
  }
  return base::Error();
}

base::Error replayPreparedReconciliationCleanup(attachsupervisor::CompanionSupervisor* supervisor,
                                                cspsupervisor::VaultPersistence* persistence,
                                                base::WallTime now) {
  if (supervisor == nullptr || persistence == nullptr || now.IsZero())
    return ErrCleanupReplayUnavailable;
  auto pending = persistence->PendingPreparedReconciliationCleanup();
  if (!pending) return ErrCleanupInventory;
  for (const auto& intent : *pending) {
    if (base::Error err = revokePreparedReconciliationAttachments(supervisor, intent.Attachments))
      return err;
    if (persistence->CompletePreparedReconciliationCleanup(intent.IntentID, now))
      return ErrCleanupReplayPublication;
  }
  return base::Error();
}

}  // namespace cspcompanionruntime
