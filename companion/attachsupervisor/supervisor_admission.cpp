// The guards every per-attachment operation runs in, admission of a
// controller (three proposals), its authentication steps and the readers.
#include <mutex>
#include <shared_mutex>

#include "companion/attachsupervisor/companion_supervisor.h"

namespace attachsupervisor {

namespace {

bool mobileTransition(MobileGateState s) {
  return s == MobileGateState::kClosing || s == MobileGateState::kCommittedCleanupPending ||
         s == MobileGateState::kReturning;
}

}  // namespace

base::Result<std::shared_ptr<AttachmentContext>> CompanionSupervisor::currentAttachmentLocked(
    const AttachmentID& id) const {
  if (!accepting()) return base::Fail(ErrStateRejectsTransition);
  auto a = attachments_ ? attachments_->Get(id) : nullptr;
  if (!a || a->BootGeneration != boot_ || boot_.IsZero())
    return base::Fail(ErrAttachmentBootRejected);
  return a;
}

base::Error CompanionSupervisor::withAttachmentForCurrentBoot(
    const AttachmentID& id, const AttachmentTransition& transition) {
  if (!transition) return ErrTransitionMissing;
  std::shared_lock lock(mu_);
  auto a = currentAttachmentLocked(id);
  if (!a) return a.error();
  if (!resources_) return ErrAttachmentBootRejected;
  return transition(**a, *resources_);
}

base::Result<CompanionSupervisor::AttachmentSnapshot>
CompanionSupervisor::attachmentSnapshotForCurrentBoot(const AttachmentID& id) const {
  std::shared_lock lock(mu_);
  auto a = currentAttachmentLocked(id);
  if (!a) return base::Fail(a.error());
  return AttachmentSnapshot{std::move(*a), boot_};
}

base::Error CompanionSupervisor::withExpectedAttachment(
    const std::shared_ptr<AttachmentContext>& context, const attachsupervisor::BootGeneration& boot,
    const AttachmentTransition& transition) {
  if (!context || boot.IsZero() || !transition) return ErrExpectedTransition;
  std::shared_lock lock(mu_);
  if (boot != boot_ || !accepting()) return ErrBootChangedDuringDurable;
  if (attachments_->Get(context->ID) != context || context->BootGeneration != boot || !resources_)
    return ErrAttachmentChangedDuringDurable;
  return transition(*context, *resources_);
}

base::Result<std::shared_ptr<AttachmentContext>> CompanionSupervisor::proposeLocked(
    const AttachmentID& id, const AttachmentProposal& proposal, const EffectiveConsent* consent) {
  if (!accepting()) return base::Fail(ErrNotAccepting);
  if (mobileTransition(mobileGateState_)) return base::Fail(ErrAdmissionMobileTransition);
  const std::size_t active = attachments_->ActiveCount();
  if (active >= static_cast<std::size_t>(maximumAttachments_))
    return base::Fail(ErrAttachmentLimitReached);
  if (active > 0) {
    // The authority's own reason is not passed on: the caller learns only
    // that the local person has not confirmed this admission.
    if (cooperativeAdmission_ == nullptr ||
        cooperativeAdmission_->AuthorizeAdditionalAttachment(boot_, proposal, consent,
                                                             activeAttachmentOverviewsLocked()))
      return base::Fail(ErrCooperativeConfirmation);
  }
  auto a = newAttachment(id, boot_, proposal);
  if (!a) return base::Fail(a.error());
  if (base::Error err = attachments_->Add(*a)) return base::Fail(err);
  state_ = SupervisorState::kServing;
  return a;
}

base::Result<std::shared_ptr<AttachmentContext>> CompanionSupervisor::Propose(
    const AttachmentProposal& proposal) {
  std::unique_lock lock(mu_);
  auto id = newRandom32(random_);
  if (!id) return base::Fail(id.error());
  return proposeLocked(AttachmentID(*id), proposal, nullptr);
}

base::Result<std::shared_ptr<AttachmentContext>> CompanionSupervisor::ProposeWithAdmissionConsent(
    const AttachmentProposal& proposal, const EffectiveConsent& consent) {
  // A value copy: every list is copied element by element, so the authority
  // never shares the caller's record.
  const EffectiveConsent shown = consent;
  std::unique_lock lock(mu_);
  auto id = newRandom32(random_);
  if (!id) return base::Fail(id.error());
  return proposeLocked(AttachmentID(*id), proposal, &shown);
}

base::Result<std::shared_ptr<AttachmentContext>> CompanionSupervisor::ProposeReserved(
    const AttachmentID& id, const attachsupervisor::BootGeneration& boot,
    const AttachmentProposal& proposal) {
  if (id.IsZero() || boot.IsZero()) return base::Fail(ErrReservedProposal);
  std::unique_lock lock(mu_);
  if (boot != boot_) return base::Fail(ErrReservedBootChanged);
  return proposeLocked(id, proposal, nullptr);
}

base::Error CompanionSupervisor::BeginAuthentication(const AttachmentID& id) {
  return withAttachmentForCurrentBoot(
      id, [](AttachmentContext& a, attachsupervisor::ResourceCoordinator&) {
        return a.beginAuthentication();
      });
}

base::Error CompanionSupervisor::AuthenticationComplete(const AttachmentID& id,
                                                        const Hash32& transcript) {
  return withAttachmentForCurrentBoot(
      id, [&transcript](AttachmentContext& a, attachsupervisor::ResourceCoordinator&) {
        return a.authenticationComplete(transcript);
      });
}

std::shared_ptr<AttachmentContext> CompanionSupervisor::Attachment(const AttachmentID& id) const {
  std::shared_lock lock(mu_);
  return attachments_ ? attachments_->Get(id) : nullptr;
}

std::optional<attachsupervisor::ConnectedAttachmentSnapshot>
CompanionSupervisor::ConnectedAttachmentSnapshot(const AttachmentID& id) const {
  std::shared_lock lock(mu_);
  if (state_ != SupervisorState::kServing || boot_.IsZero() || !attachments_) return std::nullopt;
  auto a = attachments_->Get(id);
  if (!a) return std::nullopt;
  return a->connectedSnapshot(boot_);
}

attachsupervisor::ChannelLifecycleSnapshot CompanionSupervisor::ChannelLifecycleSnapshot(
    const AttachmentID& id) const {
  std::shared_lock lock(mu_);
  if (!channels_) return {};
  return channels_->Snapshot(id);
}

base::Result<attachsupervisor::ChannelKey> CompanionSupervisor::InstallApplicationHandle(
    const AttachmentID& id, const ChannelID& channel, base::Reader* random) {
  std::shared_ptr<ApplicationHandleRegistry> handles;
  {
    std::shared_lock lock(mu_);
    handles = applicationHandles_;
  }
  if (!handles) return base::Fail(ErrHandleRegistryUnavailable);
  return handles->Install(id, channel, random);
}

}  // namespace attachsupervisor
