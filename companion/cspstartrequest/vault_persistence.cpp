#include "companion/cspstartrequest/vault_persistence.h"

#include <algorithm>
#include <utility>

#include "base/ct.h"
#include "base/hash.h"
#include "companion/cspstartrequest/vault_record_steps.h"
#include "companion/cspvault/serving_checks.h"

namespace cspstartrequest {

namespace {

using vaultsteps::PositiveMillis;
using vaultsteps::PutOf;
using vaultsteps::Settled;
using vaultsteps::Unchanged;
using vaultsteps::Unknown;
using vaultsteps::UnmarshalStored;

constexpr std::string_view kStartIDLabel = "QS external Companion start operation vault id v1";
constexpr std::string_view kQuotaIDLabel = "QS external Companion start prompt quota vault id v1";
constexpr std::string_view kForgottenIDLabel =
    "QS external Companion start forgotten unknown outcomes vault id v1";

std::array<std::uint8_t, 8> BE64(std::uint64_t v) {
  std::array<std::uint8_t, 8> out{};
  for (int i = 7; i >= 0; --i, v >>= 8) out[i] = static_cast<std::uint8_t>(v);
  return out;
}

bool Same(base::ByteView a, base::ByteView b) { return base::crypto::ConstantTimeEqual(a, b); }

bool Is(const cspvault::LoadedRecord& r, std::string_view purpose, std::uint64_t schema) {
  return r.AAD.Purpose.text() == purpose && r.AAD.SchemaVersion == schema;
}

cspvault::Expectation Absent(const cspvault::RecordID& id) { return {id, false, 0, {}}; }

bool KeyLess(const quotaEntry& a, const quotaEntry& b) {
  return std::ranges::lexicographical_compare(a.IdempotencyKey.view(), b.IdempotencyKey.view());
}

const cspvault::RecordID kStateProbeID = startRecordID({}, {});

}  // namespace

base::Error validateQuota(const quotaRecord& q) {
  if (q.Domain != kQuotaDomain || q.AttachmentID.IsNull() || q.AttachmentID.size() != 32 ||
      q.Limit < 1 || q.Limit > static_cast<std::uint64_t>(kMaxPerOwnerLimit) ||
      q.Limit < q.Entries.size())
    return ErrQuota;
  for (std::size_t i = 0; i < q.Entries.size(); ++i) {
    const quotaEntry& e = q.Entries[i];
    if (e.IdempotencyKey.size() != 32 || e.IdempotencyKey.IsNull() || e.OperationID.size() != 16 ||
        e.OperationID.IsNull())
      return ErrQuotaEntries;
    if (i > 0 && !KeyLess(q.Entries[i - 1], e)) return ErrQuotaEntries;
  }
  return base::Error();
}

cspvault::RecordID startRecordID(base::ByteView attachment, base::ByteView idempotencyKey) {
  const std::uint8_t zero = 0;
  return base::crypto::Sha256({base::AsBytes(kStartIDLabel), base::ByteView(&zero, 1),
                               BE64(attachment.size()), attachment, BE64(idempotencyKey.size()),
                               idempotencyKey});
}

cspvault::RecordID quotaRecordID(base::ByteView attachment) {
  const std::uint8_t zero = 0;
  return base::crypto::Sha256(
      {base::AsBytes(kQuotaIDLabel), base::ByteView(&zero, 1), BE64(32), attachment});
}

cspvault::RecordID forgottenRecordID() {
  const std::uint8_t zero = 0;
  return base::crypto::Sha256({base::AsBytes(kForgottenIDLabel), base::ByteView(&zero, 1)});
}

VaultPersistence::VaultPersistence(cspvault::Store store, std::shared_ptr<AdmissionOwners> owners)
    : store_(std::move(store)), owners_(std::move(owners)) {
  commit_ = [this](const cspvault::Transaction& tx) { return store_.Commit(tx); };
}

base::Result<std::unique_ptr<VaultPersistence>> NewVaultPersistence(const cspvault::Store& store) {
  if (!store.present()) return base::Fail(ErrVaultRequired);
  auto value = store.ProcessScope(kAdmissionScopeName, [] {
    return std::static_pointer_cast<cspvault::ProcessScopeValue>(
        std::make_shared<AdmissionOwners>());
  });
  if (!value) return base::Fail(value.error());
  auto owners = std::dynamic_pointer_cast<AdmissionOwners>(*value);
  if (!owners) return base::Fail(ErrAdmissionOwnership);
  auto p = std::make_unique<VaultPersistence>(store, std::move(owners));
  {
    std::lock_guard lock(p->mu_);
    if (!p->checkOpen())
      if (base::Error err = p->collectTombstones(base::SystemWallClock().Now()))
        return base::Fail(err);
  }
  return p;
}

base::Error VaultPersistence::checkOpen() const {
  return cspvault::CheckServing(store_, kStateProbeID);
}

base::Result<cspvault::ManifestPlaintext> VaultPersistence::manifest() const {
  return cspvault::ServingManifest(store_, kStateProbeID);
}

base::Result<std::optional<cspvault::LoadedRecord>> VaultPersistence::read(
    const cspvault::RecordID& id) const {
  return store_.GetChecked(id);
}

// ---- Create ------------------------------------------------------------------------

base::Error VaultPersistence::Create(const Record& record, int limit, base::WallTime now) {
  std::lock_guard lock(mu_);
  if (limit < 1 || limit > kMaxPerOwnerLimit || !PositiveMillis(now) || !validateRecord(record) ||
      record.State != kAwaitingUser || record.Version != 1)
    return ErrCreateRejected;

  auto records = loadLocked();
  if (!records) return records.error();
  std::size_t open = 0, settled = 0, unknown = 0;
  for (const Record& r : *records) (Unknown(r) ? unknown : Settled(r) ? settled : open) += 1;
  // Terminal requests make way in batches: when there are many, or when the
  // vault is short of room.
  auto m = manifest();
  if (!m) return m.error();
  const std::size_t live = m->Entries ? m->Entries->size() : 0;
  const bool crowded = live + 2 + kFreeRecordSlots > cspvault::kMaxManifestEntries;
  if (settled >= kMaxSettledRecords || unknown >= kMaxUnknownRecords || crowded) {
    auto dropped = pruneLocked(now, true, crowded);
    if (!dropped) return dropped.error();
    pruned_.insert(pruned_.end(), dropped->begin(), dropped->end());
  }

  for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
    base::Error err = createAttempt(record, limit, open, now);
    if (!base::Is(err, cspvault::ErrExpectationConflict)) return err;
  }
  return ErrQuotaContention;
}

