// The return completion (RETURNING to OPEN) and the authority it runs under,
// live or recovered after a restart.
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

// ---- The completion authority ---------------------------------------------------------

MobileDetachAttemptID mobileReturnCompletionAuthority::attempt() const {
  if (live && !recovered) return live->AttemptID();
  if (recovered && !live) return recovered->AttemptID();
  return MobileDetachAttemptID{};
}

base::Error mobileReturnCompletionAuthority::enter(
    const std::vector<attachsupervisor::MobileDetachFinalizationTarget>& targets,
    const Digest& digest) {
  if (!readiness || !liveContext(ctx)) return ErrCompletionAuthority;
  if (readiness->Revalidate(ctx, boot)) return ErrCompletionReadiness;
  if (live && !recovered) return live->Enter(targets, digest);
  if (recovered && !live) return recovered->Enter(digest);
  return ErrCompletionMode;
}

void mobileReturnCompletionAuthority::finish() {
  if (live) live->Finish();
  if (recovered) recovered->Finish();
}

base::Result<mobileReturnCompletionAuthority> newLiveMobileReturnCompletionAuthority(
    std::shared_ptr<attachsupervisor::MobileReturnCompletionLease> lease,
    MobileReturnReadinessLease* readiness, const base::Context* ctx, const BootGeneration& boot) {
  if (!lease || !readiness || !liveContext(ctx) || allZero(boot))
    return base::Fail(ErrCompletionAuthority);
  return mobileReturnCompletionAuthority{std::move(lease), nullptr, readiness, ctx, boot};
}

base::Result<mobileReturnCompletionAuthority> newRecoveredMobileReturnCompletionAuthority(
    std::shared_ptr<attachsupervisor::RecoveredMobileReturnCompletionLease> lease,
    MobileReturnReadinessLease* readiness, const base::Context* ctx, const BootGeneration& boot) {
  if (!lease || !readiness || !liveContext(ctx) || allZero(boot) || lease->Boot().bytes() != boot)
    return base::Fail(ErrRecoveredCompletionAuthority);
  return mobileReturnCompletionAuthority{nullptr, std::move(lease), readiness, ctx, boot};
}

// ---- The completion -------------------------------------------------------------------

base::Error completeAuthorizedMobileReturn(const cspvault::Store& store,
                                           mobileReturnCompletionAuthority* authority,
                                           base::WallTime now) {
  if (!authority) return ErrCompletionAuthority;
  return completeMobileReturn(
      store, now,
      [authority](const std::vector<attachsupervisor::MobileDetachFinalizationTarget>& targets,
                  const Digest& digest) { return authority->enter(targets, digest); },
      authority->attempt(), authority->boot);
}

