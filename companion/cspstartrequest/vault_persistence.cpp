#include "companion/cspstartrequest/vault_persistence.h"

#include <algorithm>
#include <set>
#include <utility>

#include "base/ct.h"
#include "base/hash.h"
#include "companion/cspvault/serving_checks.h"
#include "companion/cspvault/tombstone_collection.h"

namespace cspstartrequest {

namespace {

constexpr std::string_view kStartIDLabel = "QS external Companion start operation vault id v1";
constexpr std::string_view kQuotaIDLabel = "QS external Companion start prompt quota vault id v1";
constexpr std::string_view kForgottenIDLabel =
    "QS external Companion start forgotten unknown outcomes vault id v1";
// Deleted start records need no retention of their tombstones.
constexpr base::WallTime kNoRetention = base::WallTime::FromUnixMillis(1000);

std::array<std::uint8_t, 8> BE64(std::uint64_t v) {
  std::array<std::uint8_t, 8> out{};
  for (int i = 7; i >= 0; --i, v >>= 8) out[i] = static_cast<std::uint8_t>(v);
  return out;
}

bool Same(base::ByteView a, base::ByteView b) { return base::crypto::ConstantTimeEqual(a, b); }

bool Is(const cspvault::LoadedRecord& r, std::string_view purpose, std::uint64_t schema) {
  return r.AAD.Purpose.text() == purpose && r.AAD.SchemaVersion == schema;
}

cspvault::RecordID ToID(const base::NullableBytes& b) {
  cspvault::RecordID id{};
  if (b.size() == id.size()) std::copy(b.begin(), b.end(), id.begin());
  return id;
}

cspvault::Expectation Unchanged(const cspvault::RecordID& id, const cspvault::LoadedRecord& r) {
  return {id, true, r.AAD.RecordGeneration, r.Digest};
}
cspvault::Expectation Absent(const cspvault::RecordID& id) { return {id, false, 0, {}}; }

template <typename T>
base::Result<cspvault::Put> PutOf(const cspvault::RecordID& id, std::string_view purpose,
                                  std::uint64_t schema, const T& value) {
  auto encoded = cspwire::Marshal(value);
  if (!encoded) return base::Fail(encoded.error());
  cspvault::Put put{id, cspvault::Purpose(purpose), schema, base::SecretBytes(*encoded)};
  base::Wipe(*encoded);
  return put;
}

bool KeyLess(const quotaEntry& a, const quotaEntry& b) {
  return std::ranges::lexicographical_compare(a.IdempotencyKey.view(), b.IdempotencyKey.view());
}

std::optional<std::int64_t> PositiveMillis(base::WallTime t) {
  auto ms = t.UnixMillis();
  if (!ms || *ms < 1) return std::nullopt;
  return *ms;
}

bool LegacyJournal(const cspvault::ManifestEntry& e) {
  return e.Purpose.text() == "operation_journal" && e.SchemaVersion >= 2 && e.SchemaVersion <= 4;
}

const cspvault::RecordID kStateProbeID = startRecordID({}, {});

bool Unknown(const Record& r) { return r.State == kOutcomeUnknown; }
// Terminal and deletable by age: an unknown outcome keeps blocking a phone
// detach, so it goes only by count.
bool Settled(const Record& r) { return terminalState(r.State) && !Unknown(r); }

// When a terminal request stops mattering: after its last event, and after
// its expiry too, since a repeat of a request issued ahead of this clock must
// still find it.
std::uint64_t SettledAtMS(const Record& r) {
  return std::max(r.Events.back().TimestampMS, r.Request.ExpiresAtMS);
}

// Newest first; the operation identifier orders equal times.
void SortNewestFirst(std::vector<const Record*>& records) {
  std::sort(records.begin(), records.end(), [](const Record* a, const Record* b) {
    if (SettledAtMS(*a) != SettledAtMS(*b)) return SettledAtMS(*a) > SettledAtMS(*b);
    return std::ranges::lexicographical_compare(b->OperationID.view(), a->OperationID.view());
  });
}

base::Bytes OwnerOf(const Record& r) {
  return base::Bytes(r.Request.Requester.AttachmentID.begin(),
                     r.Request.Requester.AttachmentID.end());
}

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
        cspwire::UnmarshalExact(q.Plaintext.view(), stored) || validateQuota(stored) ||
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
    if (cspwire::UnmarshalExact((*stored)->Plaintext.view(), current) ||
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
        cspwire::UnmarshalExact((*storedQuota)->Plaintext.view(), quota) || validateQuota(quota))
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
      cspwire::UnmarshalExact((*stored)->Plaintext.view(), out.Record) ||
      out.Record.Domain != kForgottenDomain || out.Record.StartIDs.size() > kMaxForgottenUnknown ||
      std::ranges::any_of(out.Record.StartIDs,
                          [](const base::NullableBytes& b) { return b.size() != 32; }))
    return base::Fail(ErrRecordDecode);
  out.Expect = Unchanged(id, **stored);
  return out;
}

