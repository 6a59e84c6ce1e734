#include "companion/cspsessionhosts/local_media_handover.h"

#include "base/encoding.h"
#include "companion/attachsupervisor/companion_supervisor.h"
#include "companion/cspapplication/call.h"
#include "companion/cspsessionhosts/local_access_record.h"
#include "companion/cspsessionhosts/session_host_runtime.h"

namespace cspsessionhosts {

using csplocalaccess::ErrSessionPolicyUnavailable;

namespace {

constexpr std::string_view kDirectSessionPrefix = "link-";

bool streamChar(char c, bool first) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  return !first && (c == '.' || c == '_' || c == ':' || c == '-');
}

bool validStream(std::string_view s) {
  if (s.empty() || s.size() > 128) return false;
  for (std::size_t i = 0; i < s.size(); ++i)
    if (!streamChar(s[i], i == 0)) return false;
  return true;
}

// The 16-byte channel identifier of "link-" + its canonical unpadded
// base64url text.
std::optional<attachsupervisor::ChannelID> directChannel(std::string_view id) {
  if (!id.starts_with(kDirectSessionPrefix)) return std::nullopt;
  std::string_view text = id.substr(kDirectSessionPrefix.size());
  auto bytes = base::DecodeBase64urlStrict(text, 16);
  if (!bytes || bytes->size() != 16 || base::EncodeBase64url(*bytes) != text) return std::nullopt;
  return attachsupervisor::ChannelID::FromBytes(*bytes);
}

bool resolvesTo(attachsupervisor::BindingResolver& resolver, const base::Context& ctx,
                const attachsupervisor::ChannelKey& handle, base::WallTime now,
                const cspcompanionrecords::LocalAccessKey& key,
                attachsupervisor::BindingSnapshot* out) {
  auto snapshot = resolver.ResolveApplicationBinding(ctx, handle, now);
  if (!snapshot || cspcompanionrecords::localAccessKeyOf(*snapshot) != key) return false;
  if (out) *out = *snapshot;
  return true;
}

// Releases a lease on every way out.
struct heldLease {
  std::shared_ptr<attachsupervisor::BindingEffectLease> lease;
  ~heldLease() {
    if (lease) lease->Release();
  }
};

}  // namespace

base::Result<csplocalaccess::Reader> localAccessTable::bindLocalAccess(
    bool direct, std::string_view ownerStream,
    const attachsupervisor::CommittedApplicationBinding& binding) {
  if (direct ? !ownerStream.empty() : !validStream(ownerStream))
    return base::Fail(ErrSessionPolicyUnavailable);
  if (binding.ChannelID.IsZero() || binding.AttachmentID != binding.Snapshot.AttachmentID)
    return base::Fail(ErrSessionPolicyUnavailable);
  const base::WallTime now =
      runtime_.applicationTime(localAccessApplicationSnapshot(binding.Snapshot));
  auto supervisor = runtime_.supervisor();
  auto resolver = supervisor ? supervisor->ApplicationBindingResolver() : nullptr;
  const cspcompanionrecords::LocalAccessKey key =
      cspcompanionrecords::localAccessKeyOf(binding.Snapshot);
  if (!resolver ||
      !resolvesTo(*resolver, base::Context::Background(), binding.Handle, now, key, nullptr))
    return base::Fail(ErrSessionPolicyUnavailable);
  auto session = resolveLocalAccess(binding.Snapshot);
  if (!session) return base::Fail(session.error());
  std::function<base::WallTime()> clock = supervisor->MaintenanceClock(binding.AttachmentID);
  if (!clock) {
    const SessionHostRuntime* runtime = &runtime_;
    clock = [runtime] { return runtime->currentTime(); };
  }
  {
    std::lock_guard lock(mu_);
    record* r = closed_ ? nullptr : findLocked(key);
    if (!r) return base::Fail(ErrSessionPolicyUnavailable);
    if (r->bound() && !(r->handle == binding.Handle && r->channel == binding.ChannelID &&
                        r->direct == direct && r->mobileStream == ownerStream))
      return base::Fail(ErrSessionPolicyUnavailable);
    r->handle = binding.Handle;
    r->channel = binding.ChannelID;
    r->direct = direct;
    r->mobileStream = std::string(ownerStream);
    r->now = std::move(clock);
  }
  return csplocalaccess::Reader([this, binding] { return readBoundLocalAccess(binding); });
}

