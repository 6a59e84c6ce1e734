#include "companion/cspsessionhosts/join_approvals.h"

#include <algorithm>

#include "base/ct.h"
#include "companion/attachsupervisor/attachment_context.h"
#include "companion/attachsupervisor/companion_supervisor.h"
#include "companion/cspcompanionrecords/customer_runtime_join.h"
#include "companion/csploginflow/manager.h"

namespace cspsessionhosts {
namespace {

base::WallTime WholeMillisUTC(base::WallTime t) {
  const auto ms = t.UnixMillis();
  return ms ? base::WallTime::FromUnixMillis(*ms) : base::WallTime();
}

}  // namespace

void normalizeApprovalTimes(CooperativeCandidateOverview& candidate) {
  candidate.AuthorizationExpiry = WholeMillisUTC(candidate.AuthorizationExpiry);
  candidate.AuthorizedAt = WholeMillisUTC(candidate.AuthorizedAt);
  // A login's record keeps its windows in whole milliseconds, and the
  // supervisor admits a zero reconnect window as its default one: the same
  // windows compare equal however each side holds them.
  for (base::Duration* w :
       {&candidate.IdleWindow, &candidate.ReconnectWindow, &candidate.ResumptionWindow})
    *w = std::chrono::duration_cast<std::chrono::milliseconds>(*w);
  if (candidate.ReconnectWindow == base::Duration::zero())
    candidate.ReconnectWindow = attachsupervisor::kDefaultReconnectWindow;
}

joinApprovalTable::joinApprovalTable(
    int maximumAttachments, std::shared_ptr<attachsupervisor::CompanionSupervisor> supervisor,
    base::ContinuousClock& clock)
    : maximum_(static_cast<std::size_t>(std::clamp(maximumAttachments, 1, 3))),
      supervisor_(std::move(supervisor)),
      clock_(clock) {}

bool joinApprovalTable::expiredLocked(const pendingJoinApproval& a, base::ContinuousTime tick,
                                      base::WallTime now) const {
  if (!(a.expiresAt > tick)) return true;
  return !a.authorizationExpiry.IsZero() && !(a.authorizationExpiry > now);
}

void joinApprovalTable::sweepLocked(base::ContinuousTime tick, base::WallTime now) {
  std::erase_if(approvals_,
                [&](const auto& entry) { return expiredLocked(entry.second, tick, now); });
}

void joinApprovalTable::rememberJoinApproval(
    base::WallTime now, const std::optional<csplocalaccess::PresentationCard>& card,
    std::span<const std::shared_ptr<cspcompanionrecords::customerRuntimeAdmission>> customers,
    const CooperativeCandidateOverview& candidate, const csplocalaccess::Session& session) {
  const base::ContinuousTime tick = clock_.Now();
  std::lock_guard lock(mu_);
  if (closed_ || base::crypto::IsAllZero(candidate.AttachmentID) ||
      base::crypto::IsAllZero(candidate.ConsentTranscriptHash) || !session.Valid() ||
      customers.size() > 1)
    return;
  std::shared_ptr<cspcompanionrecords::customerRuntimeAdmission> customer;
  if (!customers.empty()) {
    customer = customers.front();
    if (!customer) return;
    auto policy = customer->pendingPolicy();
    if (!policy) return;
    auto constrained = policy->Constrain(session.Policy.Agent, session.Policy.Media);
    if (!constrained) return;
    const auto& [agent, media] = *constrained;
    if (agent != session.Policy.Agent || media != session.Policy.Media) return;
    if (!base::crypto::ConstantTimeEqual(customer->transcript, candidate.ConsentTranscriptHash))
      return;
  }
  sweepLocked(tick, now);
  if (approvals_.size() >= maximum_) return;
  pendingJoinApproval a;
  a.customer = std::move(customer);
  a.candidate = cloneCooperativeCandidateOverview(candidate);
  a.expiresAt = tick + kJoinApprovalLife;
  a.authorizationExpiry = candidate.AuthorizationExpiry;
  a.access = session;
  a.card = csplocalaccess::presentationCardAt(card, now);
  approvals_[candidate.AttachmentID] = std::move(a);
}

void joinApprovalTable::forgetJoinApproval(const Hash32& attachmentID) {
  std::lock_guard lock(mu_);
  approvals_.erase(attachmentID);
}

void joinApprovalTable::forgetJoinApprovalOfBoot(const Hash32& attachmentID,
                                                 const std::array<std::uint8_t, 16>& boot) {
  std::lock_guard lock(mu_);
  auto it = approvals_.find(attachmentID);
  if (it != approvals_.end() && it->second.candidate.BootGeneration == boot) approvals_.erase(it);
}

bool joinApprovalTable::qualifiesLocked(const pendingJoinApproval& approval,
                                        const csploginflow::OfferSummary& summary,
                                        const CooperativeCandidateOverview& candidate) const {
  if (!base::crypto::IsAllZero(summary.RetiredAttachmentID) || summary.Generation != 1 ||
      candidate.AttachmentID != summary.AttachmentID || candidate.Profile != kLoginProfile)
    return false;
  const attachsupervisor::AttachmentID id(summary.AttachmentID);
  auto attachment = supervisor_->Attachment(id);
  if (!attachment || !(attachment->BootGeneration == supervisor_->BootGeneration()) ||
      attachment->State() != attachsupervisor::AttachmentState::kAuthorizedAwaitingChannel)
    return false;
  auto consent = attachment->Consent();
  if (!consent || base::crypto::IsAllZero(consent->ConsentRecordHash)) return false;

  auto recomputed = cooperativeCandidateOverview(&*consent, attachment->BootGeneration,
                                                 attachment->ID, attachment->Proposal);
  recomputed.ControllerFingerprint = recomputed.ControllerIdentity;
  auto approved = cloneCooperativeCandidateOverview(approval.candidate);
  approved.ConsentRecordHash = recomputed.ConsentRecordHash;
  approved.Profile = std::string(kLoginProfile);
  recomputed.Profile = std::string(kLoginProfile);
  auto login = cloneCooperativeCandidateOverview(candidate);
  normalizeApprovalTimes(approved);
  normalizeApprovalTimes(recomputed);
  normalizeApprovalTimes(login);
  if (!approval.access.Valid() || !(approved == recomputed) || !(recomputed == login)) return false;
  if (approval.customer && (!base::crypto::ConstantTimeEqual(approval.customer->transcript,
                                                             candidate.ConsentTranscriptHash) ||
                            approval.customer->requireCurrent()))
    return false;
  return true;
}

JoinApprovalUse joinApprovalTable::consumeJoinApprovalWithCustomer(
    base::WallTime now, const csploginflow::OfferSummary& summary,
    const CooperativeCandidateOverview& candidate) {
  const base::ContinuousTime tick = clock_.Now();
  std::lock_guard lock(mu_);
  if (closed_ || !supervisor_) return {};
  sweepLocked(tick, now);
  auto it = approvals_.find(summary.AttachmentID);
  if (it == approvals_.end()) return {};
  // Spent on lookup, whatever the checks decide.
  pendingJoinApproval approval = std::move(it->second);
  approvals_.erase(it);
  if (!qualifiesLocked(approval, summary, candidate)) return {};
  JoinApprovalUse use;
  use.session = approval.access;
  use.card = csplocalaccess::presentationCardAt(approval.card, now);
  use.customer = approval.customer;
  use.ok = true;
  return use;
}

void joinApprovalTable::close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  approvals_.clear();
}

}  // namespace cspsessionhosts
