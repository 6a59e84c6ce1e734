// Construction and the attachment lifecycle: issue with the supervisor
// proposal, redemption, local authorisation and denial, revocation, expiry,
// retirement, and the clean-up steps they share.
#include "companion/cspcurlruntime/manager.h"

#include <algorithm>
#include <chrono>

#include "base/ct.h"
#include "companion/cspcurlruntime/identities.h"
#include "companion/cspcurlruntime/manager_internal.h"

namespace cspcurlruntime {

using internal::expiryOf;
using internal::supervisorID;
using internal::wallOf;

std::string DurableAuthorityChanged::Message() const {
  return std::string(ErrDurableAuthorityChanged.OwnText());
}

base::Result<std::shared_ptr<Manager>> Manager::New(
    std::shared_ptr<cspcurl::Broker> broker,
    std::shared_ptr<attachsupervisor::CompanionSupervisor> supervisor, base::WallClock& wall) {
  if (!broker || !supervisor) return base::Fail(ErrSupervisorRuntime);
  const auto snapshot = supervisor->ApplicationRuntimeSnapshot();
  if (!snapshot.Ok || snapshot.Boot.IsZero()) return base::Fail(ErrSupervisorBoot);
  return std::shared_ptr<Manager>(
      new Manager(std::move(broker), std::move(supervisor), snapshot.Boot, wall));
}

bool Manager::currentBoot() const {
  if (!supervisor_ || boot_.IsZero()) return false;
  const auto snapshot = supervisor_->ApplicationRuntimeSnapshot();
  return snapshot.Ok && snapshot.Boot == boot_;
}

bool Manager::sameBoot(const cspcurl::BootGeneration& b) const {
  return base::crypto::ConstantTimeEqual(b, boot_.view());
}

bool Manager::recordOfBoot(const cspcurl::Record& r) const {
  return r.Binding.BootGeneration.size() == boot_.kSize &&
         base::crypto::ConstantTimeEqual(r.Binding.BootGeneration, boot_.view());
}

std::shared_ptr<attachsupervisor::BindingResolver> Manager::resolver() const {
  return supervisor_->ApplicationBindingResolver();
}

// ---- Issue ---------------------------------------------------------------------------

base::Result<cspcurl::Descriptor> Manager::Issue(const cspcurl::IssueRequest& request,
                                                 const ControllerMetadata& controller,
                                                 Instant now) {
  return issue(request, controller, nullptr, now);
}

base::Result<cspcurl::Descriptor> Manager::IssueWithProposalReview(
    const cspcurl::IssueRequest& request, const ControllerMetadata& controller,
    const ProposalReview& review, Instant now) {
  if (!review) return base::Fail(ErrReviewRequired);
  return issue(request, controller, &review, now);
}

base::Result<cspcurl::Descriptor> Manager::issue(const cspcurl::IssueRequest& request,
                                                 const ControllerMetadata& controller,
                                                 const ProposalReview* review, Instant now) {
  if (controller.Name.empty() || controller.PublicID.Validate() || controller.Realm.Validate() ||
      internal::isZero(now))
    return base::Fail(ErrControllerMetadata);
  const auto snapshot = supervisor_->ApplicationRuntimeSnapshot();
  if (!snapshot.Ok || snapshot.Boot != boot_ || !sameBoot(request.Binding.BootGeneration))
    return base::Fail(ErrDescriptorBoot);
  const attachsupervisor::BootGeneration proposalBoot = snapshot.Boot;

  auto issued = broker_->Issue(request, now);
  if (!issued) return base::Fail(issued.error());
  // The descriptor carries the secret: every failure below wipes it.
  cspcurl::Descriptor descriptor = std::move(*issued);
  auto fail = [&descriptor](base::Error err) -> base::Result<cspcurl::Descriptor> {
    descriptor.WipeSecret();
    return base::Fail(std::move(err));
  };
  auto id = cspcurl::DescriptorAttachmentID(descriptor);
  if (!id) return fail(id.error());
  auto [record, found] = broker_->StatusLocal(*id);
  if (!found) return fail(ErrIssuedRecord);

  const Hash32 identity = descriptorBearerIdentity(record);
  auto grant = requestedGrantHash(record.RequestedCapabilities);
  if (!grant) {
    (void)broker_->Revoke(*id, now);
    return fail(grant.error());
  }
  attachsupervisor::AttachmentProposal proposal;
  proposal.ControllerName = controller.Name;
  proposal.ControllerPublicID = controller.PublicID;
  proposal.ControllerIdentity = identity;
  proposal.Realm = controller.Realm;
  proposal.Profile = std::string(cspcurl::kProfile);
  proposal.RequestedGrantHash = *grant;
  proposal.ReconnectWindow = controller.ReconnectWindow;
  proposal.AuthorizationExpiry = expiryOf(record);

  if (review != nullptr && (*review)(*id, proposal)) {
    // The review's own words stay with the reviewer.
    return fail(base::Join({ErrReviewRejected, broker_->Revoke(*id, now)}));
  }

  const Instant wallNow = Instant(std::chrono::milliseconds(wall_.Now().UnixMillis().value_or(0)));
  const Instant commitAt = std::max(now, wallNow);
  const attachsupervisor::AttachmentID sid = supervisorID(*id);
  const cspcurl::PublishStep publish = [&]() -> base::Error {
    auto proposed = supervisor_->ProposeReserved(sid, proposalBoot, proposal);
    return proposed ? base::Error() : proposed.error();
  };
  if (base::Error err = broker_->CommitIssued(
          *id, record.Version, cspcurl::first32(record.DescriptorDigest), commitAt, publish))
    return fail(base::Join({err, broker_->Revoke(*id, commitAt)}));
  return descriptor;
}

// ---- Redemption, consent, denial -----------------------------------------------------

base::Result<AttachmentID> Manager::Redeem(const cspcurl::Descriptor& descriptor,
                                           const cspcurl::Binding& serving, Instant now) {
  if (!currentBoot() || !sameBoot(serving.BootGeneration)) return base::Fail(ErrRuntimeUnavailable);
  auto id = broker_->Redeem(descriptor, serving, now);
  if (!id) return base::Fail(id.error());
  auto [record, found] = broker_->StatusLocal(*id);
  if (!found || !recordOfBoot(record)) {
    revokeFailedComposition(*id, now);
    return base::Fail(ErrRedeemedRecord);
  }
  const Hash32 transcript = descriptorTranscript(record);
  const attachsupervisor::AttachmentID sid = supervisorID(*id);
  base::Error err = supervisor_->BeginAuthentication(sid);
  if (!err) err = supervisor_->AuthenticationComplete(sid, transcript);
  if (err) {
    revokeFailedComposition(*id, now);
    return base::Fail(err);
  }
  return *id;
}

base::Result<cspcurl::AttachmentBearer> Manager::AuthorizeLocal(
    const AttachmentID& id, const attachsupervisor::ConsentRequest& request, Instant now) {
  if (!currentBoot() || request.Lifetime != "bounded" || internal::isZero(now))
    return base::Fail(ErrBoundedConsent);
  auto [record, found] = broker_->StatusLocal(id);
  if (!found || !recordOfBoot(record) || record.State != cspcurl::kAwaitingLocal ||
      request.AuthorizationExpiry != expiryOf(record) || !(now < internal::expiryInstant(record)))
    return base::Fail(ErrConsentBinding);
  const base::WallTime consentTime[] = {wallOf(now)};
  auto consent = supervisor_->Authorize(supervisorID(id), request, consentTime);
  if (!consent) return base::Fail(consent.error());
  cspcurl::LocalGrant grant;
  grant.Capabilities = consent->Capabilities;
  grant.GrantVersion = consent->GrantVersion;
  grant.ConsentRecordHash = consent->ConsentRecordHash;
  auto bearer = broker_->AuthorizeLocal(id, grant, now);
  if (!bearer) {
    revokeFailedComposition(id, now);
    return base::Fail(bearer.error());
  }
  return bearer;
}

base::Error Manager::DenyLocal(const AttachmentID& id, std::string_view reason, Instant now) {
  if (reason.empty()) return ErrDenial;
  if (base::Error err = broker_->DenyLocal(id, now)) return err;
  return supervisor_->Deny(supervisorID(id), reason);
}

// ---- Revocation, expiry, retirement --------------------------------------------------

base::Error Manager::Revoke(const AttachmentID& id, std::string_view reason, Instant now) {
  if (reason.empty()) return ErrRevocation;
  if (base::Error err = broker_->Revoke(id, now)) return err;
  {
    std::lock_guard lock(mu_);
    clearAttachmentLocked(id);
  }
  return revokeSupervisor(id, reason);
}

cspcurl::ExpiredAttachment Manager::ExpireAttachment(const AttachmentID& id, Instant now) {
  auto result = broker_->ExpireAttachment(id, now);
  if (result.Err || !result.Expired) return result;
  {
    std::lock_guard lock(mu_);
    clearAttachmentLocked(id);
  }
  return {true, revokeSupervisor(id, kReasonExpired)};
}

ExpiredAttachments Manager::ExpireAttachments(Instant now) {
  auto pass = broker_->ExpireAttachments(now);
  {
    std::lock_guard lock(mu_);
    for (const AttachmentID& id : pass.Expired) clearAttachmentLocked(id);
  }
  // Only now the supervisor, whose revocations close the curl applications,
  // which call back into the manager.
  std::vector<base::Error> errors{pass.Err};
  for (const AttachmentID& id : pass.Expired)
    errors.push_back(revokeSupervisor(id, kReasonExpired));
  return {std::move(pass.Expired), base::Join(std::move(errors))};
}

std::pair<std::size_t, base::Error> Manager::Expire(Instant now) {
  auto pass = ExpireAttachments(now);
  return {pass.Expired.size(), pass.Err};
}

base::Error Manager::RetireAfterSupervisor(const AttachmentID& id, Instant now) {
  if (base::crypto::IsAllZero(id) || internal::isZero(now)) return ErrRetirement;
  base::Error err = broker_->Revoke(id, now);
  std::lock_guard lock(mu_);
  clearAttachmentLocked(id);
  return err;
}

void Manager::revokeFailedComposition(const AttachmentID& id, Instant now) {
  (void)broker_->Revoke(id, now);
  (void)supervisor_->Revoke(supervisorID(id), kReasonCompositionFailed);
}

base::Error Manager::revokeSupervisor(const AttachmentID& id, std::string_view reason) {
  const attachsupervisor::AttachmentID sid = supervisorID(id);
  base::Error err = supervisor_->Revoke(sid, reason);
  if (!err) return err;
  // Already ended by the supervisor itself, or dropped with its boot.
  auto a = supervisor_->Attachment(sid);
  if (!a || attachsupervisor::Terminal(a->State())) return base::Error();
  return err;
}

// ---- Local state ---------------------------------------------------------------------

void Manager::clearAttachmentLocked(const AttachmentID& id) {
  auto it = bindings_.find(id);
  if (it != bindings_.end()) {
    if (!it->second.IsZero())
      if (auto r = resolver()) r->CloseApplicationBinding(it->second);
    bindings_.erase(it);
  }
  std::vector<std::uint64_t> owned;
  for (const auto& [key, state] : contexts_)
    if (state.id == id) owned.push_back(key);
  for (std::uint64_t key : owned) invalidateContextLocked(key);
}

void Manager::invalidateContextLocked(std::uint64_t key) {
  auto it = contexts_.find(key);
  if (it == contexts_.end()) return;
  authenticatedState& state = it->second;
  state.bearer.WipeSecret();
  state.bearer = cspcurl::AttachmentBearer{};
  state.capabilities.clear();
  state.record = cspcurl::Record{};
  if (state.quota) state.quota->Release();
  state.quota.reset();
  const AttachmentID id = state.id;
  contexts_.erase(it);
  auto use = contextUse_.find(id);
  if (use != contextUse_.end() && --use->second <= 0) contextUse_.erase(use);
}

}  // namespace cspcurlruntime
