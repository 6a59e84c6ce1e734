#include "companion/cspsupervisor/vault_persistence.h"

#include "base/clock.h"
#include "companion/cspsupervisor/record_id.h"
#include "companion/cspsupervisor/vault_records.h"
#include "companion/cspvault/serving_checks.h"

namespace cspsupervisor {
namespace {

// Any id that is not all zero serves to ask the vault for its state.
const cspvault::RecordID kStateProbeID = vaultRecordID(kOperationJournalKind.IDLabel, {});

}  // namespace

VaultPersistence::VaultPersistence(cspvault::Store store, HistoricalRouteVerifier history)
    : store_(std::move(store)),
      history_(history ? std::move(history) : HistoricalRouteVerifier(verifyPostJoinRouteEvidence)),
      commit_([this](const cspvault::Transaction& tx) { return store_.Commit(tx); }) {}

base::Result<std::unique_ptr<VaultPersistence>> NewVaultPersistence(
    const cspvault::Store& store, HistoricalRouteVerifier history) {
  if (!store.present()) return base::Fail(ErrPersistenceStoreRequired);
  auto p = std::make_unique<VaultPersistence>(store, std::move(history));
  {
    std::lock_guard lock(p->mu_);
    if (p->open())
      if (base::Error err = p->collectJournalTombstones(base::SystemWallClock().Now()))
        return base::Fail(err);
  }
  return p;
}

base::Error VaultPersistence::checkOpen() const {
  return cspvault::CheckServing(store_, kStateProbeID);
}

base::Result<std::optional<cspvault::LoadedRecord>> VaultPersistence::read(
    const cspvault::RecordID& id) const {
  return store_.GetChecked(id);
}

base::Result<cspvault::ManifestPlaintext> VaultPersistence::manifest() const {
  return cspvault::ServingManifest(store_, kStateProbeID);
}

cspvault::RecordID consentRecordID(base::ByteView attachment, base::ByteView boot) {
  return RecordIDOf(kConsentRecordKind, {attachment, boot});
}
cspvault::RecordID operationJournalID(base::ByteView operation) {
  return RecordIDOf(kOperationJournalKind, {operation});
}
cspvault::RecordID operationIndexID(base::ByteView attachment, base::ByteView idempotencyKey) {
  return RecordIDOf(kOperationIndexKind, {attachment, idempotencyKey});
}
cspvault::RecordID operationQuotaID(base::ByteView attachment) {
  return RecordIDOf(kOperationQuotaKind, {attachment});
}

base::Result<vaultOperationIndex> decodeOperationIndex(base::ByteView plaintext) {
  vaultOperationIndex index;
  if (base::Error err = cspwire::UnmarshalExact(plaintext, index)) return base::Fail(err);
  if (index.Domain != kOperationIndexKind.Domain) return base::Fail("foreign index domain");
  return index;
}

base::Result<vaultOperationOwnerQuota> decodeOperationQuota(base::ByteView plaintext) {
  vaultOperationOwnerQuota quota;
  if (base::Error err = cspwire::UnmarshalExact(plaintext, quota)) return base::Fail(err);
  if (quota.Domain != kOperationQuotaKind.Domain) return base::Fail("foreign quota domain");
  return quota;
}

base::Result<OperationRecord> decodeVaultOperation(const cspvault::LoadedRecord& loaded) {
  if (loaded.AAD.Purpose.text() != kOperationJournalKind.Purpose ||
      loaded.AAD.SchemaVersion != kOperationJournalKind.SchemaVersion)
    return base::Fail(ErrOperationMetadata);
  OperationRecord record;
  if (cspwire::UnmarshalExact(loaded.Plaintext.view(), record))
    return base::Fail(ErrOperationDecode);
  if (validateOperationRecordStructure(record)) return base::Fail(ErrVaultOperationRecord);
  return record;
}

}  // namespace cspsupervisor