base::Error completeMobileReturn(const cspvault::Store& store, base::WallTime now,
                                 const MobileReturnEnter& enter,
                                 const MobileDetachAttemptID& attempt,
                                 const BootGeneration& currentBoot) {
  const auto nowMS = positiveMS(now);
  if (!store.present() || allZero(attempt) || !nowMS || !enter) return ErrCompletion;

  auto snapshot = LoadMobileDetachVaultSnapshot(store);
  if (!snapshot || !snapshot->StateRecord ||
      snapshot->StateRecord->State != kMobileDetachReturning ||
      snapshot->StateRecord->AttemptID != attempt || !snapshot->AuditIndex)
    return ErrCompletionState;
  const MobileDetachStateRecord& old = *snapshot->StateRecord;
  if (!validMobileDetachTargets(old.Targets, true)) return ErrCompletionTargets;
  auto digest = MobileDetachTargetDigest(old.Targets);
  if (!digest || *digest != old.TargetDigest) return ErrCompletionDigest;

  auto lifecycle = loadVaultLifecycle(store);
  if (!lifecycle || !lifecycle->found) return ErrCompletionLifecycle;
  const vaultLifecycleRegistry& registry = lifecycle->registry;
  // A state of a previous boot whose registry was rotated to this one: its
  // streams were retired with that boot, so its targets are void.
  const bool voidTargets = registry.BootGeneration != old.BootGeneration && !allZero(currentBoot) &&
                           registry.BootGeneration == currentBoot;
  if (registry.BootGeneration != old.BootGeneration && !voidTargets) return ErrCompletionLifecycle;

  cspvault::Transaction tx;
  const cspvault::RecordID stateID = MobileDetachStateRecordID();
  const cspvault::RecordID indexID = MobileDetachAuditIndexRecordID();
  tx.Expectations.push_back(mobileDetachVaultExpectation(stateID, snapshot->StateLoaded));
  tx.Expectations.push_back(mobileDetachVaultExpectation(indexID, snapshot->AuditIndexLoaded));
  tx.Expectations.push_back(expectLoaded(lifecycleRecordID(), lifecycle->record));

  std::vector<MobileDetachTarget> checked;
  for (const MobileDetachTarget& t :
       voidTargets ? std::vector<MobileDetachTarget>{} : old.Targets) {
    if (t.BootGeneration != registry.BootGeneration || !liveInLifecycle(registry, t.AttachmentID))
      return ErrCompletionLifecycleTarget;
    if (std::ranges::any_of(
            checked, [&](const MobileDetachTarget& c) { return c.AttachmentID == t.AttachmentID; }))
      return ErrCompletionDuplicated;
    auto graph = loadGraph(store, t.AttachmentID, t.BootGeneration);
    if (!graph || !graph->exists || !companionAvailable(graph->state.Entries) ||
        !mobileDetachCatalogEligible(graph->state.Entries))
      return ErrCompletionCatalog;
    auto journal = loadConfirmationJournal(store, t.AttachmentID, t.BootGeneration, now);
    if (!journal || !journal->found || journal->journal.ConfirmationEpoch != t.ConfirmationEpoch ||
        journal->journal.ConfirmationEpoch != confirmationEpoch(t.AttachmentID, t.BootGeneration))
      return ErrCompletionEpoch;
    tx.Expectations.push_back(
        expectLoaded(catalogRecordID(t.AttachmentID, t.BootGeneration), graph->stateRecord));
    tx.Expectations.push_back(
        expectLoaded(journalRecordID(t.AttachmentID, t.BootGeneration), journal->record));
    checked.push_back(t);
  }
  for (const vaultLifecycleEntry& entry : registry.Entries) {
    if (entry.Retired) continue;
    if (std::ranges::none_of(checked, [&](const MobileDetachTarget& c) {
          return c.AttachmentID == entry.AttachmentID;
        }))
      return ErrCompletionOmitted;
  }

  MobileDetachStateRecord state = old;
  state.State = std::string(kMobileDetachOpen);
  state.StateGeneration = snapshot->StateLoaded.AAD.RecordGeneration + 1;
  state.CommittedAtMS = nextMobileCommitTime(old.CommittedAtMS, *nowMS);
  state.CleanupBitmap = 0;
  if (ValidateMobileDetachState(state)) return ErrOpenState;

  const auto openedID = MobileDetachAuditRecordID(attempt, kReturnOpened);
  MobileDetachAuditIndex index = *snapshot->AuditIndex;
  auto entry =
      std::ranges::find_if(index.Entries, [&](const auto& e) { return e.RecordID == openedID; });
  if (entry == index.Entries.end() || mobileDetachManifestTombstoned(snapshot->Manifest, openedID))
    return ErrOpenReservationMissing;
  if (entry->AttemptID != attempt || entry->Transition != kReturnOpened ||
      entry->Status != kAuditReserved)
    return ErrOpenReservation;
  entry->Status = std::string(kAuditCommitted);
  entry->CommittedAtMS = state.CommittedAtMS;
  entry->RetentionNotBeforeMS = state.CommittedAtMS + kMobileDetachRetentionMS;
  index.IndexGeneration = snapshot->AuditIndexLoaded.AAD.RecordGeneration + 1;
  if (ValidateMobileDetachAuditIndex(index, index.IndexGeneration)) return ErrOpenIndex;

  const MobileDetachAuditRecord audit{std::string(kMobileDetachAuditDomain),
                                      attempt,
                                      state.BootGeneration,
                                      std::string(kReturnOpened),
                                      state.TargetDigest,
                                      state.CommittedAtMS};
  auto statePut =
      mobileRecordPut(stateID, kPurposeMobileDetachState, kSchemaMobileDetachState, state);
  if (!statePut) return statePut.error();
  auto indexPut = mobileRecordPut(indexID, kPurposeAuditLog, kSchemaMobileDetachAuditIndex, index);
  if (!indexPut) return indexPut.error();
  auto auditPut = mobileRecordPut(openedID, kPurposeAuditLog, kSchemaMobileDetachAudit, audit);
  if (!auditPut) return auditPut.error();
  tx.Puts.push_back(std::move(*statePut));
  tx.Puts.push_back(std::move(*indexPut));
  tx.Puts.push_back(std::move(*auditPut));
  tx.Expectations.push_back(expectAbsent(openedID));

  if (base::Error err = enter(finalizationTargetsOf(checked), state.TargetDigest)) return err;
  tx.Timestamp = atMS(state.CommittedAtMS);
  return cspvault::Store(store).CommitWithin(tx, kMobileCommitWithin);
}

}  // namespace cspendpointcatalog