std::vector<OperationID> VaultPersistence::takePruned() {
  std::lock_guard lock(mu_);
  return std::exchange(pruned_, {});
}

base::Error VaultPersistence::createAttempt(const Record& record, int limit, std::size_t open,
                                            base::WallTime now) {
  const base::ByteView owner = record.Request.Requester.AttachmentID.view();
  const base::ByteView key = record.Request.IdempotencyKey.view();
  const cspvault::RecordID startID = startRecordID(owner, key);
  auto existing = read(startID);
  if (!existing) return existing.error();
  if (*existing) return ErrCASConflict;
  // A deleted unknown outcome is still this key's operation.
  auto forgotten = readForgotten();
  if (!forgotten) return forgotten.error();
  for (const base::NullableBytes& id : forgotten->Record.StartIDs)
    if (Same(id, startID)) return ErrCASConflict;

  const cspvault::RecordID quotaID = quotaRecordID(owner);
  auto storedQuota = read(quotaID);
  if (!storedQuota) return storedQuota.error();
  quotaRecord quota{
      std::string(kQuotaDomain), base::NullableBytes(owner), static_cast<std::uint64_t>(limit), {}};
  cspvault::Expectation quotaExpect = Absent(quotaID);
  if (*storedQuota) {
    const cspvault::LoadedRecord& q = **storedQuota;
    quotaRecord stored;
    if (!Is(q, kQuotaRecordPurpose, kQuotaRecordSchema) ||
        UnmarshalStored(q.Plaintext.view(), stored) || validateQuota(stored) ||
        stored.Limit != static_cast<std::uint64_t>(limit) || !Same(stored.AttachmentID, owner))
      return ErrQuotaPolicy;
    for (const quotaEntry& e : stored.Entries)
      if (Same(e.IdempotencyKey, key)) return ErrCASConflict;
    quota.Entries = std::move(stored.Entries);
    quotaExpect = Unchanged(quotaID, q);
  }
  if (quota.Entries.size() >= static_cast<std::size_t>(limit)) return ErrQuotaExceeded;
  // The owners' open requests together keep to their share of the vault;
  // terminal ones, unknown outcomes too, make way instead.
  if (open >= kMaxOpenRecords) return ErrQuotaExceeded;
  // The stored entries are in key order (validateQuota): the new one goes to
  // its place.
  quotaEntry added{base::NullableBytes(key), record.OperationID};
  const auto at = std::upper_bound(quota.Entries.begin(), quota.Entries.end(), added, KeyLess);
  quota.Entries.insert(at, std::move(added));
  if (validateQuota(quota)) return ErrQuota;

  auto startPut = PutOf(startID, kStartRecordPurpose, kStartRecordSchema, record);
  if (!startPut) return startPut.error();
  auto quotaPut = PutOf(quotaID, kQuotaRecordPurpose, kQuotaRecordSchema, quota);
  if (!quotaPut) return quotaPut.error();
  cspvault::Transaction tx;
  tx.Puts.push_back(std::move(*startPut));
  tx.Puts.push_back(std::move(*quotaPut));
  tx.Expectations = {Absent(startID), quotaExpect, forgotten->Expect};
  tx.Timestamp = now;
  return commit_(tx);
}

