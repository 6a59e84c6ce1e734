// The Mobile detach and return coordinator's return of the phone and its
// recovery at start-up (mobile_detach_coordinator.h).
#include "companion/cspendpointcatalog/mobile_detach_coordinator.h"

#include "companion/cspendpointcatalog/mobile_detach_coordinator_internal.h"
#include "companion/cspendpointcatalog/mobile_detach_errors.h"
#include "companion/cspvault/store_errors.h"

namespace cspendpointcatalog {

using internal::digestOf;
using internal::finalizationHolds;
using internal::liveContext;

// ---- Return ---------------------------------------------------------------------------

base::Error MobileDetachCoordinator::Return(
    const base::Context* ctx, const attachsupervisor::LocalMobileReturnHandle& handle) {
  if (!supervisor_ || !store_.present() || !streams_ || !product_ || !liveContext(ctx))
    return ErrReturnAction;
  auto token = supervisor_->ConfirmLocalMobileReturn(handle);
  if (!token) return token.error();
  const BootGeneration boot = token->Boot().bytes();

  finalizationHolds holds;
  std::shared_ptr<MobileReturnReadinessLease> readiness;
  std::optional<mobileReturnCompletionAuthority> authority;
  bool committed = false;
  // The undoing, in its order: the authority finished, the leases back, the
  // readiness released, the return cleared (only before the commit).
  auto fail = [&](base::Error err) {
    if (authority) authority->finish();
    holds.Release();
    if (readiness) readiness->Release();
    if (!committed) supervisor_->RollbackLocalMobileReturn(*token);
    return err;
  };

  auto staged = product_->StageMobileReturn(ctx, boot);
  if (!staged || !*staged) return fail(ErrReturnReadiness);
  readiness = std::move(*staged);
  auto set = resolve(boot, true);
  if (!set) return fail(set.error());
  if (base::Error err = supervisor_->ValidateLocalMobileReturnTargets(*token, set->finalization))
    return fail(err);
  for (const auto& target : set->finalization) {
    auto lease = supervisor_->AcquireDirectCompanionFinalization(
        target.AttachmentID, target.Boot, target.Slot, target.Generation, trustedNow());
    if (!lease) return fail(lease.error());
    holds.Add(std::move(*lease));
  }
  if (base::Error err = supervisor_->ValidateLocalMobileReturnTargets(*token, set->finalization))
    return fail(err);
  auto digest = digestOf(set->targets);
  if (!digest) return fail(digest.error());
  auto effectLease = supervisor_->AuthorizeLocalMobileReturnEffect(*token, set->finalization,
                                                                   *digest, holds.leases());
  if (!effectLease) return fail(effectLease.error());
  auto returned = CommitMobileReturnEffect(store_, set->streams, effectLease->get(),
                                           readiness.get(), ctx, boot, trustedNow());
  if (!returned) {
    // The vault may hold the return: it is not cleared, the next start
    // recovers from the records.
    if (base::Is(returned.error(), cspvault::ErrPublicationOutcomeUnknown)) committed = true;
    return fail(returned.error());
  }
  committed = true;

  auto committedDigest = digestOf(*returned);
  if (!committedDigest || *committedDigest != *digest) return fail(ErrReturnCommittedChanged);
  if (base::Error err = supervisor_->PublishLocalMobileReturnCommitted(*token)) return fail(err);
  auto completionLease = supervisor_->AuthorizeLocalMobileReturnCompletion(
      *token, set->finalization, *digest, holds.leases());
  if (!completionLease) return fail(completionLease.error());
  auto made = newLiveMobileReturnCompletionAuthority(std::move(*completionLease), readiness.get(),
                                                     ctx, boot);
  if (!made) return fail(made.error());
  authority = std::move(*made);
  if (base::Error err = completeAuthorizedMobileReturn(store_, &*authority, trustedNow()))
    return fail(err);
  holds.Release();
  if (base::Error err = supervisor_->PublishLocalMobileReturnOpen(*token)) return fail(err);
  readiness->Commit();
  authority->finish();
  return base::Error();
}

// ---- Recovery -------------------------------------------------------------------------

base::Error MobileDetachCoordinator::Recover(const base::Context* ctx) {
  if (!liveContext(ctx)) return ErrMobileRecoveryRejected;
  auto snapshot = LoadMobileDetachVaultSnapshot(store_);
  if (!snapshot) return snapshot.error();
  if (!snapshot->StateRecord) return base::Error();
  const MobileDetachStateRecord& state = *snapshot->StateRecord;
  if (state.State == kMobileDetachOpen || state.State == kMobileDetachDetached)
    return base::Error();
  if (state.State == kMobileDetachReturning) return recoverReturn(ctx, state);
  if (state.State == kMobileDetachCleanupPending) {
    if (base::Error err = resumeCleanup(ctx, state.AttemptID)) return err;
    return supervisor_->PublishRecoveredMobileDetachCleanupComplete(state.AttemptID);
  }
  return ErrMobileRecoveryState;
}

base::Error MobileDetachCoordinator::recoverReturn(const base::Context* ctx,
                                                   const MobileDetachStateRecord& state) {
  // A new boot: the record's boot belongs to the previous run.
  const BootGeneration boot = supervisor_->MobileGateSnapshot().Boot.bytes();
  auto staged = product_->StageMobileReturn(ctx, boot);
  if (!staged || !*staged) return ErrMobileRecoveryReadiness;
  std::shared_ptr<MobileReturnReadinessLease> readiness = std::move(*staged);
  std::optional<mobileReturnCompletionAuthority> authority;
  auto fail = [&](base::Error err) {
    if (authority) authority->finish();
    readiness->Release();
    return err;
  };
  auto lease =
      supervisor_->AuthorizeRecoveredMobileReturnCompletion(state.AttemptID, state.TargetDigest);
  if (!lease) return fail(lease.error());
  auto made =
      newRecoveredMobileReturnCompletionAuthority(std::move(*lease), readiness.get(), ctx, boot);
  if (!made) return fail(made.error());
  authority = std::move(*made);
  if (base::Error err = completeAuthorizedMobileReturn(store_, &*authority, trustedNow()))
    return fail(err);
  if (base::Error err = supervisor_->PublishRecoveredMobileReturnOpen(state.AttemptID))
    return fail(err);
  readiness->Commit();
  authority->finish();
  return base::Error();
}

}  // namespace cspendpointcatalog
