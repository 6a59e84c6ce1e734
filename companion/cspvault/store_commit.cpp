// The optimistic commit: expectations, new record files, a new manifest, and
// the head replacement as the one step at which the change takes effect.
#include <mutex>
#include <set>
#include <shared_mutex>

#include "base/ct.h"
#include "companion/cspvault/filenames.h"
#include "companion/cspvault/store_internal.h"

namespace cspvault {
namespace {

using Deadline = std::optional<base::ContinuousTime>;

bool commitDeadlineAlive(const StoreState& s, const Deadline& deadline) {
  return !deadline || s.monotonicNow->Now() < *deadline;
}

// Disk and memory may differ from here on: no commit may build on memory.
void BlockCommits(StoreState& s) {
  std::unique_lock lock(s.mu);
  s.commitBlocked = true;
}

ManifestEntry EntryOf(const LoadedRecord& rec) {
  return ManifestEntry{rec.AAD.RecordID, rec.AAD.Purpose, rec.AAD.SchemaVersion,
                       rec.AAD.RecordGeneration, base::NullableBytes(rec.Digest)};
}

// The header check record's id is refused like its purpose: open takes every
// generation-1 file of that id for the header check, so a record under it
// would make the vault refuse every later open ("multiple portable vault
// header checks"), and the clean-up would never remove its superseded files.
bool ValidPut(const Put& p, const RecordID& headerCheckID) {
  return !AllZero(p.RecordID) && p.RecordID != headerCheckID && p.Purpose.Valid() &&
         !p.Purpose.Reserved() && p.SchemaVersion != 0 && p.SchemaVersion <= kMaxUnsigned63 &&
         !p.Plaintext.empty() && p.Plaintext.size() <= kMaxPlaintextSize;
}

// Step 5: the expectations hold against `cur`.
base::Error CheckExpectations(const VaultView& cur, const std::vector<Expectation>& expectations) {
  std::set<RecordID> seen;
  for (const Expectation& e : expectations) {
    if (AllZero(e.RecordID)) return ErrExpectationRejected;
    if (!seen.insert(e.RecordID).second) return ErrDuplicateExpectation;
    auto it = cur.records.find(e.RecordID);
    const bool live = it != cur.records.end();
    bool holds;
    if (e.Exists) {
      holds = e.RecordGeneration != 0 && !base::crypto::IsAllZero(e.CommittedDigest) && live &&
              it->second->AAD.RecordGeneration == e.RecordGeneration &&
              base::crypto::ConstantTimeEqual(it->second->Digest, e.CommittedDigest);
    } else {
      holds = e.RecordGeneration == 0 && base::crypto::IsAllZero(e.CommittedDigest) && !live;
    }
    if (!holds) return ErrExpectationConflict;
  }
  return base::Error();
}

// Steps 6 and 7.
base::Error CheckChanges(const VaultView& cur, const RecordID& headerCheckID,
                         const Transaction& tx) {
  std::set<RecordID> tombstoned;
  if (cur.manifest.Tombstones)
    for (const Tombstone& t : *cur.manifest.Tombstones) tombstoned.insert(ToRecordID(t.RecordID));
  std::set<RecordID> puts;
  for (const Put& p : tx.Puts) {
    if (!ValidPut(p, headerCheckID)) return ErrPutRejected;
    if (!puts.insert(p.RecordID).second) return ErrDuplicatePut;
    if (tombstoned.contains(p.RecordID)) return ErrPutTombstoned;
  }
  std::set<RecordID> deletes;
  for (const RecordID& id : tx.Deletes) {
    if (AllZero(id)) return ErrDeleteRejected;
    if (!deletes.insert(id).second) return ErrDuplicateDelete;
    if (puts.contains(id)) return ErrPutDeleteConflict;
    if (!cur.records.contains(id)) return ErrDeleteMissing;
  }
  return base::Error();
}

// The common body. The caller holds commitMu; reads keep running until the
// new view is installed in one exclusive step.
base::Error commitLockedBefore(StoreState& s, const Deadline& deadline, const CommitGate* gate,
                               const Transaction& tx) {
  if (s.closed() || s.commitBlocked) return ErrVaultClosed;
  if (!commitDeadlineAlive(s, deadline)) return ErrCommitDeadline;
  const base::WallTime timestamp = tx.Timestamp.IsZero() ? s.wallClock->Now() : tx.Timestamp;
  if (tx.Puts.empty() && tx.Deletes.empty()) return ErrEmptyTransaction;

  const std::shared_ptr<const VaultView> current = s.view;  // stable under commitMu
  const VaultView& cur = *current;
  if (base::Error err = CheckExpectations(cur, tx.Expectations)) return err;
  if (base::Error err = CheckChanges(cur, HeaderCheckRecordID(s.header.PackageID.view()), tx))
    return err;
  if (cur.manifest.TransactionGeneration >= kMaxUnsigned63) return ErrGenerationExhausted;
  const std::uint64_t generation = cur.manifest.TransactionGeneration + 1;
  const std::uint64_t commitMS = millisecondTimestamp(timestamp);
  const base::NullableBytes& packageID = s.header.PackageID;

  std::set<RecordID> changed(tx.Deletes.begin(), tx.Deletes.end());
  for (const Put& p : tx.Puts) changed.insert(p.RecordID);
  auto next = std::make_shared<VaultView>();
  std::vector<ManifestEntry> entries;
  for (const auto& [id, rec] : cur.records) {
    if (changed.contains(id)) continue;
    next->records.emplace(id, rec);  // shared, not copied: records are immutable
    entries.push_back(EntryOf(*rec));
  }

  for (const Put& p : tx.Puts) {
    std::uint64_t recordGeneration = 1;
    base::Bytes previous(kDigestSize, 0);
    if (auto live = cur.records.find(p.RecordID); live != cur.records.end()) {
      if (live->second->AAD.RecordGeneration >= kMaxUnsigned63) return ErrRecordGenerationExhausted;
      recordGeneration = live->second->AAD.RecordGeneration + 1;
      previous.assign(live->second->Digest.begin(), live->second->Digest.end());
    }
    RecordAAD aad{std::string(kRecordDomain),
                  1,
                  packageID,
                  base::NullableBytes(p.RecordID),
                  p.Purpose,
                  p.SchemaVersion,
                  recordGeneration,
                  std::move(previous),
                  commitMS};
    auto sealed = s.keys.EncryptRecord(aad, p.Plaintext.view(), s.random);
    if (!sealed) return sealed.error();
    auto name = recordFileName(p.RecordID, recordGeneration, sealed->CommittedDigest);
    if (!name) return name.error();
    if (!commitDeadlineAlive(s, deadline)) return ErrCommitDeadline;
    if (base::Error err = s.rootIO->publishImmutable(kRecordsDirectory, *name, sealed->Encoded))
      return base::Wrap(err, "publish portable vault record");
    if (!commitDeadlineAlive(s, deadline)) return ErrCommitDeadline;
    auto rec = std::make_shared<const LoadedRecord>(
        LoadedRecord{std::move(aad), p.Plaintext.Clone(), sealed->CommittedDigest});
    entries.push_back(EntryOf(*rec));
    next->records.emplace(p.RecordID, std::move(rec));
  }
  SortEntries(entries);

  std::vector<Tombstone> tombstones;
  if (cur.manifest.Tombstones) tombstones = *cur.manifest.Tombstones;
  for (const RecordID& id : tx.Deletes) {
    const LoadedRecord& gone = *cur.records.at(id);
    tombstones.push_back(Tombstone{base::NullableBytes(id), generation,
                                   base::NullableBytes(gone.Digest), gone.AAD.Purpose});
  }
  SortTombstones(tombstones);

  ManifestPlaintext manifest;
  manifest.Domain = std::string(kManifestDomain);
  manifest.PackageID = packageID;
  manifest.TransactionGeneration = generation;
  manifest.PreviousHeadDigest = base::NullableBytes(cur.headDigest);
  manifest.Entries = std::move(entries);
  // An empty tombstone list is written as null, as readers expect either form.
  if (!tombstones.empty()) manifest.Tombstones = std::move(tombstones);
  manifest.CommittedAtMS = commitMS;
  if (base::Error err = manifest.Validate(packageID)) return err;

  auto sealedManifest = s.keys.EncryptManifest(manifest, cur.manifestDigest, s.random);
  if (!sealedManifest) return sealedManifest.error();
  auto manifestName = manifestFileName(generation, sealedManifest->CommittedDigest);
  if (!manifestName) return manifestName.error();
  if (!commitDeadlineAlive(s, deadline)) return ErrCommitDeadline;
  if (base::Error err =
          s.rootIO->publishImmutable(kManifestsDirectory, *manifestName, sealedManifest->Encoded))
    return base::Wrap(err, "publish portable vault manifest");
  if (!commitDeadlineAlive(s, deadline)) return ErrCommitDeadline;

  HeadBody body{std::string(kHeadDomain),
                packageID,
                generation,
                base::NullableBytes(sealedManifest->CommittedDigest),
                base::NullableBytes(cur.headDigest),
                commitMS};
  auto head = s.keys.SignHead(body);
  if (!head) return head.error();
  if (!commitDeadlineAlive(s, deadline)) return ErrCommitDeadline;

  if (gate != nullptr) {
    bool open;
    {
      CallbackScope scope(&s);
      open = (*gate)();
    }
    if (!open) {
      auto keep = manifestFileName(cur.manifest.TransactionGeneration, cur.manifestDigest);
      base::Error cleaned = keep ? removeUnreferencedFilesLocked(s, cur, *keep) : keep.error();
      if (cleaned) {
        BlockCommits(s);
        return FixedWithCause(ErrGateCleanup, cleaned);
      }
      return ErrGateClosed;
    }
  }

  // The point of no return.
  if (base::Error err = s.rootIO->replaceHead(kHeadFileName, head->Encoded)) {
    if (base::Is(err, ErrPublishedUnflushed)) {
      // Renamed but not flushed: after a crash either head may be the one on
      // disk, so neither state may be built on.
      BlockCommits(s);
      return base::Wrap(publicationOutcomeUnknown(err), "commit portable vault head");
    }
    return base::Wrap(err, "commit portable vault head");
  }
  if (!commitDeadlineAlive(s, deadline)) {
    BlockCommits(s);
    return publicationOutcomeUnknown(ErrCommitDeadline);
  }

  next->recordClasses = buildRecordClasses(next->records);
  next->manifest = cloneManifest(manifest);
  next->manifestDigest = sealedManifest->CommittedDigest;
  next->headDigest = head->HeadDigest;
  std::shared_ptr<const VaultView> replaced = std::move(next);
  {
    std::unique_lock lock(s.mu);
    std::swap(s.view, replaced);
  }
  // `replaced` and `current` let go of the old view here, outside the lock:
  // the plaintexts only it held are wiped.
  return base::Error();
}

}  // namespace

base::Error Store::Commit(const Transaction& tx) {
  StoreState* s = state_.get();
  if (s == nullptr) return ErrVaultClosed;
  if (InCallback(s)) return ErrReentrantCall;
  std::lock_guard lock(s->commitMu);
  return commitLockedBefore(*s, std::nullopt, nullptr, tx);
}

base::Error Store::CommitWithin(const Transaction& tx, base::Duration within) {
  StoreState* s = state_.get();
  if (s == nullptr || within <= base::Duration::zero() || within > kMaxCommitWithin)
    return ErrBoundedCommit;
  if (InCallback(s)) return ErrReentrantCall;
  // Fixed before waiting for the lock: the wait counts against it.
  const base::ContinuousTime deadline = s->monotonicNow->Now() + within;
  std::lock_guard lock(s->commitMu);
  return commitLockedBefore(*s, deadline, nullptr, tx);
}

base::Error Store::CommitGuarded(const Transaction& tx, const CommitGate& gate) {
  StoreState* s = state_.get();
  if (s == nullptr || !gate) return ErrGuardedCommit;
  if (InCallback(s)) return ErrReentrantCall;
  std::lock_guard lock(s->commitMu);
  return commitLockedBefore(*s, std::nullopt, &gate, tx);
}

}  // namespace cspvault