base::Result<csplocalaccess::Session> localAccessTable::readBoundLocalAccess(
    const attachsupervisor::CommittedApplicationBinding& binding) {
  const base::WallTime now =
      runtime_.applicationTime(localAccessApplicationSnapshot(binding.Snapshot));
  auto supervisor = runtime_.supervisor();
  auto resolver = supervisor ? supervisor->ApplicationBindingResolver() : nullptr;
  const cspcompanionrecords::LocalAccessKey key =
      cspcompanionrecords::localAccessKeyOf(binding.Snapshot);
  if (!resolver ||
      !resolvesTo(*resolver, base::Context::Background(), binding.Handle, now, key, nullptr))
    return base::Fail(ErrSessionPolicyUnavailable);
  std::lock_guard lock(mu_);
  pruneLocked(now);
  const record* r = closed_ ? nullptr : findLocked(key);
  if (!r || !r->committed || !r->access.Valid() || !(r->handle == binding.Handle) ||
      !(r->channel == binding.ChannelID))
    return base::Fail(ErrSessionPolicyUnavailable);
  return r->access;
}

base::Result<std::shared_ptr<localMediaHandover>> localAccessTable::prepareLocalMediaHandover(
    const base::Context& ctx, std::string_view directSessionID, std::string_view ownerStream) {
  if (ctx.Done() || !validStream(ownerStream)) return base::Fail(ErrSessionPolicyUnavailable);
  auto directID = directChannel(directSessionID);
  if (!directID) return base::Fail(ErrSessionPolicyUnavailable);
  const base::WallTime now = runtime_.currentTime();
  if (now.IsZero()) return base::Fail(ErrSessionPolicyUnavailable);
  auto expires =
      now.Add(std::chrono::duration_cast<std::chrono::milliseconds>(kLocalMediaHandoverLifetime));
  auto supervisor = runtime_.supervisor();
  auto resolver = supervisor ? supervisor->ApplicationBindingResolver() : nullptr;
  if (!expires || !resolver) return base::Fail(ErrSessionPolicyUnavailable);

  std::shared_ptr<localMediaHandover> handover;
  {
    std::lock_guard lock(mu_);
    if (closed_) return base::Fail(ErrSessionPolicyUnavailable);
    pruneLocked(now);
    record* owner = nullptr;
    record* target = nullptr;
    for (auto& [_, entry] : records_) {
      record& r = *entry;
      if (!r.committed || !r.access.AgentAllowed() || !r.bound()) continue;
      if (!r.direct && r.mobileStream == ownerStream) {
        if (owner) return base::Fail(ErrSessionPolicyUnavailable);
        owner = &r;
      } else if (r.direct && r.channel == *directID) {
        auto pending = r.handover.lock();
        if (target || (pending && !pending->Expired()))
          return base::Fail(ErrSessionPolicyUnavailable);
        target = &r;
      }
    }
    if (!owner || !target || !sameAttachmentGrant(owner->key, target->key))
      return base::Fail(ErrSessionPolicyUnavailable);
    handover = std::shared_ptr<localMediaHandover>(new localMediaHandover(*this, target->key));
    handover->binding_.AttachmentID = target->key.attachment;
    handover->binding_.ChannelID = target->channel;
    handover->binding_.Handle = target->handle;
    handover->existing_ = target->access;
    handover->card_ = csplocalaccess::presentationCardAt(target->card, now);
    handover->expires_ = *expires;
    handover->prepared_ = clock_.Now();
    handover->ownerKey_ = owner->key;
    handover->owner_.AttachmentID = owner->key.attachment;
    handover->owner_.ChannelID = owner->channel;
    handover->owner_.Handle = owner->handle;
    handover->ownerStream_ = std::string(ownerStream);
    target->handover = handover;
  }
  if (!resolvesTo(*resolver, ctx, handover->binding_.Handle, now, handover->key_,
                  &handover->binding_.Snapshot) ||
      !resolvesTo(*resolver, ctx, handover->owner_.Handle, now, handover->ownerKey_,
                  &handover->owner_.Snapshot)) {
    handover->cancel();
    return base::Fail(ErrSessionPolicyUnavailable);
  }
  return handover;
}

