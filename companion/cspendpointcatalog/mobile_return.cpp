// The return effect (DETACHED to RETURNING, one vault commit over the phone's
// streams); the return completion is in mobile_return_completion.cpp.
#include "companion/cspendpointcatalog/mobile_return.h"

#include <algorithm>

#include "companion/cspendpointcatalog/digest_bytes.h"
#include "companion/cspendpointcatalog/mobile_detach_writes.h"

namespace cspendpointcatalog {

using internal::allZero;
using internal::atMS;
using internal::finalizationTargetsOf;
using internal::kMobileCommitWithin;
using internal::liveContext;
using internal::liveInLifecycle;
using internal::mobileRecordPut;
using internal::nextMobileCommitTime;

// ---- The effect ---------------------------------------------------------------------

base::Result<std::vector<MobileDetachTarget>> CommitMobileReturnEffect(
    const cspvault::Store& store, std::span<VaultStream* const> streams,
    attachsupervisor::MobileReturnEffectLease* lease, MobileReturnReadinessLease* readiness,
    const base::Context* ctx, const BootGeneration& boot, base::WallTime now) {
  if (!lease || !readiness || !liveContext(ctx)) return base::Fail(ErrReturnEffectAuthority);
  if (allZero(boot)) return base::Fail(ErrReturnEffectBoot);
  return commitMobileReturnEffect(
      store, streams, now, [readiness, ctx, boot] { return readiness->Revalidate(ctx, boot); },
      [lease](const std::vector<attachsupervisor::MobileDetachFinalizationTarget>& targets,
              const Digest& digest) { return lease->Enter(targets, digest); },
      lease->AttemptID());
}

base::Result<std::vector<MobileDetachTarget>> commitMobileReturnEffect(
    const cspvault::Store& store, std::span<VaultStream* const> streams, base::WallTime now,
    const MobileReturnReadinessCheck& ready, const MobileReturnEnter& enter,
    const MobileDetachAttemptID& attempt) {
  const auto nowMS = positiveMS(now);
  if (!store.present() || allZero(attempt) || !nowMS || streams.size() > kMaxMobileDetachTargets ||
      !ready || !enter)
    return base::Fail(ErrReturnEffect);

  std::vector<VaultStream*> sorted(streams.begin(), streams.end());
  std::ranges::sort(sorted, [](const VaultStream* a, const VaultStream* b) {
    if (!a || !b) return a && !b;  // missing streams last
    return a->attachment() < b->attachment();
  });
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    if (!sorted[i] || !sorted[i]->store().SameVault(store) || allZero(sorted[i]->attachment()) ||
        allZero(sorted[i]->boot()))
      return base::Fail(ErrReturnStreamSet);
    if (i > 0 && sorted[i - 1]->attachment() == sorted[i]->attachment())
      return base::Fail(ErrReturnStreamSet);
  }

  internal::mobileStreamLocks locks;
  for (VaultStream* s : sorted) locks.Lock(*s);

  auto snapshot = LoadMobileDetachVaultSnapshot(store);
  if (!snapshot || !snapshot->StateRecord || snapshot->StateRecord->State != kMobileDetachDetached)
    return base::Fail(ErrReturnNotDetached);
  const MobileDetachStateRecord& old = *snapshot->StateRecord;
  const cspvault::RecordID stateID = MobileDetachStateRecordID();

  auto lifecycle = loadVaultLifecycle(store);
  if (!lifecycle || !lifecycle->found) return base::Fail(ErrReturnLifecycle);
  const vaultLifecycleRegistry& registry = lifecycle->registry;

  cspvault::Transaction tx;
  tx.Expectations.push_back(mobileDetachVaultExpectation(stateID, snapshot->StateLoaded));
  std::vector<MobileDetachTarget> targets;
  for (VaultStream* s : sorted) {
    if (s->boot() != registry.BootGeneration || !liveInLifecycle(registry, s->attachment()))
      return base::Fail(ErrReturnLifecycleTarget);
    auto graph = loadGraph(store, s->attachment(), s->boot());
    if (!graph || !graph->exists || !companionAvailable(graph->state.Entries))
      return base::Fail(ErrReturnCatalog);
    auto journal = loadConfirmationJournal(store, s->attachment(), s->boot(), now);
    if (!journal || !journal->found) return base::Fail(ErrReturnConfirmation);
    auto target = mobileDetachTargetFromCurrent(*s, graph->state, journal->journal);
    if (!target) return base::Fail(target.error());
    auto writes =
        mobileDetachStreams::Prepare(*s, *graph, kStateAvailable, kReasonTransportRestored, now);
    if (!writes) return base::Fail(writes.error());
    targets.push_back(*target);
    for (auto& put : writes->puts) tx.Puts.push_back(std::move(put));
    for (const auto& e : writes->expectations) tx.Expectations.push_back(e);
    tx.Expectations.push_back(
        expectLoaded(journalRecordID(s->attachment(), s->boot()), journal->record));
  }

