#include "companion/attachsupervisor/attachment_context.h"

#include <limits>
#include <mutex>

#include "base/ct.h"

namespace attachsupervisor {
namespace {

using base::crypto::ConstantTimeEqual;
using base::crypto::IsAllZero;

bool ValidLifetime(std::string_view lifetime) {
  return Parse<AuthorizationLifetime>(lifetime).has_value();
}

// The fields every held consent needs, whoever installs it.
bool Complete(const EffectiveConsent& c) {
  if (IsAllZero(c.ConsentRecordHash) || IsAllZero(c.GrantHash) || c.GrantVersion == 0 ||
      c.AuthorizedAt.IsZero() || !ValidLifetime(c.Lifetime))
    return false;
  return c.Lifetime != String(AuthorizationLifetime::kBounded) || !c.AuthorizationExpiry.IsZero();
}

// `now` has reached `deadline`; the zero time is earlier than every other.
bool NotBefore(base::WallTime now, base::WallTime deadline) {
  if (deadline.IsZero()) return true;
  if (now.IsZero()) return false;
  return !(now < deadline);
}

// `now` plus `window` rounded up to the millisecond, so a window never ends
// early; the zero time stays zero (a detach at no known time keeps no
// window) and an end past the range saturates.
base::WallTime WindowEnd(base::WallTime now, base::Duration window) {
  if (now.IsZero()) return now;
  auto end = now.Add(std::chrono::ceil<std::chrono::milliseconds>(window));
  return end ? *end : base::WallTime::FromUnixMillis(std::numeric_limits<std::int64_t>::max());
}

}  // namespace

base::Result<std::shared_ptr<AttachmentContext>> newAttachment(AttachmentID id, BootGeneration boot,
                                                               AttachmentProposal proposal) {
  const AttachmentProposal& p = proposal;
  if (p.ControllerName.empty() || p.ControllerPublicID.Validate() ||
      IsAllZero(p.ControllerIdentity) || p.Realm.Validate() || p.Profile.empty() ||
      IsAllZero(p.RequestedGrantHash))
    return base::Fail(ErrAttachmentProposal);
  if (proposal.ReconnectWindow == base::Duration::zero())
    proposal.ReconnectWindow = kDefaultReconnectWindow;
  if (proposal.ReconnectWindow < base::Duration::zero() ||
      proposal.ReconnectWindow > kMaxReconnectWindow)
    return base::Fail(ErrReconnectWindow);
  return std::shared_ptr<AttachmentContext>(new AttachmentContext(id, boot, std::move(proposal)));
}

base::Result<std::shared_ptr<AttachmentContext>> restoreAuthorizedAttachment(
    AttachmentID id, BootGeneration boot, AttachmentProposal proposal,
    const EffectiveConsent& consent) {
  auto context = newAttachment(id, boot, std::move(proposal));
  if (!context) return context;
  if (!Complete(consent) || IsAllZero(consent.TranscriptHash))
    return base::Fail(ErrDurableAuthorization);
  (*context)->state_ = AttachmentState::kAuthorizedAwaitingChannel;
  (*context)->consent_ = cspsupervisor::cloneEffectiveConsent(consent);
  return context;
}

// ---- Readers ------------------------------------------------------------------------

AttachmentState AttachmentContext::State() const {
  std::shared_lock lock(mu_);
  return state_;
}

std::optional<EffectiveConsent> AttachmentContext::Consent() const {
  std::shared_lock lock(mu_);
  if (!consent_) return std::nullopt;
  switch (state_) {
    case AttachmentState::kAuthorizedAwaitingChannel:
    case AttachmentState::kConnected:
    case AttachmentState::kDetached:
      return cspsupervisor::cloneEffectiveConsent(*consent_);
    default:
      return std::nullopt;
  }
}

std::optional<ConnectedAttachmentSnapshot> AttachmentContext::connectedSnapshot(
    const attachsupervisor::BootGeneration& boot) const {
  std::shared_lock lock(mu_);
  if (!(boot == BootGeneration) || state_ != AttachmentState::kConnected || !consent_)
    return std::nullopt;
  return ConnectedAttachmentSnapshot{ID, BootGeneration, Proposal,
                                     cspsupervisor::cloneEffectiveConsent(*consent_)};
}

std::optional<Hash32> AttachmentContext::pendingTranscript() const {
  std::shared_lock lock(mu_);
  if (state_ != AttachmentState::kAwaitingLocalY || !consent_ ||
      IsAllZero(consent_->TranscriptHash))
    return std::nullopt;
  return consent_->TranscriptHash;
}

base::Error AttachmentContext::validateChannelCandidate(
    const std::shared_ptr<Channel>& channel) const {
  std::shared_lock lock(mu_);
  return validateChannelCandidateLocked(channel);
}

base::Error AttachmentContext::validateChannelCandidateLocked(
    const std::shared_ptr<Channel>& channel) const {
  if (state_ != AttachmentState::kAuthorizedAwaitingChannel &&
      state_ != AttachmentState::kConnected && state_ != AttachmentState::kDetached)
    return ErrNotAuthorizedForChannel;
  if (!channel || !(channel->AttachmentID == ID) || !(channel->BootGeneration == BootGeneration))
    return ErrChannelSubstitution;
  const ChannelState s = channel->State();
  if (s == ChannelState::kClosed || s == ChannelState::kDraining) return ErrChannelSubstitution;
  // Each of the three is compared whatever the others gave.
  if (!consent_) return ErrChannelConsentBinding;
  const bool record =
      ConstantTimeEqual(consent_->ConsentRecordHash, channel->Binding.ConsentRecordHash);
  const bool grant = ConstantTimeEqual(consent_->GrantHash, channel->Binding.GrantHash);
  const bool controller =
      ConstantTimeEqual(Proposal.ControllerIdentity, channel->Binding.ControllerIdentity);
  if (!(record & grant & controller)) return ErrChannelConsentBinding;
  return base::Error();
}

std::optional<base::WallTime> AttachmentContext::maintenanceTime() const {
  std::shared_ptr<cspcontinuous::Projection> clock;
  {
    std::shared_lock lock(mu_);
    clock = maintenance_;
  }
  if (!clock) return std::nullopt;
  return clock->Now();
}

std::function<base::WallTime()> AttachmentContext::maintenanceClock() const {
  std::shared_ptr<cspcontinuous::Projection> clock;
  {
    std::shared_lock lock(mu_);
    clock = maintenance_;
  }
  if (!clock) return {};
  return [clock] { return clock->Now(); };
}

bool AttachmentContext::maintenanceExpired(base::WallTime now) const {
  std::shared_lock lock(mu_);
  if (!consent_ || Terminal(state_)) return false;
  if (now.IsZero()) return true;
  if (consent_->Lifetime == String(AuthorizationLifetime::kBounded))
    return NotBefore(now, consent_->AuthorizationExpiry);
  return false;
}

bool AttachmentContext::detachedExpiryDue(base::WallTime now) const {
  std::shared_lock lock(mu_);
  return state_ == AttachmentState::kDetached && NotBefore(now, detachedUntil_);
}

// ---- Transitions --------------------------------------------------------------------

std::shared_ptr<cspcontinuous::Projection> AttachmentContext::installMaintenance(
    std::shared_ptr<cspcontinuous::Projection> projection) {
  std::unique_lock lock(mu_);
  if (!maintenance_) maintenance_ = std::move(projection);
  return maintenance_;
}

base::Error AttachmentContext::beginAuthentication() {
  std::unique_lock lock(mu_);
  if (state_ != AttachmentState::kProposed) return ErrStateTransition;
  state_ = AttachmentState::kAuthenticating;
  terminalReason_.clear();
  return base::Error();
}

base::Error AttachmentContext::authenticationComplete(const Hash32& transcript) {
  if (IsAllZero(transcript)) return ErrTranscriptMissing;
  std::unique_lock lock(mu_);
  if (state_ != AttachmentState::kAuthenticating) return ErrStateTransition;
  EffectiveConsent provisional;
  provisional.TranscriptHash = transcript;
  consent_ = std::move(provisional);
  state_ = AttachmentState::kAwaitingLocalY;
  terminalReason_.clear();
  return base::Error();
}

base::Error AttachmentContext::acceptPendingConsent(const EffectiveConsent& consent,
                                                    AttachmentState to,
                                                    const base::Error& refusal) {
  std::unique_lock lock(mu_);
  if (state_ != AttachmentState::kAwaitingLocalY || !consent_ || !Complete(consent) ||
      !ConstantTimeEqual(consent.TranscriptHash, consent_->TranscriptHash))
    return refusal;
  consent_ = cspsupervisor::cloneEffectiveConsent(consent);
  state_ = to;
  return base::Error();
}

base::Error AttachmentContext::authorize(const EffectiveConsent& consent) {
  return acceptPendingConsent(consent, AttachmentState::kAuthorizedAwaitingChannel,
                              ErrAttachmentConsent);
}

base::Error AttachmentContext::confirmEnrollmentConsent(const EffectiveConsent& consent) {
  return acceptPendingConsent(consent, AttachmentState::kConsentConfirmedPendingEnrolment,
                              ErrPendingEnrollmentConsent);
}

base::Error AttachmentContext::enrollmentCommitted(const EffectiveConsent& consent) {
  std::unique_lock lock(mu_);
  if (state_ != AttachmentState::kConsentConfirmedPendingEnrolment || !consent_)
    return ErrCommittedEnrollmentConsent;
  const bool record = ConstantTimeEqual(consent.ConsentRecordHash, consent_->ConsentRecordHash);
  const bool grant = ConstantTimeEqual(consent.GrantHash, consent_->GrantHash);
  const bool transcript = ConstantTimeEqual(consent.TranscriptHash, consent_->TranscriptHash);
  if (!(record & grant & transcript)) return ErrCommittedEnrollmentConsent;
  state_ = AttachmentState::kAuthorizedAwaitingAgentAck;
  return base::Error();
}

base::Error AttachmentContext::agentAuthorizedAck() {
  std::unique_lock lock(mu_);
  if (state_ != AttachmentState::kAuthorizedAwaitingAgentAck || !consent_)
    return ErrAgentAuthorizedAck;
  state_ = AttachmentState::kAuthorizedAwaitingChannel;
  return base::Error();
}

base::Error AttachmentContext::deny(std::string_view reason) {
  std::unique_lock lock(mu_);
  if (state_ != AttachmentState::kAwaitingLocalY || reason.empty()) return ErrAttachmentDenial;
  state_ = AttachmentState::kDenied;
  terminalReason_ = std::string(reason);
  clearResources();
  return base::Error();
}

base::Error AttachmentContext::bindChannel(const std::shared_ptr<Channel>& channel) {
  std::unique_lock lock(mu_);
  if (base::Error err = validateChannelCandidateLocked(channel)) return err;
  if (channel->State() != ChannelState::kBound) return ErrChannelSubstitution;
  // Last, so that a refusal of the registry leaves the state as it was.
  if (base::Error err = channels_.Add(channel)) return err;
  state_ = AttachmentState::kConnected;
  detachedUntil_ = base::WallTime();
  return base::Error();
}

base::Error AttachmentContext::detach(base::WallTime now) {
  std::unique_lock lock(mu_);
  if (state_ != AttachmentState::kConnected) return ErrAttachmentDetach;
  channels_.CloseAll();
  enterDetached(now);
  return base::Error();
}

void AttachmentContext::channelClosed(base::WallTime now, const ChannelID& channel) {
  std::unique_lock lock(mu_);
  channels_.Remove(channel);
  if (state_ == AttachmentState::kConnected && channels_.Count() == 0) enterDetached(now);
}

base::Error AttachmentContext::terminate(AttachmentState state, std::string_view reason) {
  std::unique_lock lock(mu_);
  return terminateLocked(state, reason);
}

base::Result<bool> AttachmentContext::endDetachedSession(std::string_view reason) {
  std::unique_lock lock(mu_);
  if (state_ != AttachmentState::kDetached) return false;
  if (base::Error err = terminateLocked(AttachmentState::kEnded, reason)) return base::Fail(err);
  return true;
}

base::Error AttachmentContext::terminateLocked(AttachmentState state, std::string_view reason) {
  if (!Terminal(state) || Terminal(state_) || reason.empty()) return ErrTerminalTransition;
  state_ = state;
  terminalReason_ = std::string(reason);
  channels_.CloseAll();
  clearResources();
  consent_.reset();
  return base::Error();
}

bool AttachmentContext::expireDetached(base::WallTime now) {
  std::unique_lock lock(mu_);
  if (state_ != AttachmentState::kDetached || !NotBefore(now, detachedUntil_)) return false;
  state_ = AttachmentState::kExpired;
  terminalReason_ = std::string(kReasonReconnectWindowExpired);
  clearResources();
  consent_.reset();
  return true;
}

void AttachmentContext::enterDetached(base::WallTime now) {
  state_ = AttachmentState::kDetached;
  detachedUntil_ = WindowEnd(now, Proposal.ReconnectWindow);
}

void AttachmentContext::clearResources() { resources_ = AttachmentResources{}; }

// ---- Registry -----------------------------------------------------------------------

base::Error AttachmentRegistry::Add(std::shared_ptr<AttachmentContext> context) {
  if (!context) return ErrAttachmentRegistryInput;
  std::unique_lock lock(mu_);
  const AttachmentID id = context->ID;
  if (!attachments_.try_emplace(id, std::move(context)).second) return ErrDuplicateAttachment;
  return base::Error();
}

std::shared_ptr<AttachmentContext> AttachmentRegistry::Get(const AttachmentID& id) const {
  std::shared_lock lock(mu_);
  auto it = attachments_.find(id);
  return it == attachments_.end() ? nullptr : it->second;
}

bool AttachmentRegistry::Remove(const AttachmentID& id,
                                const std::shared_ptr<AttachmentContext>& context) {
  if (!context || id.IsZero()) return false;
  std::unique_lock lock(mu_);
  auto it = attachments_.find(id);
  if (it == attachments_.end() || it->second != context) return false;
  attachments_.erase(it);
  return true;
}

std::vector<std::shared_ptr<AttachmentContext>> AttachmentRegistry::Snapshot() const {
  std::shared_lock lock(mu_);
  std::vector<std::shared_ptr<AttachmentContext>> out;
  out.reserve(attachments_.size());
  for (const auto& [id, context] : attachments_) out.push_back(context);
  return out;
}

std::size_t AttachmentRegistry::ActiveCount() const {
  std::shared_lock lock(mu_);
  std::size_t n = 0;
  for (const auto& [id, context] : attachments_)
    if (!Terminal(context->State())) ++n;
  return n;
}

}  // namespace attachsupervisor
