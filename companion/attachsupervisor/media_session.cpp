#include "companion/attachsupervisor/media_session.h"

#include <algorithm>
#include <limits>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include "base/ct.h"
#include "base/encoding.h"
#include "base/hash.h"
#include "companion/attachsupervisor/companion_supervisor.h"

namespace attachsupervisor {

namespace {

bool Equal32(const Hash32& a, const Hash32& b) { return base::crypto::ConstantTimeEqual(a, b); }

bool EqualFingerprint(const Hash32& want, const cspidentity::Binding& binding) {
  return binding.Fingerprint.size() == want.size() &&
         base::crypto::ConstantTimeEqual(want, binding.Fingerprint.view());
}

// The refusals every operation shares before it looks at any state.
bool Usable(const base::Context* ctx, base::WallTime now) {
  return ctx != nullptr && !ctx->Done() && !now.IsZero();
}

// Wipes the byte copies it is given when the operation returns.
class WipeOnExit {
 public:
  explicit WipeOnExit(std::initializer_list<base::Bytes*> bytes) : bytes_(bytes) {}
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;
  ~WipeOnExit() {
    for (base::Bytes* b : bytes_) base::Wipe(*b);
  }

 private:
  std::vector<base::Bytes*> bytes_;
};

}  // namespace

base::Result<Hash32> mediaSessionBindingHash(const mediaSessionBinding& binding) {
  auto encoded = cspwire::Marshal(binding);
  if (!encoded) return base::Fail(ErrMediaSession);
  Hash32 out = base::crypto::Sha256(*encoded);
  base::Wipe(*encoded);
  return out;
}

// ---- MediaSession ----------------------------------------------------------------------

bool MediaSession::MatchesParticipants(const Hash32& target, const Hash32& controller) const {
  if (handle_.IsZero() || owner_.lock() == nullptr) return false;
  // Both compared always, so the answer's time says nothing of which differed.
  const bool t = Equal32(target, target_);
  const bool c = Equal32(controller, controller_);
  return t && c;
}

base::Result<base::WallTime> MediaSession::AuthorizationExpiry(const base::Context* ctx,
                                                               base::WallTime now) const {
  auto owner = owner_.lock();
  if (!owner || handle_.IsZero() || !Usable(ctx, now)) return base::Fail(ErrMediaSession);
  return owner->mediaAuthorizationExpiry(*ctx, handle_, now);
}

base::Result<turnaccess::SessionPermit> MediaSession::SignPermit(const base::Context* ctx,
                                                                 const MediaScopeRequest& request,
                                                                 const MediaPermitContext& context,
                                                                 base::ByteView privateKey,
                                                                 base::WallTime now) const {
  auto owner = owner_.lock();
  if (!owner || handle_.IsZero() || !Usable(ctx, now)) return base::Fail(ErrMediaSession);
  const bool t = Equal32(request.TargetFingerprint, target_);
  const bool c = Equal32(request.ControllerFingerprint, controller_);
  if (!t || !c) return base::Fail(ErrMediaSession);
  return owner->SignMediaSessionPermit(ctx, handle_, request, context, privateKey, now);
}

void PrintTo(const MediaSession& session, std::ostream* os) { *os << session.String(); }
std::ostream& operator<<(std::ostream& os, const MediaSession& session) {
  return os << session.String();
}

// ---- The supervisor's media operations ----------------------------------------------------

struct CompanionSupervisor::mediaChannel {
  BindingSnapshot snapshot;
  attachsupervisor::ConnectedAttachmentSnapshot attachment;
};

std::optional<CompanionSupervisor::mediaChannel> CompanionSupervisor::liveMediaChannelLocked(
    const BindingPtr& binding, base::WallTime now) const {
  if (!binding || binding->terminalClosing || binding->terminalWaiters != 0 ||
      binding->terminal != 0)
    return std::nullopt;
  auto snapshot = applicationHandles_->snapshotLocked(*this, binding, now);
  if (!snapshot) return std::nullopt;
  auto a = attachments_->Get(binding->attachment);
  if (!a) return std::nullopt;
  auto connected = a->connectedSnapshot(boot_);
  if (!connected) return std::nullopt;
  return mediaChannel{*snapshot, std::move(*connected)};
}

base::Result<MediaSession> CompanionSupervisor::MediaSessionForChannel(const base::Context* ctx,
                                                                       const ChannelKey& key,
                                                                       base::WallTime now) {
  if (!Usable(ctx, now) || key.IsZero()) return base::Fail(ErrMediaSession);
  std::shared_lock sup(mu_);
  std::lock_guard lock(applicationHandles_->mu());
  auto live = liveMediaChannelLocked(applicationHandles_->findLocked(key), now);
  if (!live || ctx->Done()) return base::Fail(ErrMediaSession);
  return MediaSession(weak_from_this(), key, live->attachment.Consent.CompanionIdentity,
                      live->attachment.Proposal.ControllerIdentity);
}

base::Result<MediaSession> CompanionSupervisor::SelectMediaSession(const base::Context* ctx,
                                                                   const Hash32& target,
                                                                   const Hash32& controller,
                                                                   base::WallTime now) {
  if (!Usable(ctx, now) || base::crypto::IsAllZero(target) || base::crypto::IsAllZero(controller))
    return base::Fail(ErrMediaSession);
  std::shared_lock sup(mu_);
  std::lock_guard lock(applicationHandles_->mu());
  std::optional<ChannelKey> found;
  for (const auto& [key, binding] : applicationHandles_->entriesLocked()) {
    auto live = liveMediaChannelLocked(binding, now);
    if (!live) continue;
    const bool t = Equal32(live->attachment.Consent.CompanionIdentity, target);
    const bool c = Equal32(live->attachment.Proposal.ControllerIdentity, controller);
    if (!t || !c) continue;
    // Never a choice between two channels of the same pair.
    if (found) return base::Fail(ErrMediaSession);
    found = key;
  }
  if (!found || ctx->Done()) return base::Fail(ErrMediaSession);
  return MediaSession(weak_from_this(), *found, target, controller);
}

base::Result<base::WallTime> CompanionSupervisor::mediaAuthorizationExpiry(
    const base::Context& ctx, const ChannelKey& key, base::WallTime now) const {
  std::shared_lock sup(mu_);
  std::lock_guard lock(applicationHandles_->mu());
  auto binding = applicationHandles_->findLocked(key);
  if (!binding || binding->terminalClosing || binding->terminalWaiters != 0 ||
      binding->terminal != 0 || ctx.Done())
    return base::Fail(ErrMediaSession);
  auto snapshot = applicationHandles_->snapshotLocked(*this, binding, now);
  if (!snapshot) return base::Fail(ErrMediaSession);
  return snapshot->AuthorizationExpiry;
}

base::Result<turnaccess::Grant> CompanionSupervisor::MediaCredentialScope(
    const base::Context* ctx, const ChannelKey& key, const MediaScopeRequest& request,
    base::WallTime now) {
  if (!Usable(ctx, now) || key.IsZero() || base::crypto::IsAllZero(request.TargetFingerprint) ||
      base::crypto::IsAllZero(request.ControllerFingerprint))
    return base::Fail(ErrMediaSession);
  const bool isTarget = Equal32(request.ParticipantFingerprint, request.TargetFingerprint);
  const bool isController = Equal32(request.ParticipantFingerprint, request.ControllerFingerprint);
  if (!isTarget && !isController) return base::Fail(ErrMediaSession);
  std::shared_lock sup(mu_);
  std::lock_guard lock(applicationHandles_->mu());
  return mediaCredentialScopeLocked(*ctx, key, request, now);
}

base::Result<turnaccess::Grant> CompanionSupervisor::mediaCredentialScopeLocked(
    const base::Context& ctx, const ChannelKey& key, const MediaScopeRequest& request,
    base::WallTime now) const {
  if (ctx.Done()) return base::Fail(ErrMediaSession);
  turnaccess::Grant grant;
  grant.Domain = std::string(turnaccess::kGrantDomain);
  grant.NodeID = request.NodeID;
  grant.ParticipantKey = request.ParticipantFingerprint;
  grant.RequestID = request.RequestID;
  grant.IssuedAtSeconds = request.IssuedAtSeconds;
  grant.ExpiresAtSeconds = request.ExpiresAtSeconds;

  auto binding = applicationHandles_->findLocked(key);
  if (!binding) return base::Fail(ErrMediaSession);
  auto snapshot = applicationHandles_->snapshotLocked(*this, binding, now);
  if (!snapshot || binding->terminalClosing || binding->terminalWaiters != 0 ||
      binding->terminal != 0)
    return base::Fail(ErrMediaSession);
  if (!snapshot->AuthorizationExpiry.IsZero()) {
    // An expiry equal to the authorisation's end is allowed.
    // Seconds outside the millisecond range cannot be a time at all.
    constexpr std::int64_t kMaxSeconds = std::numeric_limits<std::int64_t>::max() / 1000;
    constexpr std::int64_t kMinSeconds = std::numeric_limits<std::int64_t>::min() / 1000;
    if (request.ExpiresAtSeconds > kMaxSeconds || request.ExpiresAtSeconds < kMinSeconds ||
        base::WallTime::FromUnixMillis(request.ExpiresAtSeconds * 1000) >
            snapshot->AuthorizationExpiry)
      return base::Fail(ErrMediaSession);
  }
  auto a = attachments_->Get(binding->attachment);
  auto connected = a ? a->connectedSnapshot(boot_) : std::nullopt;
  auto channel = channels_->Binding(binding->channel);
  if (!connected || !channel) return base::Fail(ErrMediaSession);
  const bool c = Equal32(connected->Proposal.ControllerIdentity, request.ControllerFingerprint);
  const bool t = Equal32(connected->Consent.CompanionIdentity, request.TargetFingerprint);
  if (!c || !t) return base::Fail(ErrMediaSession);

  mediaSessionBinding record;
  record.Domain = std::string(kMediaSessionBindingDomain);
  record.Attachment = snapshot->AttachmentID.bytes();
  record.Channel = binding->channel.bytes();
  record.Transcript = channel->Channel->Binding.TranscriptHash;
  record.Target = request.TargetFingerprint;
  record.Controller = request.ControllerFingerprint;
  record.Boot = snapshot->BootGeneration.bytes();
  record.Slot = snapshot->ChannelSlotID.bytes();
  record.Generation = snapshot->ChannelGeneration;
  record.Consent = snapshot->ConsentRecordHash;
  record.Grant = snapshot->EffectiveGrantHash;
  record.GrantVersion = snapshot->GrantVersion;
  auto hash = mediaSessionBindingHash(record);
  if (!hash) return base::Fail(ErrMediaSession);
  grant.SessionBinding = *hash;

  if (grant.Validate(now)) return base::Fail(ErrMediaSession);
  return grant;
}

base::Result<turnaccess::SessionPermit> CompanionSupervisor::SignMediaSessionPermit(
    const base::Context* ctx, const ChannelKey& key, const MediaScopeRequest& request,
    const MediaPermitContext& context, base::ByteView privateKey, base::WallTime now) {
  if (!Usable(ctx, now) || key.IsZero() || context.TargetAdmission == nullptr)
    return base::Fail(ErrMediaSession);
  if (context.Target.Validate() || context.Controller.Validate())
    return base::Fail(ErrMediaSession);
  if (context.TargetAdmission->VerifyRemoteEnvelope(context.ControllerRelease,
                                                    context.ControllerProduct))
    return base::Fail(ErrMediaSession);
  const bool t = EqualFingerprint(request.TargetFingerprint, context.Target);
  const bool c = EqualFingerprint(request.ControllerFingerprint, context.Controller);
  if (!t || !c) return base::Fail(ErrMediaSession);

  // The companion's own release, copied for the body and wiped on return.
  std::string targetProduct = context.TargetAdmission->LocalProduct();
  base::Bytes targetRelease;
  WipeOnExit wipe({&targetRelease});
  {
    auto decoded = base::DecodeBase64urlStrict(context.TargetAdmission->Envelope(),
                                               turnaccess::kMaxReleaseBytes);
    if (!decoded || decoded->empty()) {
      if (decoded) base::Wipe(*decoded);
      return base::Fail(ErrMediaSession);
    }
    targetRelease = std::move(*decoded);
  }

  turnaccess::Grant grant;
  {
    std::shared_lock sup(mu_);
    std::lock_guard lock(applicationHandles_->mu());
    auto scoped = mediaCredentialScopeLocked(*ctx, key, request, now);
    if (!scoped) return base::Fail(ErrMediaSession);
    grant = *scoped;
    auto binding = applicationHandles_->findLocked(key);
    auto a = binding ? attachments_->Get(binding->attachment) : nullptr;
    auto connected = a ? a->connectedSnapshot(boot_) : std::nullopt;
    if (!connected) return base::Fail(ErrMediaSession);
    const auto& proposal = connected->Proposal;
    if (!(context.Target.PublicID == connected->Consent.CompanionPublicID) ||
        !(context.Controller.PublicID == proposal.ControllerPublicID) ||
        !(context.Target.Realm == proposal.Realm) || !(context.Controller.Realm == proposal.Realm))
      return base::Fail(ErrMediaSession);
  }

  const base::WallTime activation = context.ActivationTime.IsZero() ? now : context.ActivationTime;
  auto activationMS = activation.UnixMillis();
  if (!activationMS || *activationMS <= 0 || activation > now) return base::Fail(ErrMediaSession);
  const std::int64_t end =
      std::min(*activationMS + turnaccess::kMaxPermitLifetimeMS, grant.ExpiresAtSeconds * 1000);

  turnaccess::SessionPermitBody body;
  body.Domain = std::string(turnaccess::kPermitBodyDomain);
  body.Audience = context.Audience;
  body.TransportBinding = context.TransportBinding;
  body.Grant = grant;
  body.Target = context.Target;
  body.Controller = context.Controller;
  body.TargetProduct = std::move(targetProduct);
  body.TargetRelease = base::NullableBytes(base::ByteView(targetRelease));
  body.ControllerProduct = context.ControllerProduct;
  body.ControllerRelease = base::NullableBytes(base::ByteView(context.ControllerRelease));
  body.IssuedAtMS = *activationMS;
  body.ExpiresAtMS = end;
  auto permit = turnaccess::SignSessionPermit(privateKey, now, body);
  base::Wipe(body.TargetRelease.mutable_bytes());
  if (!permit) return base::Fail(ErrMediaSession);
  return permit;
}

}  // namespace attachsupervisor
