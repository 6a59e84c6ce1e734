#include "companion/cspstartrequest/vault_persistence.h"

#include <algorithm>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "companion/cspstartrequest/vault_record_steps.h"
#include "companion/cspvault/tombstone_collection.h"

namespace cspstartrequest {

namespace {

using vaultsteps::PositiveMillis;
using vaultsteps::PutOf;
using vaultsteps::Settled;
using vaultsteps::ToID;
using vaultsteps::Unchanged;
using vaultsteps::Unknown;
using vaultsteps::UnmarshalStored;

// Deleted start records need no retention of their tombstones.
constexpr base::WallTime kNoRetention = base::WallTime::FromUnixMillis(1000);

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

// The retention of the vault persistence (vault_persistence.h).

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
    if (UnmarshalStored((*loaded)->Plaintext.view(), q) || validateQuota(q))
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