  // The phone comes back to every live attachment of the boot or to none.
  for (const vaultLifecycleEntry& entry : registry.Entries) {
    if (entry.Retired) continue;
    if (std::ranges::none_of(
            sorted, [&](const VaultStream* s) { return s->attachment() == entry.AttachmentID; }))
      return base::Fail(ErrReturnOmitted);
  }
  tx.Expectations.push_back(expectLoaded(lifecycleRecordID(), lifecycle->record));

  if (!validMobileDetachTargets(targets, true)) return base::Fail(ErrReturnTargetSet);
  auto digest = MobileDetachTargetDigest(targets);
  if (!digest) return base::Fail(digest.error());

  MobileDetachStateRecord state;
  state.Domain = std::string(kMobileDetachStateDomain);
  state.State = std::string(kMobileDetachReturning);
  state.BootGeneration = targets.empty() ? old.BootGeneration : targets.front().BootGeneration;
  state.AttemptID = attempt;
  state.Targets = targets;
  state.TargetDigest = *digest;
  state.StateGeneration = snapshot->StateLoaded.AAD.RecordGeneration + 1;
  state.CommittedAtMS = nextMobileCommitTime(old.CommittedAtMS, *nowMS);
  state.CleanupVersion = 1;
  state.CleanupBitmap = kMobileDetachCleanupDone;
  if (ValidateMobileDetachState(state) || !snapshot->AuditIndex) return base::Fail(ErrReturnState);

  MobileDetachAuditIndex index = *snapshot->AuditIndex;
  if (index.Entries.size() > kMaxMobileDetachAuditEntries - 2)
    return base::Fail(ErrReturnAuditCapacity);
  const auto committedID = MobileDetachAuditRecordID(attempt, kReturnCommitted);
  const auto openedID = MobileDetachAuditRecordID(attempt, kReturnOpened);
  if (mobileDetachManifestTombstoned(snapshot->Manifest, committedID) ||
      mobileDetachManifestTombstoned(snapshot->Manifest, openedID))
    return base::Fail(ErrReturnAttemptRetired);
  for (const auto& e : index.Entries)
    if (e.RecordID == committedID || e.RecordID == openedID)
      return base::Fail(ErrReturnAttemptSlotExists);
  index.Entries.push_back({committedID, attempt, std::string(kReturnCommitted),
                           std::string(kAuditCommitted), state.CommittedAtMS,
                           state.CommittedAtMS + kMobileDetachRetentionMS});
  index.Entries.push_back(
      {openedID, attempt, std::string(kReturnOpened), std::string(kAuditReserved), 0, 0});
  SortMobileDetachAuditEntries(index.Entries);
  index.IndexGeneration = snapshot->AuditIndexLoaded.AAD.RecordGeneration + 1;
  if (ValidateMobileDetachAuditIndex(index, index.IndexGeneration))
    return base::Fail(ErrReturnAuditIndex);

  const MobileDetachAuditRecord audit{
      std::string(kMobileDetachAuditDomain), attempt, state.BootGeneration,
      std::string(kReturnCommitted),         *digest, state.CommittedAtMS};
  auto statePut =
      mobileRecordPut(stateID, kPurposeMobileDetachState, kSchemaMobileDetachState, state);
  if (!statePut) return base::Fail(statePut.error());
  auto indexPut = mobileRecordPut(MobileDetachAuditIndexRecordID(), kPurposeAuditLog,
                                  kSchemaMobileDetachAuditIndex, index);
  if (!indexPut) return base::Fail(indexPut.error());
  auto auditPut = mobileRecordPut(committedID, kPurposeAuditLog, kSchemaMobileDetachAudit, audit);
  if (!auditPut) return base::Fail(auditPut.error());
  tx.Puts.push_back(std::move(*statePut));
  tx.Puts.push_back(std::move(*indexPut));
  tx.Puts.push_back(std::move(*auditPut));
  tx.Expectations.push_back(
      mobileDetachVaultExpectation(MobileDetachAuditIndexRecordID(), snapshot->AuditIndexLoaded));
  tx.Expectations.push_back(expectAbsent(committedID));
  tx.Expectations.push_back(expectAbsent(openedID));

  const auto finalization = finalizationTargetsOf(targets);
  if (ready()) return base::Fail(ErrReturnEffectReadiness);
  if (base::Error err = enter(finalization, *digest)) return base::Fail(err);
  tx.Timestamp = atMS(state.CommittedAtMS);
  if (base::Error err = cspvault::Store(store).CommitWithin(tx, kMobileCommitWithin))
    return base::Fail(err);
  return targets;
}

}  // namespace cspendpointcatalog
