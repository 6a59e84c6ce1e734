// Retirement of attachments made through external producer scopes that have
// closed (see runtime.h).
#include <vector>

#include "companion/attachsupervisor/companion_supervisor.h"
#include "companion/cspcompanionruntime/runtime.h"
#include "companion/cspsessionhosts/join_approvals.h"
#include "companion/cspsessionhosts/local_media_handover.h"

namespace cspcompanionruntime {

void Runtime::retireExternalAttachments(
    std::vector<cspcompanionrecords::externalAttachmentOwner> owners) {
  {
    std::lock_guard lock(externalRetirementMu_);
    for (auto& owner : owners) {
      if (owner.attachment) externalRetirements_.insert(std::move(owner));
    }
  }
  drainClosedExternalAttachments();
}

void Runtime::drainClosedExternalAttachments() {
  if (!supervisor_) return;
  std::vector<cspcompanionrecords::externalAttachmentOwner> entries;
  {
    std::lock_guard lock(externalRetirementMu_);
    entries.assign(externalRetirements_.begin(), externalRetirements_.end());
  }
  for (const auto& entry : entries) {
    // The supervisor only tries its lock: a busy one answers not done.
    auto done = supervisor_->EndClosedProducerAttachment(entry.attachment, entry.boot);
    if (!done || !*done) continue;
    if (entry.attachment->State() == attachsupervisor::AttachmentState::kEnded) {
      forgetClosedExternalAttachment(entry.attachment->ID, entry.boot);
    }
    std::lock_guard lock(externalRetirementMu_);
    externalRetirements_.erase(entry);
  }
}

void Runtime::forgetClosedExternalAttachment(const attachsupervisor::AttachmentID& attachment,
                                             const attachsupervisor::BootGeneration& boot) {
  // One table after the other, never both; handovers are cancelled with no
  // lock held, as cancelling takes the local access table's lock.
  if (joinApprovals_) joinApprovals_->forgetJoinApprovalOfBoot(attachment.bytes(), boot.bytes());
  std::vector<std::shared_ptr<cspsessionhosts::localMediaHandover>> handovers;
  if (localAccess_) handovers = localAccess_->forgetAttachmentRecords(attachment, boot);
  for (const auto& handover : handovers) handover->cancel();
}

}  // namespace cspcompanionruntime
