// Garbage collection: a compacted manifest without the eligible tombstones,
// committed like a transaction of its own, then the file clean-up.
#include <map>
#include <mutex>
#include <shared_mutex>

#include "companion/cspvault/filenames.h"
#include "companion/cspvault/store_internal.h"

namespace cspvault {

base::Error Store::CollectGarbage(std::span<const TombstoneEligibility> eligibilities,
                                  base::WallTime collectionTime) {
  StoreState* s = state_.get();
  if (s == nullptr || collectionTime.IsZero() || eligibilities.empty() ||
      eligibilities.size() > kMaxEligibilities)
    return ErrCollectionRejected;
  std::map<RecordID, const Purpose*> batch;
  for (const TombstoneEligibility& e : eligibilities) {
    // A deadline equal to the collection time has passed.
    if (AllZero(e.RecordID) || !e.Purpose.Valid() || e.RetentionDeadline.IsZero() ||
        !(e.RetentionDeadline <= collectionTime))
      return ErrEligibilityRejected;
    if (!batch.emplace(e.RecordID, &e.Purpose).second) return ErrDuplicateEligibility;
  }
  if (InCallback(s)) return ErrReentrantCall;

  std::lock_guard commitLock(s->commitMu);
  if (s->closed()) return ErrVaultClosed;
  if (s->commitBlocked) return ErrPublicationOutcomeUnknown;
  const std::shared_ptr<const VaultView> current = s->view;
  const VaultView& cur = *current;
  if (cur.manifest.TransactionGeneration >= kMaxUnsigned63) return ErrGenerationExhausted;
  const std::uint64_t generation = cur.manifest.TransactionGeneration + 1;

  ManifestPlaintext manifest = cloneManifest(cur.manifest);
  const std::uint64_t commitMS = millisecondTimestamp(collectionTime);
  if (manifest.Entries)
    for (const ManifestEntry& e : *manifest.Entries)
      if (batch.contains(ToRecordID(e.RecordID))) return ErrEligibleStillLive;
  std::vector<Tombstone> kept;
  if (manifest.Tombstones) {
    for (Tombstone& t : *manifest.Tombstones) {
      auto it = batch.find(ToRecordID(t.RecordID));
      if (it == batch.end()) {
        kept.push_back(std::move(t));
      } else if (t.Purpose != *it->second) {
        return ErrTombstonePurposeMismatch;
      }
    }
  }

  manifest.Domain = std::string(kManifestDomain);
  manifest.PackageID = s->header.PackageID;
  manifest.TransactionGeneration = generation;
  manifest.PreviousHeadDigest = base::NullableBytes(cur.headDigest);
  if (kept.empty()) {
    manifest.Tombstones.reset();
  } else {
    manifest.Tombstones = std::move(kept);
  }
  manifest.CommittedAtMS = commitMS;

  auto sealed = s->keys.EncryptManifest(manifest, cur.manifestDigest, s->random);
  if (!sealed) return sealed.error();
  auto manifestName = manifestFileName(generation, sealed->CommittedDigest);
  if (!manifestName) return manifestName.error();
  if (base::Error err =
          s->rootIO->publishImmutable(kManifestsDirectory, *manifestName, sealed->Encoded))
    return base::Wrap(err, "publish compacted portable vault manifest");

  HeadBody body{std::string(kHeadDomain),
                s->header.PackageID,
                generation,
                base::NullableBytes(sealed->CommittedDigest),
                base::NullableBytes(cur.headDigest),
                commitMS};
  auto head = s->keys.SignHead(body);
  if (!head) return head.error();
  if (base::Error err = s->rootIO->replaceHead(kHeadFileName, head->Encoded)) {
    if (base::Is(err, ErrPublishedUnflushed)) {
      std::unique_lock lock(s->mu);
      s->commitBlocked = true;
      return base::Wrap(publicationOutcomeUnknown(err), "commit compacted portable vault head");
    }
    return base::Wrap(err, "commit compacted portable vault head");
  }

  // Records are unchanged: the new view shares them.
  auto next = std::make_shared<VaultView>();
  next->records = cur.records;
  next->recordClasses = cur.recordClasses;
  next->manifest = std::move(manifest);
  next->manifestDigest = sealed->CommittedDigest;
  next->headDigest = head->HeadDigest;
  std::shared_ptr<const VaultView> installed = std::move(next);
  {
    std::unique_lock lock(s->mu);
    s->view = installed;
  }
  return removeUnreferencedFilesLocked(*s, *installed, *manifestName);
}

}  // namespace cspvault
