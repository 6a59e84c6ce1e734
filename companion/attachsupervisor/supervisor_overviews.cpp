// Attachment overviews and the retirement of attachments whose temporary
// producer connection closed.
#include <algorithm>
#include <mutex>
#include <shared_mutex>

#include "companion/attachsupervisor/attachment_overview.h"
#include "companion/attachsupervisor/companion_supervisor.h"

namespace attachsupervisor {

bool AttachmentContext::overview(const attachsupervisor::BootGeneration& boot,
                                 AttachmentOverview& out) const {
  std::shared_lock lock(mu_);
  if (!(boot == BootGeneration) || Terminal(state_)) return false;
  AttachmentOverview o;
  o.ID = ID;
  o.State = state_;
  o.ControllerName = Proposal.ControllerName;
  o.ControllerPublicID = Proposal.ControllerPublicID;
  o.Profile = Proposal.Profile;
  if (consent_) {
    o.PrivilegeLevel = consent_->PrivilegeLevel;
    o.Capabilities = consent_->Capabilities;
    o.SupervisorRights = consent_->SupervisorRights;
    o.RevocationRights = consent_->RevocationRights;
    o.GlobalResourceRights = consent_->GlobalResourceRights;
  }
  out = std::move(o);
  return true;
}

std::vector<AttachmentOverview> CompanionSupervisor::ActiveAttachmentOverviews() const {
  std::shared_lock lock(mu_);
  if (!accepting()) return {};
  return activeAttachmentOverviewsLocked();
}

std::vector<AttachmentOverview> CompanionSupervisor::activeAttachmentOverviewsLocked() const {
  std::vector<AttachmentOverview> out;
  out.reserve(attachments_->ActiveCount());
  for (const auto& a : attachments_->Snapshot()) {
    AttachmentOverview o;
    if (a->overview(boot_, o)) out.push_back(std::move(o));
  }
  std::ranges::sort(out, [](const AttachmentOverview& x, const AttachmentOverview& y) {
    return x.ID.bytes() < y.ID.bytes();
  });
  return out;
}

base::Result<bool> CompanionSupervisor::EndClosedProducerAttachment(
    const std::shared_ptr<AttachmentContext>& context,
    const attachsupervisor::BootGeneration& boot) {
  if (!context || boot.IsZero() || !(boot == context->BootGeneration))
    return base::Fail(ErrProducerOwner);
  std::unique_lock sup(mu_, std::try_to_lock);
  if (!sup.owns_lock()) return false;

  const std::shared_ptr<AttachmentContext> filed = attachments_->Get(context->ID);
  if (!(boot_ == boot) || filed != context || Terminal(context->State())) return true;
  const AttachmentState state = context->State();
  if (!accepting() ||
      (state != AttachmentState::kDetached && state != AttachmentState::kAuthorizedAwaitingChannel))
    return false;

  // Still in use, in this order; every lock is only tried, and the ones
  // taken are released in reverse as the locks go out of scope.
  const AttachmentID& id = context->ID;
  if (channels_->Snapshot(id).AttachmentLive > 0) return false;
  for (const auto& [n, p] : applicationPending_)
    if (p.owner == id) return false;
  std::unique_lock handles(applicationHandles_->mu(), std::try_to_lock);
  if (!handles.owns_lock() || !applicationHandles_->selectAttachmentLocked(id).empty())
    return false;
  std::unique_lock runtimes(applicationRuntimes_->mu(), std::try_to_lock);
  if (!runtimes.owns_lock() || applicationRuntimes_->holdsAttachmentLocked(id)) return false;
  std::unique_lock contexts(authenticatedCurl_->mu(), std::try_to_lock);
  if (!contexts.owns_lock()) return false;
  std::unique_lock resources(resources_->mu(), std::try_to_lock);
  if (!resources.owns_lock()) return false;
  if (authenticatedCurl_->holdsAttachmentLocked(id) || resources_->ownerInUseLocked(id))
    return false;

  base::Error err = context->terminate(AttachmentState::kEnded, kReasonTemporaryProducerClosed);
  if (!err) {
    resources_->forgetOwnerLocked(id);
    authenticatedCurl_->forgetAttachmentLocked(id);
  }
  resources.unlock();
  contexts.unlock();
  runtimes.unlock();
  handles.unlock();
  if (err) return base::Fail(err);
  // The journal holds its lock while the vault writes: a busy journal leaves
  // the return to waiting to the next tick.
  returnToWaitingLocked(true);
  return true;
}

}  // namespace attachsupervisor
