// Giving back journal records: settled operations one by one with the quotas
// of attachments of earlier runs left without records and without
// credentials, and all the records of an ended attachment.
#include <algorithm>
#include <set>

#include "companion/cspcredentialhead/head.h"
#include "companion/cspenroll/records.h"
#include "companion/cspsupervisor/consent_records.h"
#include "companion/cspsupervisor/vault_journal_internal.h"
#include "companion/cspsupervisor/vault_persistence.h"
#include "companion/cspsupervisor/vault_records.h"
#include "companion/cspvault/tombstone_collection.h"

namespace cspsupervisor {

using namespace journal_internal;

namespace {

// Deleted journal records need no retention: their tombstones may be dropped
// at once (one second after the Unix epoch).
constexpr base::WallTime kNoRetention = base::WallTime::FromUnixMillis(1000);

bool JournalPurpose(const cspvault::Purpose& p) {
  return p.text() == kOperationJournalKind.Purpose || p.text() == kOperationIndexKind.Purpose ||
         p.text() == kOperationQuotaKind.Purpose;
}

}  // namespace

base::Result<std::vector<OperationRecord>> VaultPersistence::stageJournalDeletions(
    const cspvault::ManifestPlaintext& m,
    const std::function<base::Result<bool>(const OperationRecord&)>& take,
    cspvault::Transaction& tx) const {
  std::vector<OperationRecord> taken;
  for (const cspvault::ManifestEntry& e :
       m.Entries.value_or(std::vector<cspvault::ManifestEntry>{})) {
    if (e.Purpose.text() != kOperationJournalKind.Purpose ||
        e.SchemaVersion != kOperationJournalKind.SchemaVersion)
      continue;
    const cspvault::RecordID id = ToRecordID(e.RecordID);
    auto loaded = read(id);
    if (!loaded) return base::Fail(loaded.error());
    if (!*loaded) return base::Fail(ErrManifestMismatch);
    auto op = decodeVaultOperation(**loaded);
    if (!op) return base::Fail(ErrManifestMismatch);
    auto wanted = take(*op);
    if (!wanted) return base::Fail(wanted.error());
    if (!*wanted) continue;

    const cspvault::RecordID indexID = operationIndexID(op->AttachmentID, op->IdempotencyKey);
    auto index = read(indexID);
    if (!index) return base::Fail(index.error());
    if (!*index || !IsKind(**index, kOperationIndexKind)) return base::Fail(ErrOperationIndex);
    auto decoded = decodeOperationIndex((*index)->Plaintext.view());
    if (!decoded || !SameBytes(decoded->OperationID, op->OperationID))
      return base::Fail(ErrOperationIndex);

    tx.Deletes.push_back(id);
    tx.Deletes.push_back(indexID);
    tx.Expectations.push_back(Unchanged(id, **loaded));
    tx.Expectations.push_back(Unchanged(indexID, **index));
    taken.push_back(std::move(*op));
  }
  return taken;
}

base::Result<std::size_t> VaultPersistence::deleteAttachmentOperations(
    const AttachmentID& attachment, base::WallTime now) {
  std::lock_guard lock(mu_);
  if (base::crypto::IsAllZero(attachment) || now.IsZero()) return base::Fail(ErrRetention);
  auto m = manifest();
  if (!m) return base::Fail(m.error());

  cspvault::Transaction tx;
  tx.Timestamp = now;
  auto taken = stageJournalDeletions(
      *m,
      [&](const OperationRecord& op) -> base::Result<bool> {
        if (!SameBytes(op.AttachmentID, attachment)) return false;
        if (!terminalOperationState(op.State)) return base::Fail(ErrRetention);
        return true;
      },
      tx);
  if (!taken) return base::Fail(taken.error());
  const std::size_t records = taken->size();

  const cspvault::RecordID quotaID = operationQuotaID(attachment);
  auto quota = read(quotaID);
  if (!quota) return base::Fail(quota.error());
  // A quota whose operations were all settled and given back goes alone.
  if (records > 0 || *quota) {
    if (!*quota) return base::Fail(ErrOwnerQuotaMissing);
    if (!IsKind(**quota, kOperationQuotaKind)) return base::Fail(ErrOwnerQuota);
    auto owner = decodeOperationQuota((*quota)->Plaintext.view());
    if (!owner || !SameBytes(owner->AttachmentID, attachment)) return base::Fail(ErrOwnerQuota);
    if (owner->Count < records) return base::Fail(ErrQuotaCount);
    tx.Deletes.push_back(quotaID);
    tx.Expectations.push_back(Unchanged(quotaID, **quota));
    base::Error err = commit_(tx);
    if (base::Is(err, cspvault::ErrExpectationConflict)) return base::Fail(ErrRetentionConflict);
    if (err) return base::Fail(err);
  }
  if (base::Error err = collectJournalTombstones(now)) return base::Fail(err);
  return records;
}

base::Result<std::vector<OperationID>> VaultPersistence::DeleteSettledOperations(
    std::int64_t deadlineBeforeMS, base::WallTime now) {
  return GiveBackSettledOperations(deadlineBeforeMS, deadlineBeforeMS, now);
}

base::Result<std::vector<OperationID>> VaultPersistence::GiveBackSettledOperations(
    std::int64_t deadlineBeforeMS, std::int64_t outcomeUnknownBeforeMS, base::WallTime now) {
  std::lock_guard lock(mu_);
  if (now.IsZero()) return base::Fail(ErrRetention);
  auto m = manifest();
  if (!m) return base::Fail(m.error());

  cspvault::Transaction tx;
  tx.Timestamp = now;
  std::set<AttachmentID> holding;
  auto taken = stageJournalDeletions(
      *m,
      [&](const OperationRecord& op) -> base::Result<bool> {
        const std::int64_t before =
            op.State == kStateOutcomeUnknown ? outcomeUnknownBeforeMS : deadlineBeforeMS;
        const bool settled = terminalOperationState(op.State) && op.DeadlineUnixMS < before;
        if (!settled) holding.insert(op.AttachmentID);
        return settled;
      },
      tx);
  if (!taken) return base::Fail(taken.error());
  // A quota goes only once none of its attachment's records stays, and in the
  // same commit as the last of them: every state on disk keeps the quota of
  // every stored record.
  auto quotas = stageQuotaDeletions(*m, holding, tx);
  if (!quotas) return base::Fail(quotas.error());
  std::vector<OperationID> deleted;
  for (const OperationRecord& op : *taken) deleted.push_back(op.OperationID);
  if (!deleted.empty() || *quotas > 0) {
    base::Error err = commit_(tx);
    if (base::Is(err, cspvault::ErrExpectationConflict)) return base::Fail(ErrRetentionConflict);
    if (err) return base::Fail(err);
  }
  // Also after a give-back that was cut off before its collection: a reused
  // key's index record could not be put again over its tombstone.
  if (base::Error err = collectJournalTombstones(now)) return base::Fail(err);
  return deleted;
}

base::Result<std::optional<std::set<AttachmentID>>> VaultPersistence::credentialedAttachments(
    const cspvault::ManifestPlaintext& m) const {
  std::set<AttachmentID> out;
  std::set<Hash32> bindingConsents;
  std::vector<cspvault::RecordID> consents;
  auto add = [&out](const base::NullableBytes& id) {
    if (id.size() != 32) return;
    AttachmentID a{};
    std::copy(id.begin(), id.end(), a.begin());
    if (!base::crypto::IsAllZero(a)) out.insert(a);
  };
  for (const cspvault::ManifestEntry& e :
       m.Entries.value_or(std::vector<cspvault::ManifestEntry>{})) {
    const std::string_view purpose = e.Purpose.text();
    const bool head = purpose == kCredentialHeadKind.Purpose;
    const bool binding = purpose == kOpaqueBindingKind.Purpose;
    if (purpose == kConsentRecordKind.Purpose) consents.push_back(ToRecordID(e.RecordID));
    if (!head && !binding) continue;
    auto loaded = read(ToRecordID(e.RecordID));
    if (!loaded) return base::Fail(loaded.error());
    if (!*loaded) return std::optional<std::set<AttachmentID>>();
    if (head) {
      auto h = cspcredentialhead::Decode((*loaded)->Plaintext.view());
      if (!h) return std::optional<std::set<AttachmentID>>();
      for (const cspcredentialhead::Graph* g : {&h->Active, &h->Pending, &h->Retired})
        add(g->AttachmentID);
    } else {
      cspenroll::OpaqueBindingRecord b;
      if (cspwire::UnmarshalExact((*loaded)->Plaintext.view(), b) ||
          b.ConsentRecordHash.size() != 32)
        return std::optional<std::set<AttachmentID>>();
      Hash32 hash{};
      std::copy(b.ConsentRecordHash.begin(), b.ConsentRecordHash.end(), hash.begin());
      bindingConsents.insert(hash);
    }
  }
  // A binding enrolled before credential heads names its attachment through
  // its consent record only.
  for (const cspvault::RecordID& id :
       bindingConsents.empty() ? std::vector<cspvault::RecordID>{} : consents) {
    auto loaded = read(id);
    if (!loaded) return base::Fail(loaded.error());
    if (!*loaded) return std::optional<std::set<AttachmentID>>();
    if (!bindingConsents.contains(consentRecordDigest((*loaded)->Plaintext.view()))) continue;
    ConsentRecord c;
    if (unmarshalConsentRecordExact((*loaded)->Plaintext.view(), c))
      return std::optional<std::set<AttachmentID>>();
    add(c.AttachmentID);
  }
  return std::optional<std::set<AttachmentID>>(std::move(out));
}

base::Result<std::size_t> VaultPersistence::stageQuotaDeletions(
    const cspvault::ManifestPlaintext& m, const std::set<AttachmentID>& holding,
    cspvault::Transaction& tx) const {
  // An attachment whose credentials are stored may be restored by a later
  // run's login and reserve again: its lifetime count stays.
  auto credentialed = credentialedAttachments(m);
  if (!credentialed) return base::Fail(credentialed.error());
  if (!*credentialed) return std::size_t{0};
  std::size_t staged = 0;
  for (const cspvault::ManifestEntry& e :
       m.Entries.value_or(std::vector<cspvault::ManifestEntry>{})) {
    if (e.Purpose.text() != kOperationQuotaKind.Purpose) continue;
    const cspvault::RecordID id = ToRecordID(e.RecordID);
    auto loaded = read(id);
    if (!loaded) return base::Fail(loaded.error());
    if (!*loaded || !IsKind(**loaded, kOperationQuotaKind)) continue;
    auto quota = decodeOperationQuota((*loaded)->Plaintext.view());
    if (!quota || quota->AttachmentID.size() != 32 || operationQuotaID(quota->AttachmentID) != id)
      continue;
    AttachmentID owner{};
    std::copy(quota->AttachmentID.begin(), quota->AttachmentID.end(), owner.begin());
    if (holding.contains(owner) || reservedThisRun_.contains(owner) ||
        (*credentialed)->contains(owner))
      continue;
    tx.Deletes.push_back(id);
    tx.Expectations.push_back(Unchanged(id, **loaded));
    ++staged;
  }
  return staged;
}

base::Error VaultPersistence::collectJournalTombstones(base::WallTime now) {
  auto m = manifest();
  if (!m) return m.error();
  return cspvault::CollectOwnedTombstones(store_, *m, JournalPurpose, kNoRetention, now);
}

}  // namespace cspsupervisor