// ---- Load --------------------------------------------------------------------------

base::Result<std::vector<Record>> VaultPersistence::LoadAll() {
  std::lock_guard lock(mu_);
  return loadLocked();
}

base::Result<std::vector<Record>> VaultPersistence::loadLocked() {
  auto m = manifest();
  if (!m) return base::Fail(m.error());
  const std::vector<cspvault::ManifestEntry> none;
  const std::vector<cspvault::ManifestEntry>& entries = m->Entries ? *m->Entries : none;
  for (const cspvault::ManifestEntry& e : entries) {
    const bool start = e.Purpose.text() == kStartRecordPurpose;
    const bool quota = e.Purpose.text() == kQuotaRecordPurpose;
    if (LegacyJournal(e) || (start && e.SchemaVersion != kStartRecordSchema) ||
        (quota && e.SchemaVersion != kQuotaRecordSchema))
      return base::Fail(cspvault::ErrResetRequired);
  }

  // What is kept changes only once the whole load has passed: a load that
  // fails partway leaves every entry as it was validated.
  std::set<cspvault::RecordID> known;
  std::map<cspvault::RecordID, Cached> fresh;
  std::vector<Record> out;
  for (const cspvault::ManifestEntry& e : entries) {
    const bool start = e.Purpose.text() == kStartRecordPurpose;
    const bool quota = e.Purpose.text() == kQuotaRecordPurpose;
    if (!start && !quota) continue;
    const cspvault::RecordID id = ToID(e.RecordID);
    // A record is known when the manifest names the very generation and
    // committed digest it was validated at.
    if (auto it = cache_.find(id);
        it != cache_.end() && it->second.Generation == e.RecordGeneration &&
        std::ranges::equal(it->second.Digest, e.CommittedDigest.view())) {
      if (it->second.Start) out.push_back(*it->second.Start);
      known.insert(id);
      continue;
    }
    auto loaded = read(id);
    if (!loaded) return base::Fail(loaded.error());
    if (!*loaded || (*loaded)->AAD.Purpose != e.Purpose ||
        (*loaded)->AAD.SchemaVersion != e.SchemaVersion)
      return base::Fail(ErrManifestMismatch);
    const cspvault::LoadedRecord& rec = **loaded;
    Cached entry{rec.AAD.RecordGeneration, rec.Digest, std::nullopt};
    if (quota) {
      quotaRecord q;
      if (cspwire::UnmarshalExact(rec.Plaintext.view(), q) || validateQuota(q))
        return base::Fail(ErrQuotaDecode);
      if (quotaRecordID(q.AttachmentID) != id) return base::Fail(ErrQuotaIdentity);
    } else {
      Record r;
      if (cspwire::UnmarshalExact(rec.Plaintext.view(), r) || !validateRecord(r) ||
          startRecordID(r.Request.Requester.AttachmentID, r.Request.IdempotencyKey) != id)
        return base::Fail(ErrRecordDecode);
      out.push_back(r);
      entry.Start = std::move(r);
    }
    fresh.emplace(id, std::move(entry));
  }
  std::erase_if(cache_, [&](const auto& kv) { return !known.contains(kv.first); });
  cache_.merge(fresh);
  return out;
}

// ---- Retention ---------------------------------------------------------------------

base::Result<std::vector<OperationID>> VaultPersistence::pruneSettled(base::WallTime now) {
  std::lock_guard lock(mu_);
  return pruneLocked(now, false, false);
}

