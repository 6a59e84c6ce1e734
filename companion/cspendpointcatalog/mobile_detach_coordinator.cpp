// The Mobile detach and return coordinator (mobile_detach_coordinator.h).
#include "companion/cspendpointcatalog/mobile_detach_coordinator.h"

#include <algorithm>

#include "base/clock.h"
#include "companion/cspendpointcatalog/digest_bytes.h"
#include "companion/cspendpointcatalog/mobile_detach_errors.h"
#include "companion/cspvault/store_errors.h"

namespace cspendpointcatalog {

using attachsupervisor::ChannelFinalizationLease;
using attachsupervisor::MobileDetachFinalizationTarget;
using internal::allZero;

namespace {

bool liveContext(const base::Context* ctx) { return ctx != nullptr && !ctx->Done(); }

// The supervisor's effect lease as the catalog's detach effect takes it: the
// supervisor package sits below this one and cannot implement the catalog's
// interface itself.
class supervisorDetachEffectAuthority final : public MobileDetachEffectAuthority {
 public:
  explicit supervisorDetachEffectAuthority(attachsupervisor::MobileDetachEffectLease& lease)
      : lease_(lease) {}
  MobileDetachAttemptID AttemptID() const override { return lease_.AttemptID(); }
  base::Error Enter(const std::vector<MobileDetachFinalizationTarget>& targets,
                    const Digest& catalogTargetDigest) override {
    return lease_.Enter(targets, catalogTargetDigest);
  }

 private:
  attachsupervisor::MobileDetachEffectLease& lease_;
};

// The finalization leases of one attempt, given back in reverse order of
// acquisition exactly once (on the success path after the publication, on
// every failure otherwise).
class finalizationHolds {
 public:
  finalizationHolds() = default;
  finalizationHolds(const finalizationHolds&) = delete;
  finalizationHolds& operator=(const finalizationHolds&) = delete;
  ~finalizationHolds() { Release(); }
  void Add(std::shared_ptr<ChannelFinalizationLease> lease) { leases_.push_back(std::move(lease)); }
  const std::vector<std::shared_ptr<ChannelFinalizationLease>>& leases() const { return leases_; }
  void Release() {
    for (auto it = leases_.rbegin(); it != leases_.rend(); ++it)
      if (*it) (*it)->Release();
    leases_.clear();
  }