// ---- Compare-and-swap --------------------------------------------------------------

base::Error VaultPersistence::CompareAndSwap(std::uint64_t expectedVersion, const Record& next,
                                             base::WallTime now) {
  std::lock_guard lock(mu_);
  if (!PositiveMillis(now) || !validateRecord(next)) return ErrRecordRejected;
  const base::ByteView owner = next.Request.Requester.AttachmentID.view();
  const base::ByteView key = next.Request.IdempotencyKey.view();
  const cspvault::RecordID startID = startRecordID(owner, key);
  auto stored = read(startID);
  if (!stored) return stored.error();

  cspvault::Expectation expect;
  bool storedTerminal = false;
  if (expectedVersion != 0) {
    if (!*stored || !Is(**stored, kStartRecordPurpose, kStartRecordSchema)) return ErrCASConflict;
    Record current;
    if (UnmarshalStored((*stored)->Plaintext.view(), current) ||
        current.Version != expectedVersion || !Same(current.OperationID, next.OperationID) ||
        current.Request.Requester.AttachmentID.size() != 32 ||
        !Same(current.Request.Requester.AttachmentID, owner) ||
        current.Request.IdempotencyKey.size() != 32 || !Same(current.Request.IdempotencyKey, key))
      return ErrCASConflict;
    storedTerminal = terminalState(current.State);
    expect = Unchanged(startID, **stored);
  } else {
    if (*stored) return ErrCASConflict;
    expect = Absent(startID);
  }
  auto put = PutOf(startID, kStartRecordPurpose, kStartRecordSchema, next);
  if (!put) return put.error();
  cspvault::Transaction tx;
  tx.Puts.push_back(std::move(*put));
  tx.Expectations.push_back(expect);
  tx.Timestamp = now;

  if (!storedTerminal && terminalState(next.State)) {
    const cspvault::RecordID quotaID = quotaRecordID(owner);
    auto storedQuota = read(quotaID);
    if (!storedQuota) return storedQuota.error();
    auto again = read(startID);
    if (!again) return again.error();
    if (!*again || !*stored || !Same((*again)->Digest, (*stored)->Digest)) return ErrCASConflict;
    quotaRecord quota;
    if (!*storedQuota || !Is(**storedQuota, kQuotaRecordPurpose, kQuotaRecordSchema) ||
        UnmarshalStored((*storedQuota)->Plaintext.view(), quota) || validateQuota(quota))
      return ErrQuotaRelease;
    std::vector<quotaEntry> kept;
    bool removed = false;
    for (quotaEntry& e : quota.Entries) {
      if (!Same(e.IdempotencyKey, key)) {
        kept.push_back(std::move(e));
        continue;
      }
      if (removed || !Same(e.OperationID, next.OperationID)) return ErrQuotaBinding;
      removed = true;
    }
    if (!removed) return ErrQuotaEntryMissing;
    quota.Entries = std::move(kept);
    auto quotaPut = PutOf(quotaID, kQuotaRecordPurpose, kQuotaRecordSchema, quota);
    if (!quotaPut) return quotaPut.error();
    tx.Puts.push_back(std::move(*quotaPut));
    tx.Expectations.push_back(Unchanged(quotaID, **storedQuota));
  }
  base::Error err = commit_(tx);
  if (base::Is(err, cspvault::ErrExpectationConflict)) return ErrCASConflict;
  return err;
}

base::Result<VaultPersistence::Forgotten> VaultPersistence::readForgotten() const {
  const cspvault::RecordID id = forgottenRecordID();
  auto stored = read(id);
  if (!stored) return base::Fail(stored.error());
  Forgotten out{{std::string(kForgottenDomain), {}}, Absent(id)};
  if (!*stored) return out;
  if (!Is(**stored, kForgottenRecordPurpose, kForgottenRecordSchema) ||
      UnmarshalStored((*stored)->Plaintext.view(), out.Record) ||
      out.Record.Domain != kForgottenDomain || out.Record.StartIDs.size() > kMaxForgottenUnknown ||
      std::ranges::any_of(out.Record.StartIDs,
                          [](const base::NullableBytes& b) { return b.size() != 32; }))
    return base::Fail(ErrRecordDecode);
  out.Expect = Unchanged(id, **stored);
  return out;
}

}  // namespace cspstartrequest
