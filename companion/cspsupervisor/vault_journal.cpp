// The journal's reservation and compare-and-swap.
#include "companion/cspsupervisor/vault_journal_internal.h"
#include "companion/cspsupervisor/vault_persistence.h"
#include "companion/cspsupervisor/vault_records.h"

namespace cspsupervisor {

using namespace journal_internal;

struct VaultPersistence::QuotaRead {
  std::uint64_t Count = 0;
  bool Exists = false;
  bool Retry = false;  // the quota appeared while the manifest was walked
  cspvault::Expectation Expect;
};

base::Result<std::optional<OperationRecord>> VaultPersistence::lookupReservation(
    const OperationRecord& record) const {
  auto indexRecord = read(operationIndexID(record.AttachmentID, record.IdempotencyKey));
  if (!indexRecord) return base::Fail(indexRecord.error());
  if (!*indexRecord) return std::optional<OperationRecord>();
  if (!IsKind(**indexRecord, kOperationIndexKind)) return base::Fail(ErrOperationIndex);
  auto index = decodeOperationIndex((*indexRecord)->Plaintext.view());
  if (!index || index->AttachmentID.size() != 32 || index->IdempotencyKey.size() != 32 ||
      index->OperationID.size() != 16 || !SameBytes(index->AttachmentID, record.AttachmentID) ||
      !SameBytes(index->IdempotencyKey, record.IdempotencyKey))
    return base::Fail(ErrOperationIndex);

  auto target = read(operationJournalID(index->OperationID));
  if (!target) return base::Fail(target.error());
  if (!*target) return base::Fail(ErrOperationIndexTarget);
  auto stored = decodeVaultOperation(**target);
  if (!stored || !SameBytes(stored->OperationID, index->OperationID) ||
      !SameBytes(stored->AttachmentID, record.AttachmentID) ||
      !SameBytes(stored->IdempotencyKey, record.IdempotencyKey) || stored->Version == 0)
    return base::Fail(ErrOperationIndexTarget);
  return std::optional<OperationRecord>(std::move(*stored));
}

base::Result<VaultPersistence::QuotaRead> VaultPersistence::readQuotaForReservation(
    const AttachmentID& attachment) const {
  const cspvault::RecordID quotaID = operationQuotaID(attachment);
  auto stored = read(quotaID);
  if (!stored) return base::Fail(stored.error());
  if (*stored) {
    if (!IsKind(**stored, kOperationQuotaKind)) return base::Fail(ErrOwnerQuota);
    auto quota = decodeOperationQuota((*stored)->Plaintext.view());
    if (!quota || quota->AttachmentID.size() != 32 || !SameBytes(quota->AttachmentID, attachment) ||
        quota->Count > static_cast<std::uint64_t>(kMaxOperationLimit))
      return base::Fail(ErrOwnerQuota);
    return QuotaRead{quota->Count, true, false, Unchanged(quotaID, **stored)};
  }

  // No quota: the attachment must have no journal record either.
  auto m = manifest();
  if (!m) return base::Fail(m.error());
  bool hasRecords = false;
  for (const cspvault::ManifestEntry& e :
       m->Entries.value_or(std::vector<cspvault::ManifestEntry>{})) {
    if (e.Purpose.text() != kOperationJournalKind.Purpose ||
        e.SchemaVersion != kOperationJournalKind.SchemaVersion)
      continue;
    auto entry = read(ToRecordID(e.RecordID));
    if (!entry) return base::Fail(entry.error());
    if (!*entry) return base::Fail(ErrManifestMismatch);
    auto op = decodeVaultOperation(**entry);
    if (!op) return base::Fail(ErrManifestMismatch);
    // No early exit: every journal entry must be sound, also after the
    // attachment's first one.
    if (SameBytes(op->AttachmentID, attachment)) hasRecords = true;
  }
  if (!hasRecords) return QuotaRead{0, false, false, Absent(quotaID)};
  auto again = read(quotaID);
  if (!again) return base::Fail(again.error());
  if (*again) return QuotaRead{0, true, true, {}};
  return base::Fail(ErrOwnerQuotaMissing);
}

base::Result<OperationReservation> VaultPersistence::ReserveOperation(const OperationRecord& record,
                                                                      std::int64_t limit,
                                                                      bool mayCreate) {
  std::lock_guard lock(mu_);
  if (validateOperationRecordStructure(record) || record.Version != 1 || limit < 1 ||
      limit > kMaxOperationLimit)
    return base::Fail(ErrReservation);
  // Whatever the answer, the attachment lives in this run: its quota stays.
  reservedThisRun_.insert(record.AttachmentID);
  if (base::Error err = checkOpen()) return base::Fail(err);

  auto found = lookupReservation(record);
  if (!found) return base::Fail(found.error());
  if (*found) return OperationReservation{std::move(**found), true};
  if (!mayCreate) return base::Fail(ErrDeadlineExpired);

  const cspvault::RecordID journalID = operationJournalID(record.OperationID);
  const cspvault::RecordID indexID = operationIndexID(record.AttachmentID, record.IdempotencyKey);
  const cspvault::RecordID quotaID = operationQuotaID(record.AttachmentID);
  auto collision = read(journalID);
  if (!collision) return base::Fail(collision.error());
  if (*collision) return base::Fail(ErrIdentifierCollision);

  vaultOperationIndex index{std::string(kOperationIndexKind.Domain),
                            base::NullableBytes(base::ByteView(record.AttachmentID)),
                            base::NullableBytes(base::ByteView(record.IdempotencyKey)),
                            base::NullableBytes(base::ByteView(record.OperationID))};
  auto indexPlain = EncodeSecret(index);
  if (!indexPlain) return base::Fail(indexPlain.error());
  auto journalPlain = EncodeSecret(record);
  if (!journalPlain) return base::Fail(journalPlain.error());

  for (std::int64_t attempt = 0;; ++attempt) {
    if (attempt > limit) return base::Fail(ErrQuotaRetryExhausted);
    found = lookupReservation(record);
    if (!found) return base::Fail(found.error());
    if (*found) return OperationReservation{std::move(**found), true};

    auto quota = readQuotaForReservation(record.AttachmentID);
    if (!quota) return base::Fail(quota.error());
    if (quota->Retry) continue;
    if (quota->Count >= static_cast<std::uint64_t>(limit)) return base::Fail(ErrQuotaExceeded);

    // Room for the new records, and the free slots kept for everything else.
    auto m = manifest();
    if (!m) return base::Fail(m.error());
    const std::size_t live = m->Entries ? m->Entries->size() : 0;
    const std::size_t adding = quota->Exists ? 2 : 3;
    if (live + adding + kJournalFreeRecordSlots > cspvault::kMaxManifestEntries)
      return base::Fail(ErrQuotaExceeded);

    vaultOperationOwnerQuota owner{std::string(kOperationQuotaKind.Domain),
                                   base::NullableBytes(base::ByteView(record.AttachmentID)),
                                   quota->Count + 1};
    auto quotaPlain = EncodeSecret(owner);
    if (!quotaPlain) return base::Fail(quotaPlain.error());

    cspvault::Transaction tx;
    tx.Puts.push_back(PutOf(indexID, kOperationIndexKind, indexPlain->Clone()));
    tx.Puts.push_back(PutOf(journalID, kOperationJournalKind, journalPlain->Clone()));
    tx.Puts.push_back(PutOf(quotaID, kOperationQuotaKind, std::move(*quotaPlain)));
    tx.Expectations = {Absent(indexID), Absent(journalID), quota->Expect};
    base::Error err = commit_(tx);
    if (!err) return OperationReservation{record, false};
    if (!base::Is(err, cspvault::ErrExpectationConflict)) return base::Fail(err);
  }
}

base::Error VaultPersistence::CompareAndSwap(std::uint64_t previousVersion,
                                             const OperationRecord& record) {
  std::lock_guard lock(mu_);
  if (validateOperationRecordStructure(record)) return ErrVaultOperationRecord;
  const cspvault::RecordID id = operationJournalID(record.OperationID);
  auto stored = read(id);
  if (!stored) return stored.error();

  cspvault::Expectation expect;
  if (previousVersion == 0) {
    if (*stored) return ErrCASConflict;
    expect = Absent(id);
  } else {
    if (!*stored) return ErrCASConflict;
    auto current = decodeVaultOperation(**stored);
    if (!current || current->Version != previousVersion ||
        !SameBytes(current->OperationID, record.OperationID))
      return ErrCASConflict;
    expect = Unchanged(id, **stored);
  }
  auto plain = EncodeSecret(record);
  if (!plain) return plain.error();
  cspvault::Transaction tx;
  tx.Puts.push_back(PutOf(id, kOperationJournalKind, std::move(*plain)));
  tx.Expectations = {expect};
  base::Error err = commit_(tx);
  if (base::Is(err, cspvault::ErrExpectationConflict)) return ErrCASConflict;
  return err;
}

}  // namespace cspsupervisor
