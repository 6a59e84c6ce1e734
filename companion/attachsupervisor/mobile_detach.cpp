// The Mobile detach transaction (mobile_detach.h).
#include "companion/attachsupervisor/mobile_detach.h"

#include <algorithm>
#include <limits>
#include <mutex>

#include "base/context.h"
#include "base/hash.h"
#include "base/timer.h"
#include "companion/attachsupervisor/companion_supervisor.h"
#include "companion/attachsupervisor/operation_journal.h"

namespace attachsupervisor {

namespace {

using Bytes32 = std::array<std::uint8_t, 32>;

bool allZero(const Bytes32& b) { return base::crypto::IsAllZero(b); }

bool liveAttachment(const AttachmentContext& a) { return !Terminal(a.State()); }

bool contains(const std::vector<AttachmentID>& list, const AttachmentID& id) {
  return std::find(list.begin(), list.end(), id) != list.end();
}

// At most the pilot limit, none all zero, no repeats.
base::Error validCatalogTargetSet(const std::vector<AttachmentID>& set) {
  if (set.size() > kMobilePilotLimit) return ErrCatalogTargetPilot;
  for (std::size_t i = 0; i < set.size(); ++i) {
    if (set[i].IsZero()) return ErrCatalogTargetIdentity;
    for (std::size_t j = 0; j < i; ++j)
      if (set[j] == set[i]) return ErrCatalogTargetDuplicated;
  }
  return base::Error();
}

bool lessBytes(const AttachmentID& a, const AttachmentID& b) { return a.bytes() < b.bytes(); }

}  // namespace

base::Result<Bytes32> mobileFinalizationDigest(
    const std::vector<MobileDetachFinalizationTarget>& targets, bool allowEmpty,
    std::string_view label) {
  if (targets.size() > kMobilePilotLimit || (targets.empty() && !allowEmpty))
    return base::Fail(ErrFinalizationDigestRejected);
  std::vector<MobileDetachFinalizationTarget> sorted = targets;
  std::sort(sorted.begin(), sorted.end(),
            [](const auto& a, const auto& b) { return lessBytes(a.AttachmentID, b.AttachmentID); });
  base::crypto::Sha256Hasher h;
  h.Update(base::ByteView(reinterpret_cast<const std::uint8_t*>(label.data()), label.size()));
  const std::uint8_t zero = 0;
  h.Update(base::ByteView(&zero, 1));
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    const auto& t = sorted[i];
    if (t.AttachmentID.IsZero() || t.Boot.IsZero() || t.Slot.IsZero() || t.Generation == 0 ||
        (i > 0 && sorted[i - 1].AttachmentID == t.AttachmentID))
      return base::Fail(ErrFinalizationTargetRejected);
    h.Update(t.AttachmentID.view());
    h.Update(t.Boot.view());
    h.Update(t.Slot.view());
    std::array<std::uint8_t, 8> g{};
    for (int b = 0; b < 8; ++b) g[b] = static_cast<std::uint8_t>(t.Generation >> (56 - 8 * b));
    h.Update(base::ByteView(g));
  }
  const auto digest = h.Final();
  Bytes32 out{};
  std::copy(digest.begin(), digest.end(), out.begin());
  return out;
}

// ---- Shared checks -------------------------------------------------------------------

bool CompanionSupervisor::matchesMobileDetachTokenLocked(const MobileDetachGateToken& token) const {
  if (!mobileDetach_) return false;
  const MobileDetachGateToken& active = mobileDetach_->token;
  return !allZero(token.attempt_) && token.attempt_ == active.attempt_ &&
         token.boot_ == active.boot_ && token.boot_ == boot_ &&
         token.generation_ == active.generation_;
}

bool CompanionSupervisor::mobileDetachDeadlineAliveLocked(base::ContinuousTime now,
                                                          const MobileDetachGateToken& token) {
  if (!matchesMobileDetachTokenLocked(token)) return false;
  if (now < mobileDetach_->token.deadline_) return true;
  if (mobileGateState_ == MobileGateState::kClosing) reopenAfterMobileDetachLocked();
  return false;
}

void CompanionSupervisor::reopenAfterMobileDetachLocked() {
  mobileDetach_.reset();
  if (mobileGateGeneration_ == std::numeric_limits<std::uint64_t>::max()) {
    mobileGateGeneration_ = 0;
    mobileGateState_ = MobileGateState::kDetached;
    return;
  }
  ++mobileGateGeneration_;
  mobileGateState_ = MobileGateState::kOpen;
}

