// Listing and completing the clean-up intents that reconciliations leave.
#include <algorithm>

#include "companion/cspsupervisor/credential_graph.h"
#include "companion/cspsupervisor/reconcile_errors.h"
#include "companion/cspsupervisor/record_id.h"
#include "companion/cspsupervisor/vault_persistence.h"

namespace cspsupervisor {

base::Result<std::vector<PreparedReconciliationCleanup>>
VaultPersistence::PendingPreparedReconciliationCleanup() {
  std::lock_guard lock(mu_);
  auto m = manifest();
  if (!m) return base::Fail(m.error());
  std::vector<PreparedReconciliationCleanup> out;
  for (const cspvault::ManifestEntry& e :
       m->Entries.value_or(std::vector<cspvault::ManifestEntry>{})) {
    if (e.Purpose.text() != kReconciliationCleanupKind.Purpose) continue;
    ReconcileID id{};
    std::copy_n(e.RecordID.begin(), std::min(e.RecordID.size(), id.size()), id.begin());
    auto stored = read(id);
    if (!stored || !*stored || (*stored)->AAD.Purpose.text() != kReconciliationCleanupKind.Purpose)
      return base::Fail(ErrCleanupUnavailable);
    auto value = decodePreparedReconciliationCleanup((*stored)->Plaintext.view(), id);
    if (!value) return base::Fail(value.error());
    out.push_back(std::move(*value));
  }
  std::ranges::sort(out, {}, &PreparedReconciliationCleanup::IntentID);
  return out;
}

base::Error VaultPersistence::CompletePreparedReconciliationCleanup(const ReconcileID& intentID,
                                                                    base::WallTime now) {
  std::lock_guard lock(mu_);
  if (base::crypto::IsAllZero(intentID) || now.IsZero()) return ErrCleanupCompletion;
  auto stored = read(intentID);
  if (!stored || !*stored || (*stored)->AAD.Purpose.text() != kReconciliationCleanupKind.Purpose)
    return ErrCleanupIntentUnavailable;
  const cspvault::LoadedRecord& intent = **stored;
  auto value = decodePreparedReconciliationCleanup(intent.Plaintext.view(), intentID);
  if (!value) return value.error();

  cspvault::Transaction tx;
  tx.Deletes = {intentID};
  tx.Expectations = {{intentID, true, intent.AAD.RecordGeneration, intent.Digest}};
  tx.Timestamp = now;
  if (store_.Commit(tx)) return ErrCleanupCompletionConflict;

  std::vector<cspvault::TombstoneEligibility> eligible = std::move(value->Tombstones);
  eligible.push_back(
      {intentID, cspvault::Purpose(kReconciliationCleanupKind.Purpose), kImmediateRetention});
  return store_.CollectGarbage(eligible, now);
}

}  // namespace cspsupervisor
