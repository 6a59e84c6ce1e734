// The Mobile return (mobile_return.h).
#include "companion/attachsupervisor/mobile_return.h"

#include <algorithm>
#include <limits>

#include "companion/attachsupervisor/companion_supervisor.h"
#include "companion/attachsupervisor/mobile_detach.h"

namespace attachsupervisor {

namespace {

using Bytes32 = std::array<std::uint8_t, 32>;

bool allZero(const Bytes32& b) { return base::crypto::IsAllZero(b); }

// A lease is spent by its first Enter, whether or not that succeeds: true
// only for that first call.
bool spendOnce(std::mutex& mu, bool& consumed) {
  std::lock_guard lock(mu);
  if (consumed) return false;
  consumed = true;
  return true;
}

// Takes the in-flight signal a completion lease installed, so that only the
// first Finish after a successful Enter fires it.
std::shared_ptr<base::Signal> takeEntered(std::mutex& mu, std::shared_ptr<base::Signal>& entered) {
  std::lock_guard lock(mu);
  return std::move(entered);
}

}  // namespace

// ---- Shared checks -------------------------------------------------------------------

bool CompanionSupervisor::matchesMobileReturnTokenLocked(const MobileReturnGateToken& token) const {
  return mobileReturn_ && !allZero(token.attempt_) && token == mobileReturn_->token &&
         token.boot_ == boot_;
}

bool CompanionSupervisor::committedReturnLocked(const Bytes32& attempt) const {
  return mobileGateState_ == MobileGateState::kReturning && mobilePersistentAttempt_ == attempt;
}

base::Error CompanionSupervisor::validateMobileReturnTargetInventoryLocked(
    const std::vector<MobileDetachFinalizationTarget>& targets,
    const attachsupervisor::BootGeneration& boot) const {
  const mobileDetachInventoryResult inventory = channels_->mobileDetachInventory();
  if (inventory.pending) return ErrReturnPendingChannel;
  for (std::size_t i = 0; i < targets.size(); ++i) {
    const auto& t = targets[i];
    if (t.AttachmentID.IsZero() || !(t.Boot == boot) || t.Slot.IsZero() || t.Generation == 0)
      return ErrReturnTargetBinding;
    for (std::size_t j = 0; j < i; ++j)
      if (targets[j].AttachmentID == t.AttachmentID) return ErrReturnTargetDuplicated;
  }
  // A return covers every live attachment, not only those in Mobile scope.
  for (const auto& a : attachments_->Snapshot()) {
    if (Terminal(a->State())) continue;
    if (!a->connectedSnapshot(boot)) return ErrReturnPendingAttachment;
    if (std::none_of(targets.begin(), targets.end(),
                     [&](const auto& t) { return t.AttachmentID == a->ID; }))
      return ErrReturnTargetIncomplete;
  }
  for (const auto& t : targets) {
    auto a = attachments_->Get(t.AttachmentID);
    if (!a) return ErrReturnTargetAttachmentUnavailable;
    if (!a->connectedSnapshot(boot)) return ErrReturnTargetNotConnected;
    auto inv = inventory.attachments.find(t.AttachmentID);
    if (inv == inventory.attachments.end() || inv->second.direct.size() != 1 ||
        !(inv->second.direct.front() == t))
      return ErrReturnDirectAmbiguous;
  }
  return base::Error();
}

base::Error CompanionSupervisor::validateLocalMobileReturnTargetsLocked(
    const MobileReturnGateToken& token,
    const std::vector<MobileDetachFinalizationTarget>& targets) const {
  if (!matchesMobileReturnTokenLocked(token) || mobileGateState_ != MobileGateState::kDetached ||
      !accepting() || !(token.boot_ == boot_))
    return ErrReturnTargetAuthority;
  return validateMobileReturnTargetInventoryLocked(targets, token.boot_);
}

// Step 3 of the completion's authorization; Enter checks it again.
bool CompanionSupervisor::completionAllowedLocked(
    const MobileReturnGateToken& token, const std::vector<MobileDetachFinalizationTarget>& targets,
    const std::vector<std::shared_ptr<ChannelFinalizationLease>>& finalizers) const {
  if (!matchesMobileReturnTokenLocked(token) || !committedReturnLocked(token.attempt_) ||
      !mobileReturn_->effectAuthorized || mobileReturn_->completionAuthorized ||
      mobileReturnCompletionInFlight_)
    return false;
  // The completion target check: committed return, accepting, current boot.
  if (!accepting() || !(token.boot_ == boot_)) return false;
  if (validateMobileReturnTargetInventoryLocked(targets, token.boot_)) return false;
  return mobileFinalizersActiveLocked(targets, finalizers, true);
}

base::Error CompanionSupervisor::openAfterReturnLocked() {
  mobileReturn_.reset();
  mobileReturnRecoveryAuthorized_ = false;
  if (mobileGateGeneration_ == std::numeric_limits<std::uint64_t>::max()) {
    mobileGateGeneration_ = 0;
    mobileGateState_ = MobileGateState::kDetached;
    return ErrReturnGenerationExhausted;
  }
  ++mobileGateGeneration_;
  mobileGateState_ = MobileGateState::kOpen;
  return base::Error();
}

void CompanionSupervisor::finishMobileReturnCompletion(
    const std::shared_ptr<base::Signal>& signal) {
  {
    std::unique_lock lock(mu_);
    if (mobileReturnCompletionInFlight_ == signal) mobileReturnCompletionInFlight_.reset();
  }
  signal->Notify();
}

// ---- Preparation, confirmation, validation, rollback ---------------------------------

base::Result<LocalMobileReturnHandle> CompanionSupervisor::PrepareLocalMobileReturn() {
  const base::ContinuousTime now = continuous_->Now();
  auto drawn = newRandom32(random_);
  if (!drawn) return base::Fail(drawn.error());
  std::unique_lock lock(mu_);
  if (boot_.IsZero() || !accepting() || mobileGateState_ != MobileGateState::kDetached ||
      mobileReturn_)
    return base::Fail(ErrReturnPreparationUnavailable);
  std::erase_if(mobileReturnPrepared_, [&](const auto& entry) {
    const localMobileDetachPrepared& p = entry.second;
    return !(now < p.expiresAt) || !(p.boot == boot_) || p.gateGeneration != mobileGateGeneration_;
  });
  if (mobileReturnPrepared_.size() >= kMaxMobileDetachPreparations)
    return base::Fail(ErrReturnPreparationQuota);
  mobileReturnPrepared_[*drawn] = {boot_, mobileGateGeneration_,
                                   now + kMobileDetachPreparationLifetime};
  return LocalMobileReturnHandle(*drawn);
}

base::Result<MobileReturnGateToken> CompanionSupervisor::ConfirmLocalMobileReturn(
    const LocalMobileReturnHandle& handle) {
  if (handle.IsZero()) return base::Fail(ErrReturnConfirmationRejected);
  const base::ContinuousTime now = continuous_->Now();
  std::unique_lock lock(mu_);
  auto it = mobileReturnPrepared_.find(handle.bytes());
  if (it == mobileReturnPrepared_.end()) return base::Fail(ErrReturnConfirmationUnavailable);
  const localMobileDetachPrepared prepared = it->second;
  mobileReturnPrepared_.erase(it);
  if (!(now < prepared.expiresAt) || !(prepared.boot == boot_) ||
      prepared.gateGeneration != mobileGateGeneration_ ||
      mobileGateState_ != MobileGateState::kDetached || mobileReturn_ || !accepting())
    return base::Fail(ErrReturnConfirmationUnavailable);
  MobileReturnGateToken token;
  token.attempt_ = handle.bytes();
  token.boot_ = boot_;
  token.generation_ = mobileGateGeneration_;
  mobileReturn_ = localMobileReturnActive{token, false, false};
  mobileReturnPrepared_.clear();
  return token;
}

base::Error CompanionSupervisor::ValidateLocalMobileReturnTargets(
    const MobileReturnGateToken& token,
    const std::vector<MobileDetachFinalizationTarget>& targets) {
  if (targets.size() > kMobilePilotLimit) return ErrReturnTargetSetRejected;
  std::unique_lock lock(mu_);
  return validateLocalMobileReturnTargetsLocked(token, targets);
}

bool CompanionSupervisor::RollbackLocalMobileReturn(const MobileReturnGateToken& token) {
  std::unique_lock lock(mu_);
  if (!matchesMobileReturnTokenLocked(token) || mobileGateState_ != MobileGateState::kDetached)
    return false;
  mobileReturn_.reset();
  return true;
}

// ---- The effect ----------------------------------------------------------------------

base::Result<std::shared_ptr<MobileReturnEffectLease>>
CompanionSupervisor::AuthorizeLocalMobileReturnEffect(
    const MobileReturnGateToken& token, const std::vector<MobileDetachFinalizationTarget>& targets,
    const Bytes32& catalogTargetDigest,
    const std::vector<std::shared_ptr<ChannelFinalizationLease>>& finalizers) {
  auto digest = mobileFinalizationDigest(targets, true, kReturnFinalizationLabel);
  if (!digest || allZero(catalogTargetDigest) || finalizers.size() != targets.size())
    return base::Fail(ErrReturnEffectBinding);
  std::unique_lock lock(mu_);
  if (!matchesMobileReturnTokenLocked(token) || mobileGateState_ != MobileGateState::kDetached ||
      mobileReturn_->effectAuthorized)
    return base::Fail(ErrReturnEffectAuthority);
  if (validateLocalMobileReturnTargetsLocked(token, targets) ||
      !mobileFinalizersActiveLocked(targets, finalizers, true))
    return base::Fail(ErrReturnFinalizationAuthority);
  return std::make_shared<MobileReturnEffectLease>(weak_from_this(), token, targets, *digest,
                                                   catalogTargetDigest, finalizers);
}

base::Error MobileReturnEffectLease::Enter(
    const std::vector<MobileDetachFinalizationTarget>& targets,
    const Bytes32& catalogTargetDigest) {
  auto s = supervisor_.lock();
  if (!s) return ErrReturnEffectLeaseRejected;
  if (!spendOnce(mu_, consumed_)) return ErrReturnEffectLeaseConsumed;
  auto digest = mobileFinalizationDigest(targets, true, kReturnFinalizationLabel);
  if (!digest || *digest != targetDigest_ || allZero(catalogTargetDigest) ||
      catalogTargetDigest != catalogTargetDigest_)
    return ErrReturnEffectTargetChanged;
  std::unique_lock lock(s->mu_);
  if (!s->matchesMobileReturnTokenLocked(token_) ||
      s->mobileGateState_ != MobileGateState::kDetached || s->mobileReturn_->effectAuthorized ||
      s->validateLocalMobileReturnTargetsLocked(token_, targets_) ||
      !s->mobileFinalizersActiveLocked(targets_, finalizers_, true))
    return ErrReturnEffectAuthority;
  s->mobileReturn_->effectAuthorized = true;
  return base::Error();
}

base::Error CompanionSupervisor::PublishLocalMobileReturnCommitted(
    const MobileReturnGateToken& token) {
  std::unique_lock lock(mu_);
  if (!matchesMobileReturnTokenLocked(token) || mobileGateState_ != MobileGateState::kDetached ||
      !mobileReturn_->effectAuthorized)
    return ErrReturnCommitAuthority;
  mobileGateState_ = MobileGateState::kReturning;
  mobilePersistentAttempt_ = token.attempt_;
  return base::Error();
}

// ---- The completion ------------------------------------------------------------------

base::Result<std::shared_ptr<MobileReturnCompletionLease>>
CompanionSupervisor::AuthorizeLocalMobileReturnCompletion(
    const MobileReturnGateToken& token, const std::vector<MobileDetachFinalizationTarget>& targets,
    const Bytes32& persistentDigest,
    const std::vector<std::shared_ptr<ChannelFinalizationLease>>& finalizers) {
  if (allZero(persistentDigest)) return base::Fail(ErrReturnCompletionRejected);
  auto digest = mobileFinalizationDigest(targets, true, kReturnFinalizationLabel);
  if (!digest || finalizers.size() != targets.size()) return base::Fail(ErrReturnCompletionBinding);
  std::unique_lock lock(mu_);
  if (!completionAllowedLocked(token, targets, finalizers))
    return base::Fail(ErrReturnCompletionAuthority);
  return std::make_shared<MobileReturnCompletionLease>(weak_from_this(), token, targets, *digest,
                                                       persistentDigest, finalizers);
}

base::Error MobileReturnCompletionLease::Enter(
    const std::vector<MobileDetachFinalizationTarget>& targets, const Bytes32& persistentDigest) {
  auto s = supervisor_.lock();
  if (!s) return ErrReturnCompletionLeaseRejected;
  if (!spendOnce(mu_, consumed_)) return ErrReturnCompletionLeaseConsumed;
  auto digest = mobileFinalizationDigest(targets, true, kReturnFinalizationLabel);
  if (!digest || *digest != targetDigest_ || allZero(persistentDigest) ||
      persistentDigest != persistentDigest_)
    return ErrReturnCompletionTargetChanged;
  auto signal = std::make_shared<base::Signal>();
  {
    std::unique_lock lock(s->mu_);
    if (!s->completionAllowedLocked(token_, targets_, finalizers_))
      return ErrReturnCompletionAuthority;
    s->mobileReturn_->completionAuthorized = true;
    s->mobileReturnCompletionInFlight_ = signal;
  }
  std::lock_guard lock(mu_);
  entered_ = std::move(signal);
  return base::Error();
}

void MobileReturnCompletionLease::Finish() {
  auto s = supervisor_.lock();
  if (!s) return;
  if (auto entered = takeEntered(mu_, entered_)) s->finishMobileReturnCompletion(entered);
}

base::Result<std::shared_ptr<RecoveredMobileReturnCompletionLease>>
CompanionSupervisor::AuthorizeRecoveredMobileReturnCompletion(const Bytes32& attempt,
                                                              const Bytes32& persistentDigest) {
  if (allZero(attempt) || allZero(persistentDigest)) return base::Fail(ErrRecoveredReturnRejected);
  std::unique_lock lock(mu_);
  if (!committedReturnLocked(attempt) || mobileReturn_ || mobileReturnRecoveryAuthorized_ ||
      mobileReturnCompletionInFlight_ || boot_.IsZero() || !accepting())
    return base::Fail(ErrRecoveredReturnAuthority);
  return std::make_shared<RecoveredMobileReturnCompletionLease>(
      weak_from_this(), attempt, boot_, mobileGateGeneration_, persistentDigest);
}

base::Error RecoveredMobileReturnCompletionLease::Enter(const Bytes32& persistentDigest) {
  auto s = supervisor_.lock();
  if (!s) return ErrRecoveredReturnLeaseRejected;
  if (!spendOnce(mu_, consumed_)) return ErrRecoveredReturnLeaseConsumed;
  if (allZero(persistentDigest) || persistentDigest != persistentDigest_)
    return ErrRecoveredReturnTargetChanged;
  auto signal = std::make_shared<base::Signal>();
  {
    std::unique_lock lock(s->mu_);
    if (!s->committedReturnLocked(attempt_) || s->mobileReturn_ ||
        s->mobileReturnRecoveryAuthorized_ || s->mobileReturnCompletionInFlight_ ||
        !(boot_ == s->boot_) || gateGeneration_ != s->mobileGateGeneration_ || !s->accepting())
      return ErrRecoveredReturnAuthority;
    s->mobileReturnRecoveryAuthorized_ = true;
    s->mobileReturnCompletionInFlight_ = signal;
  }
  std::lock_guard lock(mu_);
  entered_ = std::move(signal);
  return base::Error();
}

void RecoveredMobileReturnCompletionLease::Finish() {
  auto s = supervisor_.lock();
  if (!s) return;
  if (auto entered = takeEntered(mu_, entered_)) s->finishMobileReturnCompletion(entered);
}

// ---- Opening ---------------------------------------------------------------------------

base::Error CompanionSupervisor::PublishLocalMobileReturnOpen(const MobileReturnGateToken& token) {
  std::unique_lock lock(mu_);
  if (!matchesMobileReturnTokenLocked(token) || !committedReturnLocked(token.attempt_) ||
      !mobileReturn_->completionAuthorized || !mobileReturnCompletionInFlight_)
    return ErrReturnOpenAuthority;
  // The in-flight signal stays until the lease is finished; the persistent
  // attempt keeps the return's id.
  return openAfterReturnLocked();
}

base::Error CompanionSupervisor::PublishRecoveredMobileReturnOpen(const Bytes32& attempt) {
  if (allZero(attempt)) return ErrRecoveredOpenRejected;
  std::unique_lock lock(mu_);
  if (!committedReturnLocked(attempt) || mobileReturn_ || !mobileReturnRecoveryAuthorized_ ||
      !mobileReturnCompletionInFlight_)
    return ErrRecoveredOpenAuthority;
  return openAfterReturnLocked();
}

}  // namespace attachsupervisor