bool CompanionSupervisor::mobileDetachBlockersLiveLocked() const {
  for (std::uint64_t id : mobileDetach_->blockers)
    if (mobileAdmissions_.Contains(id)) return true;
  return false;
}

// ---- Preparation and confirmation ----------------------------------------------------

base::Result<LocalMobileDetachHandle> CompanionSupervisor::PrepareLocalMobileDetach() {
  const base::ContinuousTime now = continuous_->Now();
  auto drawn = newRandom32(random_);
  if (!drawn) return base::Fail(drawn.error());
  std::unique_lock lock(mu_);
  if (boot_.IsZero() || !accepting() || mobileGateState_ != MobileGateState::kOpen ||
      mobileDetach_ || mobileDurableBlockers_.empty())
    return base::Fail(ErrDetachPreparationUnavailable);
  std::erase_if(mobileDetachPrepared_, [&](const auto& entry) {
    const localMobileDetachPrepared& p = entry.second;
    return !(now < p.expiresAt) || !(p.boot == boot_) || p.gateGeneration != mobileGateGeneration_;
  });
  if (mobileDetachPrepared_.size() >= kMaxMobileDetachPreparations)
    return base::Fail(ErrDetachPreparationQuota);
  mobileDetachPrepared_[*drawn] = {boot_, mobileGateGeneration_,
                                   now + kMobileDetachPreparationLifetime};
  return LocalMobileDetachHandle(*drawn);
}

base::Result<MobileDetachGateToken> CompanionSupervisor::ConfirmLocalMobileDetach(
    const LocalMobileDetachHandle& handle) {
  if (handle.IsZero()) return base::Fail(ErrDetachConfirmationRejected);
  const base::ContinuousTime now = continuous_->Now();
  std::unique_lock lock(mu_);
  auto it = mobileDetachPrepared_.find(handle.bytes());
  if (it == mobileDetachPrepared_.end()) return base::Fail(ErrDetachConfirmationUnavailable);
  const localMobileDetachPrepared prepared = it->second;
  mobileDetachPrepared_.erase(it);
  if (!(now < prepared.expiresAt) || !(prepared.boot == boot_) ||
      prepared.gateGeneration != mobileGateGeneration_ ||
      mobileGateState_ != MobileGateState::kOpen || mobileDetach_ || !accepting())
    return base::Fail(ErrDetachConfirmationUnavailable);
  MobileDetachGateToken token;
  token.attempt_ = handle.bytes();
  token.boot_ = boot_;
  token.generation_ = mobileGateGeneration_;
  token.deadline_ = now + kMobileDetachDrainWindow;
  localMobileDetachActive active{token, {}, false};
  for (const auto& [id, lease] : mobileAdmissions_)
    if (lease->Binding().Dependency == EndpointDependency::kMobileOnly) active.blockers.insert(id);
  mobileGateState_ = MobileGateState::kClosing;
  mobileDetach_ = std::move(active);
  mobileDetachPrepared_.clear();
  return token;
}

// ---- The drain -----------------------------------------------------------------------

base::Error CompanionSupervisor::WaitLocalMobileDetachDrain(const base::Context* ctx,
                                                            const MobileDetachGateToken& token) {
  if (ctx == nullptr || allZero(token.attempt_) || token.deadline_ == base::ContinuousTime())
    return ErrDetachDrainRejected;
  for (;;) {
    std::shared_ptr<const base::Signal> signal;
    base::ContinuousTime deadline;
    {
      std::unique_lock lock(mu_);
      if (!matchesMobileDetachTokenLocked(token) || mobileGateState_ != MobileGateState::kClosing)
        return ErrDetachDrainAuthority;
      if (!mobileDetachDeadlineAliveLocked(continuous_->Now(), token))
        return ErrDetachDrainTimedOut;
      if (!mobileDetachBlockersLiveLocked()) return base::Error();
      signal = mobileAdmissions_.Signal();
      deadline = mobileDetach_->token.deadline_;
    }
    if (!(continuous_->Now() < deadline)) return ErrDetachDrainTimedOut;

    // One child context ends at the first of the deadline and the caller's
    // end; the admission signal ends the wait without ending it.
    auto [waitCtx, cancel] = base::WithCancel(*ctx);
    base::Timer timer = continuous_->Timers().At(deadline, [cancel] { cancel(); });
    const base::Error waited = signal->Wait(waitCtx);
    timer.Stop();
    cancel();
    if (!waited) continue;
    if (ctx->Done()) return ErrDetachDrainCancelled;
    return ErrDetachDrainTimedOut;
  }
}

// ---- Journal and durable blockers ----------------------------------------------------

