// What the hosts and the Mobile product call on a built runtime: cooperative
// admission, attachment proposals, the curl manager, Mobile detach and
// return, and the customer runtime's ports.
#include "companion/cspcompanionruntime/runtime.h"
#include "companion/cspcurl/broker.h"
#include "companion/cspcurl/persistence.h"
#include "companion/cspcurlruntime/manager.h"
#include "companion/cspendpointcatalog/mobile_detach_coordinator.h"
#include "companion/cspsessionhosts/cooperative_admission_authority.h"
#include "companion/cspsessionhosts/local_access_table.h"

namespace cspcompanionruntime {

cspsessionhosts::CooperativeAdmissionOverview Runtime::CooperativeAdmissionOverview() {
  cspsessionhosts::CooperativeAdmissionOverview o;
  if (!supervisor_) return o;
  o.Enabled = settings_.CooperativePilot;
  o.MaximumAttachments = static_cast<int>(settings_.MaximumAttachments);
  o.ActiveAttachments = supervisor_->ActiveAttachmentOverviews();
  const auto active = static_cast<int>(o.ActiveAttachments.size());
  o.SecondControllerWarningRequired = o.Enabled && active >= 1 && active < o.MaximumAttachments;
  if (o.SecondControllerWarningRequired)
    o.WarningCode = std::string(cspsessionhosts::kCooperativeWarningCode);
  return o;
}

base::Result<cspsessionhosts::CooperativeAdmissionPrompt> Runtime::PrepareCooperativeAdmission(
    const cspsupervisor::EffectiveConsent* consent,
    const attachsupervisor::AttachmentProposal& proposal) {
  if (!supervisor_ || !admission_ || !settings_.CooperativePilot)
    return base::Fail(cspsessionhosts::ErrCooperativeNotEnabled);
  cspsessionhosts::CooperativeAdmissionPrompt p;
  p.Overview = CooperativeAdmissionOverview();
  if (!p.Overview.SecondControllerWarningRequired)
    return base::Fail(cspsessionhosts::ErrCooperativeWarningNotCurrent);
  auto confirmation = admission_->prepare(consent, p.Overview.ActiveAttachments,
                                          supervisor_->BootGeneration(), proposal);
  if (!confirmation) return base::Fail(confirmation.error());
  // The boot is read again: a prompt for a boot that ended in between is
  // refused when it is confirmed.
  p.Candidate = cspsessionhosts::cooperativeCandidateOverview(
      consent, supervisor_->BootGeneration(), attachsupervisor::AttachmentID(), proposal);
  p.Confirmation = std::move(*confirmation);
  return p;
}

base::Error Runtime::ConfirmCooperativeAdmission(
    const std::shared_ptr<const cspsessionhosts::CooperativeAdmissionConfirmation>& confirmation) {
  if (!admission_) return cspsessionhosts::ErrCooperativeConfirmationUnavailable;
  return admission_->confirm(confirmation);
}

base::Result<std::shared_ptr<attachsupervisor::AttachmentContext>> Runtime::ProposeAttachment(
    const attachsupervisor::AttachmentProposal& proposal) {
  if (!supervisor_) return base::Fail(cspsessionhosts::ErrRuntimeUnavailable);
  return supervisor_->Propose(proposal);
}

base::Result<std::shared_ptr<attachsupervisor::AttachmentContext>> Runtime::proposeJoinAttachment(
    const attachsupervisor::AttachmentProposal& proposal,
    const cspsupervisor::EffectiveConsent& consent) {
  if (!supervisor_) return base::Fail(cspsessionhosts::ErrRuntimeUnavailable);
  return supervisor_->ProposeWithAdmissionConsent(proposal, consent);
}

base::Error Runtime::revokePreparedReconciliationAttachments(
    std::vector<cspsupervisor::ReconcileID> attachments) {
  return cspcompanionruntime::revokePreparedReconciliationAttachments(supervisor_.get(),
                                                                      attachments);
}

base::Result<std::shared_ptr<cspcurlruntime::Manager>> Runtime::NewCurlManager() {
  if (!supervisor_ || !vault_.present() || !allowCurl_)
    return base::Fail(ErrCurlManagerUnavailable);
  std::lock_guard curl(curlMu_);
  // A manager built before close is still handed out: its hosts registered
  // as owners and were closed with the runtime.
  if (curlManager_) return curlManager_;
  {
    std::lock_guard owned(ownedMu_);
    if (closed_) return base::Fail(ErrCurlManagerUnavailable);
  }
  auto persistence = std::make_shared<cspcurl::VaultPersistence>(vault_);
  auto broker = cspcurl::Broker::New(persistence, supervisor_->BootGeneration().bytes());
  if (!broker) return base::Fail(broker.error());
  auto manager = cspcurlruntime::Manager::New(std::shared_ptr<cspcurl::Broker>(std::move(*broker)),
                                              supervisor_, *clocks_.wall);
  if (!manager) return base::Fail(manager.error());
  curlManager_ = std::move(*manager);
  return curlManager_;
}

base::Result<cspsessionhosts::PackagedProductRelease> Runtime::packagedProductRelease(
    base::WallTime now) {
  std::function<base::Result<cspsessionhosts::PackagedProductRelease>(base::WallTime)> read;
  {
    std::shared_lock lock(clockMu_);
    read = release_;
  }
  if (!read) return base::Fail(ErrPackagedReleaseUnavailable);
  return read(now);
}

base::Result<attachsupervisor::LocalMobileDetachHandle> Runtime::PrepareMobileDetach() {
  if (!mobileControl_) return base::Fail(ErrMobileDetachControlUnavailable);
  return mobileControl_->PrepareLocalAction();
}

base::Error Runtime::DetachMobile(const base::Context& ctx,
                                  const attachsupervisor::LocalMobileDetachHandle& handle) {
  if (!mobileControl_) return ErrMobileDetachControlUnavailable;
  return mobileControl_->Detach(&ctx, handle);
}

base::Result<attachsupervisor::LocalMobileReturnHandle> Runtime::PrepareMobileReturn() {
  if (!mobileControl_) return base::Fail(ErrMobileReturnControlUnavailable);
  return mobileControl_->PrepareLocalReturn();
}

base::Error Runtime::ReturnMobile(const base::Context& ctx,
                                  const attachsupervisor::LocalMobileReturnHandle& handle) {
  if (!mobileControl_) return ErrMobileReturnControlUnavailable;
  return mobileControl_->Return(&ctx, handle);
}

std::optional<cspcompanionrecords::LocalAccessRecord> Runtime::LookupLocalAccess(
    const cspcompanionrecords::LocalAccessKey& key) const {
  return localAccess_->LookupLocalAccess(key);
}

std::optional<attachsupervisor::ConnectedAttachmentSnapshot> Runtime::ConnectedAttachmentSnapshot(
    const attachsupervisor::AttachmentID& id) const {
  if (!supervisor_) return std::nullopt;
  return supervisor_->ConnectedAttachmentSnapshot(id);
}

attachsupervisor::BindingResolver* Runtime::Resolver() const { return resolver_.get(); }

}  // namespace cspcompanionruntime
