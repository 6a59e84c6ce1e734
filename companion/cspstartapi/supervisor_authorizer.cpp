#include "companion/cspstartapi/supervisor_authorizer.h"

#include <limits>
#include <mutex>

#include "base/ct.h"
#include "base/hash.h"

namespace cspstartapi {

namespace {

constexpr std::string_view kUntilLocalRevocation = "until_local_revocation";
constexpr std::string_view kBounded = "bounded";

base::ByteView textBytes(std::string_view s) {
  return base::ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

}  // namespace

base::Result<std::unique_ptr<SupervisorAuthorizer>> NewSupervisorAuthorizer(
    const attachsupervisor::CompanionSupervisor* supervisor) {
  if (supervisor == nullptr) return base::Fail(ErrSupervisorRequired);
  base::SecretBytes key(32);
  if (key.size() != 32) return base::Fail(ErrHandleKeyUnavailable);
  base::SystemRandom().Fill(key.mutable_view());
  return std::unique_ptr<SupervisorAuthorizer>(
      new SupervisorAuthorizer(*supervisor, std::move(key)));
}

base::Result<SupervisorAuthorizer::WithBoot> SupervisorAuthorizer::contextWithBoot(
    const attachsupervisor::AttachmentID& attachment, base::WallTime now) const {
  if (now.IsZero() || attachment.IsZero()) return base::Fail(ErrAttachmentUnavailable);
  auto snapshot = supervisor_.ConnectedAttachmentSnapshot(attachment);
  if (!snapshot) return base::Fail(ErrAttachmentUnavailable);
  const auto& consent = snapshot->Consent;
  if (base::crypto::IsAllZero(consent.ConsentRecordHash) || consent.GrantVersion == 0 ||
      consent.Capabilities.empty()) {
    return base::Fail(ErrConsentUnavailable);
  }
  auto window = now.Add(kAuthorityWindow);
  if (!window) return base::Fail(ErrAttachmentUnavailable);
  base::WallTime expires;
  if (consent.Lifetime == kUntilLocalRevocation) {
    expires = *window;
  } else if (consent.Lifetime == kBounded) {
    if (!(consent.AuthorizationExpiry > now)) return base::Fail(ErrAuthorizationExpired);
    expires = minimumTime(*window, consent.AuthorizationExpiry);
  } else {
    return base::Fail(ErrLifetimeRejected);
  }
  WithBoot out;
  out.Boot = snapshot->BootGeneration;
  AuthContext& c = out.Context;
  c.AttachmentID = snapshot->ID.bytes();
  c.PublicID = snapshot->Proposal.ControllerPublicID;
  c.DisplayName = snapshot->Proposal.ControllerName;
  c.Fingerprint = snapshot->Proposal.ControllerIdentity;
  c.Profile = snapshot->Proposal.Profile;
  c.GrantVersion = consent.GrantVersion;
  c.ConsentRecordHash = consent.ConsentRecordHash;
  c.AllowedCapabilities = consent.Capabilities;
  c.ExpiresAt = expires;
  return out;
}

std::optional<AttachmentHandle> SupervisorAuthorizer::deriveHandle(
    const attachsupervisor::AttachmentID& attachment,
    const attachsupervisor::BootGeneration& boot) const {
  std::shared_lock lock(mu_);
  if (handleKey_.size() != 32) return std::nullopt;
  auto mac = base::crypto::HmacSha256(handleKey_.view(),
                                      {textBytes(kHandleLabel), attachment.view(), boot.view()});
  AttachmentHandle h{};
  std::copy(mac.begin(), mac.end(), h.begin());
  return h;
}

base::Result<AttachmentHandle> SupervisorAuthorizer::BindApplication(
    const linkapi::ApplicationBinding& binding, base::WallTime now) {
  if (base::crypto::IsAllZero(binding.AttachmentID) ||
      base::crypto::IsAllZero(binding.BootGeneration) || binding.GrantVersion == 0 ||
      base::crypto::IsAllZero(binding.EffectiveGrantHash) ||
      base::crypto::IsAllZero(binding.ChannelSlotID) || binding.ChannelGeneration == 0 ||
      now.IsZero()) {
    return base::Fail(ErrBindingRejected);
  }
  attachsupervisor::AttachmentID attachment(binding.AttachmentID);
  attachsupervisor::BootGeneration boot(binding.BootGeneration);
  auto snapshot = supervisor_.ConnectedAttachmentSnapshot(attachment);
  if (!snapshot || !(snapshot->BootGeneration == boot) ||
      snapshot->Consent.GrantVersion != binding.GrantVersion ||
      !base::crypto::ConstantTimeEqual(snapshot->Consent.GrantHash, binding.EffectiveGrantHash)) {
    return base::Fail(ErrBindingNotCurrent);
  }
  auto handle = deriveHandle(attachment, boot);
  if (!handle) return base::Fail(ErrHandleUnavailable);
  if (auto err = Bind(*handle, attachment, now)) return base::Fail(err);
  return *handle;
}

base::Error SupervisorAuthorizer::Bind(const AttachmentHandle& handle,
                                       const attachsupervisor::AttachmentID& attachment,
                                       base::WallTime now) {
  if (base::crypto::IsAllZero(handle) || now.IsZero()) return ErrHandleRejected;
  std::uint64_t epoch = 0;
  {
    std::unique_lock lock(mu_);
    if (auto it = handles_.find(handle);
        it != handles_.end() && !(it->second.Attachment == attachment)) {
      return ErrHandleSubstitution;
    }
    if (pending_.contains(handle)) return ErrBindPending;
    nextEpoch_ = nextEpoch_ == std::numeric_limits<std::uint64_t>::max() ? 1 : nextEpoch_ + 1;
    epoch = nextEpoch_;
    pending_[handle] = Pending{attachment, epoch};
  }
  auto ctx = contextWithBoot(attachment, now);
  std::unique_lock lock(mu_);
  auto it = pending_.find(handle);
  if (it == pending_.end() || it->second.Epoch != epoch || !(it->second.Attachment == attachment)) {
    return ErrBindCancelled;
  }
  pending_.erase(it);
  if (!ctx) return ctx.error();
  if (auto bound = handles_.find(handle); bound != handles_.end()) {
    if (!(bound->second.Attachment == attachment) || !(bound->second.Boot == ctx->Boot)) {
      return ErrHandleSubstitution;
    }
    return base::Error();
  }
  handles_.emplace(handle, Binding{attachment, ctx->Boot});
  return base::Error();
}

void SupervisorAuthorizer::Unbind(const AttachmentHandle& handle) {
  std::unique_lock lock(mu_);
  handles_.erase(handle);
  pending_.erase(handle);
}

base::Result<AuthContext> SupervisorAuthorizer::Resolve(const AttachmentHandle& handle,
                                                        base::WallTime now) {
  std::optional<Binding> bound;
  {
    std::shared_lock lock(mu_);
    if (auto it = handles_.find(handle); it != handles_.end()) bound = it->second;
  }
  if (!bound) return base::Fail(ErrHandleUnavailable);
  auto ctx = contextWithBoot(bound->Attachment, now);
  if (!ctx || !(ctx->Boot == bound->Boot)) return base::Fail(ErrHandleUnavailable);
  return std::move(ctx->Context);
}

base::Result<AuthContext> SupervisorAuthorizer::Revalidate(
    const std::array<std::uint8_t, 32>& attachment, std::uint64_t grantVersion,
    const std::array<std::uint8_t, 32>& consentRecordHash, base::WallTime now) {
  auto ctx = contextWithBoot(attachsupervisor::AttachmentID(attachment), now);
  if (!ctx || ctx->Context.GrantVersion != grantVersion ||
      !base::crypto::ConstantTimeEqual(ctx->Context.ConsentRecordHash, consentRecordHash)) {
    return base::Fail(ErrAuthorizationChangedAttachment);
  }
  return std::move(ctx->Context);
}

void SupervisorAuthorizer::Close() {
  std::unique_lock lock(mu_);
  handles_.clear();
  pending_.clear();
  handleKey_.Clear();
}

}  // namespace cspstartapi