base::Error CompanionSupervisor::ValidateLocalMobileDetachJournal(
    const MobileDetachGateToken& token, const std::vector<AttachmentID>& attachments) {
  if (attachments.empty() || attachments.size() > kMobilePilotLimit)
    return ErrDetachJournalRejected;
  std::vector<MobileDetachDurableBlocker*> blockers;
  base::WallTime now;
  {
    std::unique_lock lock(mu_);
    if (!matchesMobileDetachTokenLocked(token) || mobileGateState_ != MobileGateState::kClosing ||
        !journal_)
      return ErrDetachJournalAuthority;
    if (!mobileDetachDeadlineAliveLocked(continuous_->Now(), token)) return ErrDetachDrainTimedOut;
    blockers = mobileDurableBlockers_;
    now = wall_->Now();
  }
  auto open = journal_->MobileDetachBlockers(attachments);
  if (!open || !open->empty()) return ErrDetachJournalNotDrained;
  for (MobileDetachDurableBlocker* b : blockers) {
    auto blocked = b->MobileDetachBlocked(token.boot_, attachments, now);
    if (!blocked || *blocked) return ErrDetachSpecializedNotDrained;
  }
  std::unique_lock lock(mu_);
  if (!matchesMobileDetachTokenLocked(token) || mobileGateState_ != MobileGateState::kClosing ||
      !mobileDetachDeadlineAliveLocked(continuous_->Now(), token))
    return ErrDetachJournalAuthority;
  return base::Error();
}

// ---- Targets -------------------------------------------------------------------------

base::Error CompanionSupervisor::validateLocalMobileDetachTargetsLocked(
    const MobileDetachGateToken& token, const std::vector<MobileDetachFinalizationTarget>& targets,
    const std::vector<AttachmentID>& catalogEligible) {
  if (!matchesMobileDetachTokenLocked(token) || mobileGateState_ != MobileGateState::kClosing ||
      !mobileDetachDeadlineAliveLocked(continuous_->Now(), token) ||
      state_ != SupervisorState::kServing || !(token.boot_ == boot_))
    return ErrDetachTargetAuthority;
  for (std::size_t i = 0; i < targets.size(); ++i) {
    const auto& t = targets[i];
    if (t.AttachmentID.IsZero() || !(t.Boot == token.boot_) || t.Slot.IsZero() || t.Generation == 0)
      return ErrDetachTargetBinding;
    for (std::size_t j = 0; j < i; ++j)
      if (targets[j].AttachmentID == t.AttachmentID) return ErrDetachTargetDuplicated;
  }
  if (base::Error err = validCatalogTargetSet(catalogEligible)) return err;
  const mobileDetachInventoryResult inventory = channels_->mobileDetachInventory();
  if (inventory.pending) return ErrDetachPendingChannel;

  auto hasTarget = [&](const AttachmentID& id) {
    return std::any_of(targets.begin(), targets.end(),
                       [&](const auto& t) { return t.AttachmentID == id; });
  };
  std::vector<AttachmentID> leftOver = catalogEligible;
  for (const auto& a : attachments_->Snapshot()) {
    if (!liveAttachment(*a)) continue;
    if (!a->connectedSnapshot(token.boot_)) return ErrDetachPendingAttachment;
    auto inv = inventory.attachments.find(a->ID);
    const bool inScope = (inv != inventory.attachments.end() && inv->second.viaMobile) ||
                         contains(catalogEligible, a->ID);
    const bool targeted = hasTarget(a->ID);
    if (inScope && !targeted) return ErrDetachTargetIncomplete;
    if (targeted && !inScope) return ErrDetachTargetNoAuthority;
    std::erase(leftOver, a->ID);
  }
  if (!leftOver.empty()) return ErrDetachCatalogTargetUnavailable;
  for (const auto& t : targets) {
    auto a = attachments_->Get(t.AttachmentID);
    if (!a) return ErrDetachTargetAttachmentUnavailable;
    if (!a->connectedSnapshot(token.boot_)) return ErrDetachTargetNotConnected;
    auto inv = inventory.attachments.find(t.AttachmentID);
    if (inv == inventory.attachments.end() || inv->second.direct.size() != 1 ||
        !(inv->second.direct.front() == t))
      return ErrDetachDirectAmbiguous;
  }
  return base::Error();
}

base::Error CompanionSupervisor::ValidateLocalMobileDetachTargets(
    const MobileDetachGateToken& token, const std::vector<MobileDetachFinalizationTarget>& targets,
    const std::vector<AttachmentID>& catalogEligible) {
  if (targets.empty() || targets.size() > kMobilePilotLimit) return ErrDetachTargetSetRejected;
  std::unique_lock lock(mu_);
  return validateLocalMobileDetachTargetsLocked(token, targets, catalogEligible);
}