void localAccessTable::clearPending(const cspcompanionrecords::LocalAccessKey& key,
                                    const localMediaHandover* handover) {
  std::lock_guard lock(mu_);
  record* r = findLocked(key);
  if (r && r->handover.lock().get() == handover) r->handover.reset();
}

bool localMediaHandover::Expired() const {
  return table_.clock_.Now() - prepared_ >= kLocalMediaHandoverLifetime;
}

void localMediaHandover::clearPending() { table_.clearPending(key_, this); }

void localMediaHandover::cancel() {
  std::lock_guard lock(mu_);
  if (closed_) return;
  closed_ = true;
  clearPending();
}

base::Result<csplocalaccess::Session> localMediaHandover::approve(const base::Context& ctx,
                                                                  bool agent,
                                                                  std::string_view media) {
  std::lock_guard lock(mu_);
  if (closed_) return base::Fail(ErrSessionPolicyUnavailable);
  closed_ = true;
  // Declared first so that it runs last of the ways out: after the table's
  // lock and both leases are released.
  struct clearOnExit {
    localMediaHandover* h;
    ~clearOnExit() { h->clearPending(); }
  } clear{this};

  const base::WallTime now = table_.runtime_.currentTime();
  auto expected = csplocalaccess::AddHandoverMedia(existing_.Policy, media);
  if (ctx.Done() || now.IsZero() || Expired() || !expected || expected->Agent != agent ||
      expected->Media != media)
    return base::Fail(ErrSessionPolicyUnavailable);
  auto supervisor = table_.runtime_.supervisor();
  auto resolver = supervisor ? supervisor->ApplicationBindingResolver() : nullptr;
  if (!resolver) return base::Fail(ErrSessionPolicyUnavailable);

  heldLease ownerLease;
  if (auto l = resolver->AcquireApplicationEffect(ctx, owner_.Handle, now)) ownerLease.lease = *l;
  if (!ownerLease.lease ||
      cspcompanionrecords::localAccessKeyOf(ownerLease.lease->Snapshot()) !=
          cspcompanionrecords::localAccessKeyOf(owner_.Snapshot) ||
      !sameAttachmentGrant(ownerKey_, key_))
    return base::Fail(ErrSessionPolicyUnavailable);
  heldLease targetLease;
  if (auto l = resolver->AcquireApplicationEffect(ctx, binding_.Handle, now))
    targetLease.lease = *l;
  if (!targetLease.lease ||
      cspcompanionrecords::localAccessKeyOf(targetLease.lease->Snapshot()) != key_)
    return base::Fail(ErrSessionPolicyUnavailable);

  std::lock_guard tableLock(table_.mu_);
  if (table_.closed_) return base::Fail(ErrSessionPolicyUnavailable);
  localAccessTable::record* target = table_.findLocked(key_);
  localAccessTable::record* owner = table_.findLocked(ownerKey_);
  if (!target || !target->committed || !target->direct || target->handover.lock().get() != this ||
      !(target->handle == binding_.Handle) || !(target->channel == binding_.ChannelID) ||
      !(target->access == existing_))
    return base::Fail(ErrSessionPolicyUnavailable);
  if (!owner || !owner->committed || owner->direct || owner->mobileStream != ownerStream_ ||
      !(owner->handle == owner_.Handle) || !owner->access.AgentAllowed())
    return base::Fail(ErrSessionPolicyUnavailable);
  target->access.Policy = *expected;
  return target->access;
}

}  // namespace cspsessionhosts