 private:
  std::vector<std::shared_ptr<ChannelFinalizationLease>> leases_;
};

base::Result<Digest> digestOf(const std::vector<MobileDetachTarget>& targets) {
  return MobileDetachTargetDigest(targets);
}

}  // namespace

base::Result<std::unique_ptr<MobileDetachCoordinator>> NewMobileDetachCoordinator(
    std::shared_ptr<attachsupervisor::CompanionSupervisor> supervisor, cspvault::Store store,
    MobileDetachStreamSource* streams, MobileDetachProductAdapter* product,
    MobileDetachCoordinator::Clock now) {
  if (!supervisor || !store.present() || !streams || !product ||
      product->MobileDetachCleanupVersion() != 1)
    return base::Fail(ErrCoordinatorConfiguration);
  return std::make_unique<MobileDetachCoordinator>(std::move(supervisor), std::move(store), streams,
                                                   product, std::move(now));
}

base::WallTime MobileDetachCoordinator::trustedNow() const {
  if (now_) return now_();
  return base::SystemWallClock().Now();
}

base::Result<attachsupervisor::LocalMobileDetachHandle>
MobileDetachCoordinator::PrepareLocalAction() {
  if (!supervisor_) return base::Fail(ErrCoordinatorUnavailable);
  return supervisor_->PrepareLocalMobileDetach();
}

base::Result<attachsupervisor::LocalMobileReturnHandle>
MobileDetachCoordinator::PrepareLocalReturn() {
  if (!supervisor_) return base::Fail(ErrReturnCoordinatorUnavailable);
  return supervisor_->PrepareLocalMobileReturn();
}

// ---- Target resolution ----------------------------------------------------------------

base::Result<MobileDetachCoordinator::resolvedSet> MobileDetachCoordinator::resolve(
    const BootGeneration& boot, bool forReturn) {
  const base::Error streamAuthority =
      forReturn ? ErrReturnStreamAuthority : ErrDetachStreamAuthority;
  const base::Error targetAuthority =
      forReturn ? ErrReturnTargetAuthority : ErrDetachTargetAuthority;
  auto current = streams_->CurrentMobileDetachStreams(boot);
  if (!current || current->size() > kMaxMobileDetachTargets || (!forReturn && current->empty()))
    return base::Fail(streamAuthority);
  std::vector<std::pair<VaultStream*, MobileDetachTarget>> pairs;
  for (VaultStream* s : *current) {
    if (!s) return base::Fail(targetAuthority);
    auto target = s->ResolveMobileDetachTarget(trustedNow());
    if (!target || target->BootGeneration != boot) return base::Fail(targetAuthority);
    pairs.emplace_back(s, *target);
  }
  std::ranges::sort(pairs, [](const auto& a, const auto& b) {
    return a.second.AttachmentID < b.second.AttachmentID;
  });
  for (std::size_t i = 1; i < pairs.size(); ++i)
    if (pairs[i - 1].second.AttachmentID == pairs[i].second.AttachmentID)
      return base::Fail(forReturn ? ErrReturnStreamDuplicated : ErrDetachStreamDuplicated);
  resolvedSet set;
  for (const auto& [stream, target] : pairs) {
    set.streams.push_back(stream);
    set.targets.push_back(target);
    set.finalization.push_back({attachsupervisor::AttachmentID(target.AttachmentID),
                                attachsupervisor::BootGeneration(target.BootGeneration),
                                attachsupervisor::ChannelSlotID(target.ChannelSlotID),
                                target.ChannelGeneration});
    set.attachments.push_back(attachsupervisor::AttachmentID(target.AttachmentID));
  }
  return set;
}

base::Result<std::vector<attachsupervisor::AttachmentID>>
MobileDetachCoordinator::currentCatalogEligible(const BootGeneration& boot) {
  auto listed = CurrentMobileDetachCatalogAttachments(store_, boot);
  if (!listed) return base::Fail(listed.error());
  std::vector<attachsupervisor::AttachmentID> out;
  for (const AttachmentID& a : *listed) out.push_back(attachsupervisor::AttachmentID(a));
  return out;
}

base::Error MobileDetachCoordinator::detachChecks(
    const attachsupervisor::MobileDetachGateToken& token, const resolvedSet& set,
    std::vector<attachsupervisor::AttachmentID>* eligible) {
  if (base::Error err = supervisor_->ValidateLocalMobileDetachJournal(token, set.attachments))
    return err;
  auto current = currentCatalogEligible(token.Boot().bytes());
  if (!current) return current.error();
  if (base::Error err =
          supervisor_->ValidateLocalMobileDetachTargets(token, set.finalization, *current))
    return err;
  *eligible = std::move(*current);
  return base::Error();
}

// ---- Detach ---------------------------------------------------------------------------

base::Error MobileDetachCoordinator::Detach(
    const base::Context* ctx, const attachsupervisor::LocalMobileDetachHandle& handle) {
  if (!supervisor_ || !store_.present() || !streams_ || !product_ || !liveContext(ctx))
    return ErrDetachAction;
  auto token = supervisor_->ConfirmLocalMobileDetach(handle);
  if (!token) return token.error();

  finalizationHolds holds;
  // Everything before the commit undoes the attempt: leases back, gate
  // reopened with the next generation.
  auto undo = [&](base::Error err) {
    holds.Release();
    supervisor_->RollbackLocalMobileDetach(*token);
    return err;
  };
  if (base::Error err = supervisor_->WaitLocalMobileDetachDrain(ctx, *token)) return undo(err);
  auto set = resolve(token->Boot().bytes(), false);
  if (!set) return undo(set.error());
  std::vector<attachsupervisor::AttachmentID> eligible;
  if (base::Error err = detachChecks(*token, *set, &eligible)) return undo(err);
  for (const auto& target : set->finalization) {
    auto lease = supervisor_->AcquireDirectCompanionFinalization(
        target.AttachmentID, target.Boot, target.Slot, target.Generation, trustedNow());
    if (!lease) return undo(lease.error());
    holds.Add(std::move(*lease));
  }
  // Again with the channels held.
  if (base::Error err = detachChecks(*token, *set, &eligible)) return undo(err);
  auto digest = digestOf(set->targets);
  if (!digest) return undo(digest.error());
  auto lease = supervisor_->AuthorizeLocalMobileDetachEffect(*token, set->finalization, *digest,
                                                             holds.leases(), eligible);
  if (!lease) return undo(lease.error());
  supervisorDetachEffectAuthority authority(**lease);
  auto committed = CommitMobileDetachEffect(set->streams, &authority, trustedNow());
  if (!committed) {
    // The vault may hold the detach: reopening the gate would let the run
    // act against the records. It stays CLOSING; the next start recovers.
    if (base::Is(committed.error(), cspvault::ErrPublicationOutcomeUnknown)) {
      holds.Release();
      return committed.error();
    }
    return undo(committed.error());
  }

  // Committed: from here nothing rolls back; Recover finishes at the next
  // start whatever stops here.
  auto committedDigest = digestOf(*committed);
  if (!committedDigest || *committedDigest != *digest) return ErrDetachCommittedChanged;
  if (base::Error err = supervisor_->PublishLocalMobileDetachCommitted(*token)) return err;
  holds.Release();
  if (base::Error err = resumeCleanup(ctx, token->AttemptID())) return err;
  return supervisor_->PublishLocalMobileDetachCleanupComplete(*token);
}

base::Error MobileDetachCoordinator::resumeCleanup(const base::Context* ctx,
                                                   const MobileDetachAttemptID& attempt) {
  for (;;) {
    if (!liveContext(ctx)) return ErrCleanupCancelled;
    auto snapshot = LoadMobileDetachVaultSnapshot(store_);
    if (!snapshot || !snapshot->StateRecord || snapshot->StateRecord->AttemptID != attempt)
      return ErrCleanupAuthority;
    const MobileDetachStateRecord& state = *snapshot->StateRecord;
    if (state.State == kMobileDetachDetached) return base::Error();
    if (state.State != kMobileDetachCleanupPending) return ErrCleanupStateChanged;
    auto step = cleanupPrefixNext(state.CleanupBitmap);
    if (!step) return ErrCleanupPrefix;
    if (allZero(state.TargetDigest)) return ErrCleanupBinding;
    if (base::Error err =
            product_->ApplyMobileDetachCleanup(ctx, {attempt, state.TargetDigest, *step}))
      return err;
    if (base::Error err = AdvanceMobileDetachCleanup(store_, *step, trustedNow(), attempt))
      return err;
  }
}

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