base::Result<std::vector<OperationID>> VaultPersistence::pruneLocked(base::WallTime now,
                                                                     bool byCount, bool crowded) {
  auto nowMS = PositiveMillis(now);
  if (!nowMS) return base::Fail(ErrRecordRejected);
  auto records = loadLocked();
  if (!records) return base::Fail(records.error());

  // Settled requests past retention go, and by count all but the newest of
  // the others and of the unknown outcomes; what stays decides which quota
  // records are left with nothing to count.
  const std::int64_t cutoffMS = *nowMS - kSettledRetentionMS;
  std::vector<const Record*> settled, unknown, drop;
  std::set<base::Bytes> ownersKept;
  for (const Record& r : *records) {
    if (Unknown(r))
      unknown.push_back(&r);
    else if (!Settled(r))
      ownersKept.insert(OwnerOf(r));
    else if (cutoffMS > 0 && SettledAtMS(r) < static_cast<std::uint64_t>(cutoffMS))
      drop.push_back(&r);
    else
      settled.push_back(&r);
  }
  // A kind is trimmed when it reached its bound, or when the vault is short
  // of room.
  const auto keepNewest = [&](std::vector<const Record*>& kind, std::size_t most,
                              std::size_t kept) {
    SortNewestFirst(kind);
    const bool trim = byCount && (crowded || kind.size() >= most);
    for (std::size_t i = 0; i < kind.size(); ++i) {
      if (trim && i >= kept)
        drop.push_back(kind[i]);
      else
        ownersKept.insert(OwnerOf(*kind[i]));
    }
  };
  keepNewest(settled, kMaxSettledRecords, kSettledKeptByPrune);
  keepNewest(unknown, kMaxUnknownRecords, kUnknownKeptByPrune);
  // Each deletion expects the record exactly as it was when it was chosen, so
  // a record another writer changed since (a quota that gained an entry) is
  // never deleted.
  std::vector<cspvault::Expectation> deletes;
  std::vector<OperationID> dropped;
  std::vector<base::NullableBytes> forgetting;
  for (const Record* r : drop) {
    const cspvault::RecordID id =
        startRecordID(r->Request.Requester.AttachmentID, r->Request.IdempotencyKey);
    const Cached& known = cache_.at(id);
    deletes.push_back({id, true, known.Generation, known.Digest});
    dropped.push_back(*OperationID::FromBytes(r->OperationID));
    if (Unknown(*r)) forgetting.emplace_back(base::ByteView(id));
  }
  // What an unknown outcome asked for may be running: its key is kept before
  // its record goes, so a repeat is never taken as a new request.
  if (!forgetting.empty()) {
    auto forgotten = readForgotten();
    if (!forgotten) return base::Fail(forgotten.error());
    std::vector<base::NullableBytes>& ids = forgotten->Record.StartIDs;
    ids.insert(ids.end(), forgetting.begin(), forgetting.end());
    if (ids.size() > kMaxForgottenUnknown)
      ids.erase(ids.begin(), ids.end() - static_cast<std::ptrdiff_t>(kMaxForgottenUnknown));
    auto put = PutOf(forgottenRecordID(), kForgottenRecordPurpose, kForgottenRecordSchema,
                     forgotten->Record);
    if (!put) return base::Fail(put.error());
    cspvault::Transaction tx;
    tx.Puts.push_back(std::move(*put));
    tx.Expectations.push_back(forgotten->Expect);
    tx.Timestamp = now;
    base::Error err = commit_(tx);
    if (base::Is(err, cspvault::ErrExpectationConflict)) return base::Fail(ErrRetentionConflict);
    if (err) return base::Fail(err);
  }
  auto m = manifest();
  if (!m) return base::Fail(m.error());
  for (const cspvault::ManifestEntry& e :
       m->Entries.value_or(std::vector<cspvault::ManifestEntry>{})) {
    if (e.Purpose.text() != kQuotaRecordPurpose) continue;
    auto loaded = read(ToID(e.RecordID));
    if (!loaded) return base::Fail(loaded.error());
    if (!*loaded) return base::Fail(ErrManifestMismatch);
    quotaRecord q;
    if (cspwire::UnmarshalExact((*loaded)->Plaintext.view(), q) || validateQuota(q))
      return base::Fail(ErrQuotaDecode);
    if (q.Entries.empty() &&
        !ownersKept.contains(base::Bytes(q.AttachmentID.begin(), q.AttachmentID.end())))
      deletes.push_back(Unchanged(ToID(e.RecordID), **loaded));
  }

  // Batches the vault can hold as tombstones until they are collected.
  for (std::size_t at = 0; at < deletes.size(); at += cspvault::kMaxEligibilities) {
    cspvault::Transaction tx;
    tx.Timestamp = now;
    const std::size_t end = std::min(deletes.size(), at + cspvault::kMaxEligibilities);
    for (std::size_t i = at; i < end; ++i) {
      tx.Deletes.push_back(deletes[i].RecordID);
      tx.Expectations.push_back(deletes[i]);
    }
    base::Error err = commit_(tx);
    if (base::Is(err, cspvault::ErrExpectationConflict)) return base::Fail(ErrRetentionConflict);
    if (err) return base::Fail(err);
    if (base::Error err = collectTombstones(now)) return base::Fail(err);
  }
  for (const cspvault::Expectation& d : deletes) cache_.erase(d.RecordID);
  return dropped;
}

base::Error VaultPersistence::collectTombstones(base::WallTime now) {
  auto m = manifest();
  if (!m) return m.error();
  return cspvault::CollectOwnedTombstones(
      store_, *m,
      [](const cspvault::Purpose& p) {
        return p.text() == kStartRecordPurpose || p.text() == kQuotaRecordPurpose;
      },
      kNoRetention, now);
}

}  // namespace cspstartrequest