base::Result<std::vector<AttachmentID>> CompanionSupervisor::CurrentMobileDetachTargetAttachments(
    const attachsupervisor::BootGeneration& boot, const std::vector<AttachmentID>& catalog) {
  if (boot.IsZero()) return base::Fail(ErrCurrentDetachRejected);
  std::unique_lock lock(mu_);
  if (state_ != SupervisorState::kServing || !(boot == boot_))
    return base::Fail(ErrCurrentDetachUnavailable);
  const mobileDetachInventoryResult inventory = channels_->mobileDetachInventory();
  if (inventory.pending) return base::Fail(ErrCurrentDetachChanging);
  if (base::Error err = validCatalogTargetSet(catalog)) return base::Fail(err);
  std::vector<AttachmentID> included;
  std::vector<AttachmentID> unmet = catalog;
  for (const auto& a : attachments_->Snapshot()) {
    if (!liveAttachment(*a)) continue;
    if (!a->connectedSnapshot(boot)) return base::Fail(ErrCurrentDetachNotConnected);
    auto inv = inventory.attachments.find(a->ID);
    if ((inv != inventory.attachments.end() && inv->second.viaMobile) || contains(catalog, a->ID))
      included.push_back(a->ID);
    std::erase(unmet, a->ID);
  }
  if (!unmet.empty()) return base::Fail(ErrCurrentDetachCatalogNotConnected);
  if (included.size() > kMobilePilotLimit) return base::Fail(ErrCurrentDetachPilot);
  std::sort(included.begin(), included.end(), lessBytes);
  return included;
}

bool CompanionSupervisor::mobileFinalizersActiveLocked(
    const std::vector<MobileDetachFinalizationTarget>& targets,
    const std::vector<std::shared_ptr<ChannelFinalizationLease>>& finalizers,
    bool allowEmpty) const {
  if (targets.size() != finalizers.size() || (targets.empty() && !allowEmpty) ||
      !applicationHandles_)
    return false;
  for (std::size_t i = 0; i < targets.size(); ++i)
    if (!finalizers[i] || !finalizers[i]->activeFor(applicationHandles_.get(), targets[i]))
      return false;
  return true;
}

// ---- Rollback ------------------------------------------------------------------------

bool CompanionSupervisor::RollbackLocalMobileDetach(const MobileDetachGateToken& token) {
  std::unique_lock lock(mu_);
  if (!matchesMobileDetachTokenLocked(token) || mobileGateState_ != MobileGateState::kClosing)
    return false;
  reopenAfterMobileDetachLocked();
  return mobileGateState_ == MobileGateState::kOpen;
}

// ---- The effect ----------------------------------------------------------------------

base::Result<std::shared_ptr<MobileDetachEffectLease>>
CompanionSupervisor::AuthorizeLocalMobileDetachEffect(
    const MobileDetachGateToken& token, const std::vector<MobileDetachFinalizationTarget>& targets,
    const Bytes32& catalogTargetDigest,
    const std::vector<std::shared_ptr<ChannelFinalizationLease>>& finalizers,
    const std::vector<AttachmentID>& catalogEligible) {
  auto digest = mobileFinalizationDigest(targets, false, kDetachFinalizationLabel);
  if (!digest || allZero(catalogTargetDigest) || finalizers.size() != targets.size())
    return base::Fail(ErrDetachEffectBinding);
  std::unique_lock lock(mu_);
  if (!matchesMobileDetachTokenLocked(token) || mobileGateState_ != MobileGateState::kClosing ||
      mobileDetach_->effectAuthorized)
    return base::Fail(ErrDetachEffectAuthority);
  if (validateLocalMobileDetachTargetsLocked(token, targets, catalogEligible) ||
      !mobileFinalizersActiveLocked(targets, finalizers, false))
    return base::Fail(ErrDetachFinalizationAuthority);
  return std::make_shared<MobileDetachEffectLease>(
      weak_from_this(), token, targets, *digest, catalogTargetDigest, finalizers, catalogEligible);
}

MobileDetachEffectLease::MobileDetachEffectLease(
    std::weak_ptr<CompanionSupervisor> supervisor, MobileDetachGateToken token,
    std::vector<MobileDetachFinalizationTarget> targets, Bytes32 targetDigest,
    Bytes32 catalogTargetDigest, std::vector<std::shared_ptr<ChannelFinalizationLease>> finalizers,
    std::vector<AttachmentID> catalogEligible)
    : supervisor_(std::move(supervisor)),
      token_(token),
      targets_(std::move(targets)),
      targetDigest_(targetDigest),
      catalogTargetDigest_(catalogTargetDigest),
      finalizers_(std::move(finalizers)),
      catalogEligible_(std::move(catalogEligible)) {}

