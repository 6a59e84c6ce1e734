// The Mobile detach and return coordinator (mobile_detach_coordinator.h): its
// detach and the clean-up that follows (the return and the recovery are
// mobile_detach_coordinator_return.cpp's).
#include "companion/cspendpointcatalog/mobile_detach_coordinator.h"

#include <algorithm>

#include "base/clock.h"
#include "companion/cspendpointcatalog/digest_bytes.h"
#include "companion/cspendpointcatalog/mobile_detach_coordinator_internal.h"
#include "companion/cspendpointcatalog/mobile_detach_errors.h"
#include "companion/cspvault/store_errors.h"

namespace cspendpointcatalog {

using attachsupervisor::ChannelFinalizationLease;
using attachsupervisor::MobileDetachFinalizationTarget;
using internal::allZero;
using internal::digestOf;
using internal::finalizationHolds;
using internal::liveContext;

namespace {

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

}  // namespace cspendpointcatalog