base::Error MobileDetachEffectLease::Enter(
    const std::vector<MobileDetachFinalizationTarget>& targets,
    const Bytes32& catalogTargetDigest) {
  auto supervisor = supervisor_.lock();
  if (!supervisor) return ErrDetachLeaseRejected;
  {
    // Released before the supervisor lock is taken.
    std::lock_guard lock(mu_);
    if (consumed_) return ErrDetachLeaseConsumed;
    consumed_ = true;
  }
  auto digest = mobileFinalizationDigest(targets, false, kDetachFinalizationLabel);
  if (!digest || *digest != targetDigest_ || allZero(catalogTargetDigest) ||
      catalogTargetDigest != catalogTargetDigest_)
    return ErrDetachLeaseTargetChanged;
  return supervisor->enterLocalMobileDetachEffect(*this);
}

base::Error CompanionSupervisor::enterLocalMobileDetachEffect(
    const MobileDetachEffectLease& lease) {
  const MobileDetachGateToken& token = lease.token_;
  auto checkLocked = [&]() -> base::Error {
    if (!matchesMobileDetachTokenLocked(token) || mobileGateState_ != MobileGateState::kClosing ||
        !mobileDetachDeadlineAliveLocked(continuous_->Now(), token) ||
        mobileDetach_->effectAuthorized ||
        validateLocalMobileDetachTargetsLocked(token, lease.targets_, lease.catalogEligible_) ||
        !mobileFinalizersActiveLocked(lease.targets_, lease.finalizers_, false))
      return ErrDetachEffectAuthority;
    if (mobileDetachBlockersLiveLocked()) return ErrDetachEffectLiveBlockers;
    return base::Error();
  };
  std::vector<MobileDetachDurableBlocker*> blockers;
  std::vector<AttachmentID> attachments;
  base::WallTime now;
  {
    std::unique_lock lock(mu_);
    if (base::Error err = checkLocked()) return err;
    blockers = mobileDurableBlockers_;
    for (const auto& t : lease.targets_) attachments.push_back(t.AttachmentID);
    now = wall_->Now();
  }
  auto open = journal_->MobileDetachBlockers(attachments);
  if (!open || !open->empty()) return ErrDetachEffectJournal;
  for (MobileDetachDurableBlocker* b : blockers) {
    auto blocked = b->MobileDetachBlocked(token.boot_, attachments, now);
    if (!blocked || *blocked) return ErrDetachEffectDurable;
  }
  std::unique_lock lock(mu_);
  if (base::Error err = checkLocked()) return err;
  mobileDetach_->effectAuthorized = true;
  return base::Error();
}

// ---- Publication ---------------------------------------------------------------------

base::Error CompanionSupervisor::PublishLocalMobileDetachCommitted(
    const MobileDetachGateToken& token) {
  std::unique_lock lock(mu_);
  if (!matchesMobileDetachTokenLocked(token) || mobileGateState_ != MobileGateState::kClosing ||
      !mobileDetach_->effectAuthorized)
    return ErrDetachCommitAuthority;
  mobileGateState_ = MobileGateState::kCommittedCleanupPending;
  mobilePersistentAttempt_ = token.attempt_;
  return base::Error();
}

base::Error CompanionSupervisor::PublishLocalMobileDetachCleanupComplete(
    const MobileDetachGateToken& token) {
  std::unique_lock lock(mu_);
  if (!matchesMobileDetachTokenLocked(token) ||
      mobileGateState_ != MobileGateState::kCommittedCleanupPending)
    return ErrDetachCleanupAuthority;
  mobileGateState_ = MobileGateState::kDetached;
  mobileDetach_.reset();
  return base::Error();
}

base::Error CompanionSupervisor::PublishRecoveredMobileDetachCleanupComplete(
    const Bytes32& attempt) {
  if (allZero(attempt)) return ErrRecoveredCleanupRejected;
  std::unique_lock lock(mu_);
  if (mobileGateState_ != MobileGateState::kCommittedCleanupPending ||
      mobilePersistentAttempt_ != attempt)
    return ErrRecoveredCleanupAuthority;
  if (mobileDetach_ &&
      (mobileDetach_->token.attempt_ != attempt || !mobileDetach_->effectAuthorized))
    return ErrRecoveredCleanupAttempt;
  mobileGateState_ = MobileGateState::kDetached;
  mobileDetach_.reset();
  return base::Error();
}

}  // namespace attachsupervisor
