// Authenticated request contexts: bearer authentication with the first
// channel publication and handle installation, revalidation on every use,
// the application binding, runtime registration and effect leases.
#include <algorithm>

#include "base/ct.h"
#include "companion/cspcurlruntime/identities.h"
#include "companion/cspcurlruntime/manager.h"
#include "companion/cspcurlruntime/manager_internal.h"

namespace cspcurlruntime {

using internal::expiryInstant;
using internal::supervisorID;
using internal::wallOf;

namespace {

// Registered with the supervisor for a curl application's channel.
class applicationRuntime final : public attachsupervisor::ApplicationChannelRuntime {
 public:
  applicationRuntime(attachsupervisor::ChannelKey handle,
                     std::weak_ptr<ApplicationRuntimeTarget> target)
      : handle_(handle), target_(std::move(target)) {}
  void BeginDrain(base::WallTime deadline) override {
    if (auto t = target_.lock()) t->BeginDrain(deadline);
  }
  attachsupervisor::ChannelKey ChannelKey() const override { return handle_; }
  void Close() override {
    if (auto t = target_.lock()) t->CloseFromSupervisor();
  }

 private:
  const attachsupervisor::ChannelKey handle_;
  const std::weak_ptr<ApplicationRuntimeTarget> target_;
};

bool idEquals(const cspcurl::Record& r, const attachsupervisor::AttachmentID& id) {
  return r.AttachmentID.size() == id.kSize &&
         base::crypto::ConstantTimeEqual(r.AttachmentID, id.view());
}

bool matchesConnected(const cspcurl::Record& r,
                      const std::optional<attachsupervisor::ConnectedAttachmentSnapshot>& s) {
  return s && idEquals(r, s->ID) && rawRecordMatchesConsent(r, s->Proposal, s->Consent);
}

const base::Context& neverCancelled() {
  static const base::Context background = base::Context::Background();
  return background;
}

}  // namespace

// ---- Authentication -------------------------------------------------------------------

bool Manager::contextRoomLocked(const AttachmentID& id) const {
  if (base::crypto::IsAllZero(id) || contexts_.size() >= kMaxContexts) return false;
  auto use = contextUse_.find(id);
  return use == contextUse_.end() || use->second < kMaxContextsPerAttachment;
}

base::Result<std::shared_ptr<AuthenticatedAttachment>> Manager::Authenticate(
    const cspcurl::AttachmentBearer& bearer, const cspcurl::Binding& serving, Instant now) {
  if (internal::isZero(now)) return base::Fail(ErrAuthentication);
  std::unique_lock lock(mu_);
  return authenticateLocked(lock, bearer, serving, now);
}

base::Result<std::shared_ptr<AuthenticatedAttachment>> Manager::authenticateLocked(
    std::unique_lock<std::mutex>& lock, const cspcurl::AttachmentBearer& bearer,
    const cspcurl::Binding& serving, Instant now) {
  auto authenticated = broker_->Authenticate(bearer, serving, now);
  if (!authenticated || !currentBoot() || !recordOfBoot(*authenticated))
    return base::Fail(ErrBearerNotCurrent);
  const cspcurl::Record& record = *authenticated;
  const AttachmentID id = cspcurl::first32(record.AttachmentID);
  if (!contextRoomLocked(id)) return base::Fail(ErrContextLimit);
  const attachsupervisor::AttachmentID sid = supervisorID(id);
  const base::WallTime at = wallOf(now);

  auto failedComposition =
      [&](const base::Error& err) -> base::Result<std::shared_ptr<AuthenticatedAttachment>> {
    clearAttachmentLocked(id);
    lock.unlock();
    revokeFailedComposition(id, now);
    return base::Fail(err);
  };

  // An installed handle that still resolves to this very record is reused.
  auto existing = bindings_.find(id);
  if (existing != bindings_.end() && !existing->second.IsZero()) {
    const attachsupervisor::ChannelKey handle = existing->second;
    auto r = resolver();
    auto binding =
        r ? r->ResolveApplicationBinding(neverCancelled(), handle, at)
          : base::Result<attachsupervisor::BindingSnapshot>(base::Fail(ErrHandleUnavailable));
    const auto connected = supervisor_->ConnectedAttachmentSnapshot(sid);
    if (binding && matchesConnected(record, connected) && rawRecordMatchesBinding(record, *binding))
      return registerContextLocked(id, record, handle, bearer, serving);
    // Stale: every context of the attachment goes with it.
    clearAttachmentLocked(id);
  }

  const RawChannelIDs ids = rawChannelIDs(record);
  const auto connected = supervisor_->ConnectedAttachmentSnapshot(sid);
  if (connected) {
    if (!matchesConnected(record, connected)) return failedComposition(ErrConnectedBinding);
  } else {
    auto a = supervisor_->Attachment(sid);
    if (!a) return base::Fail(ErrSupervisorAttachment);
    const auto consent = a->Consent();
    if (!consent || !rawRecordMatchesConsent(record, a->Proposal, *consent))
      return failedComposition(ErrSupervisorConsent);
    const attachsupervisor::ChannelBinding channelBinding{
        consent->ConsentRecordHash, consent->GrantHash, a->Proposal.ControllerIdentity,
        consent->TranscriptHash};
    if (ids.ChannelID.IsZero() || sid.IsZero() || a->BootGeneration.IsZero() ||
        base::crypto::IsAllZero(channelBinding.ConsentRecordHash) ||
        base::crypto::IsAllZero(channelBinding.GrantHash) ||
        base::crypto::IsAllZero(channelBinding.ControllerIdentity) ||
        base::crypto::IsAllZero(channelBinding.TranscriptHash))
      return failedComposition(ErrChannelPublication);
    auto channel = std::make_shared<attachsupervisor::Channel>(
        ids.ChannelID, sid, a->BootGeneration, attachsupervisor::Route::kDirectCompanion,
        channelBinding);
    base::Error err = supervisor_->ReserveChannel(sid, channel, ids.Slot, 1);
    if (!err)
      err = supervisor_->AdvanceChannel(sid, ids.ChannelID,
                                        attachsupervisor::ChannelState::kHandshaking);
    if (!err) err = supervisor_->BindChannel(sid, ids.ChannelID);
    if (err) return failedComposition(ErrChannelPublication);
  }

  auto handle = supervisor_->InstallApplicationHandle(sid, ids.ChannelID, nullptr);
  if (!handle) return base::Fail(ErrHandleUnavailable);
  auto r = resolver();
  auto binding =
      r ? r->ResolveApplicationBinding(neverCancelled(), *handle, at)
        : base::Result<attachsupervisor::BindingSnapshot>(base::Fail(ErrApplicationBinding));
  if (!binding || !rawRecordMatchesBinding(record, *binding)) {
    if (r) r->CloseApplicationBinding(*handle);
    return base::Fail(ErrApplicationBinding);
  }
  bindings_[id] = *handle;
  return registerContextLocked(id, record, *handle, bearer, serving);
}

base::Result<std::shared_ptr<AuthenticatedAttachment>> Manager::registerContextLocked(
    const AttachmentID& id, const cspcurl::Record& record,
    const attachsupervisor::ChannelKey& handle, const cspcurl::AttachmentBearer& bearer,
    const cspcurl::Binding& serving) {
  if (!contextRoomLocked(id)) return base::Fail(ErrContextLimit);
  auto lease = supervisor_->AcquireAuthenticatedContext(supervisorID(id), boot_);
  if (!lease) return base::Fail(lease.error());
  const std::uint64_t key = ++nextContext_;
  authenticatedState state;
  state.id = id;
  state.capabilities = record.EffectiveCapabilities;
  state.grantVersion = record.GrantVersion;
  state.expiresAt = expiryInstant(record);
  state.handle = handle;
  state.bearer = bearer;
  state.binding = serving;
  state.record = record;
  state.quota = std::move(*lease);
  contexts_.emplace(key, std::move(state));
  ++contextUse_[id];
  return std::shared_ptr<AuthenticatedAttachment>(
      new AuthenticatedAttachment(shared_from_this(), key));
}

// ---- Revalidation ---------------------------------------------------------------------

base::Result<Manager::revalidated> Manager::revalidateContextLocked(
    const base::Context* ctx, const AuthenticatedAttachment* attachment, Instant now) {
  if (attachment == nullptr || attachment->manager_.get() != this || internal::isZero(now) ||
      ctx == nullptr || ctx->Done())
    return base::Fail(ErrContextProvenance);
  auto it = contexts_.find(attachment->key_);
  if (it == contexts_.end()) return base::Fail(ErrContextUnavailable);
  if (it->second.handle.IsZero() || !currentBoot()) {
    invalidateContextLocked(attachment->key_);
    return base::Fail(ErrContextUnavailable);
  }
  authenticatedState& state = it->second;
  const AttachmentID id = state.id;
  auto fresh = broker_->Authenticate(state.bearer, state.binding, now);
  if (!fresh || !recordOfBoot(*fresh) || !idEquals(*fresh, supervisorID(id))) {
    clearAttachmentLocked(id);
    return base::Fail(base::Error::Typed(std::make_shared<DurableAuthorityChanged>(id),
                                         ErrDurableAuthorityChanged));
  }
  const auto connected = supervisor_->ConnectedAttachmentSnapshot(supervisorID(id));
  auto r = resolver();
  auto binding =
      r ? r->ResolveApplicationBinding(*ctx, state.handle, wallOf(now))
        : base::Result<attachsupervisor::BindingSnapshot>(base::Fail(ErrSupervisorAuthority));
  if (binding && matchesConnected(*fresh, connected) && rawRecordMatchesBinding(*fresh, *binding)) {
    state.record = *fresh;
    return revalidated{&state, *binding};
  }
  invalidateContextLocked(attachment->key_);
  return base::Fail(ErrSupervisorAuthority);
}

void Manager::reconcileDurableAuthorityChange(const base::Error& err) {
  const auto* changed = base::As<DurableAuthorityChanged>(err);
  if (changed == nullptr || base::crypto::IsAllZero(changed->ID)) return;
  (void)revokeSupervisor(changed->ID, kReasonDurableAuthorityChanged);
}

// ---- Per-request operations -------------------------------------------------------------

base::Result<ApplicationAuthorization> Manager::ResolveApplication(
    const base::Context* ctx, const std::shared_ptr<AuthenticatedAttachment>& attachment,
    Instant now) {
  if (!attachment || ctx == nullptr) return base::Fail(ErrContextRejected);
  std::unique_lock lock(mu_);
  auto v = revalidateContextLocked(ctx, attachment.get(), now);
  if (!v) {
    lock.unlock();
    reconcileDurableAuthorityChange(v.error());
    return base::Fail(v.error());
  }
  return ApplicationAuthorization{v->state->id, v->binding, v->state->capabilities};
}

base::Result<attachsupervisor::BindingSnapshot> Manager::Resolve(
    const base::Context* ctx, const std::shared_ptr<AuthenticatedAttachment>& attachment,
    Instant now) {
  auto app = ResolveApplication(ctx, attachment, now);
  if (!app) return base::Fail(app.error());
  return app->Binding;
}

base::Result<std::shared_ptr<ApplicationRuntimeRegistration>> Manager::RegisterApplicationRuntime(
    const base::Context* ctx, const std::shared_ptr<AuthenticatedAttachment>& attachment,
    const std::shared_ptr<ApplicationRuntimeTarget>& target, Instant now) {
  if (!attachment || !target || ctx == nullptr) return base::Fail(ErrRuntimeRegistration);
  std::unique_lock lock(mu_);
  auto v = revalidateContextLocked(ctx, attachment.get(), now);
  if (!v) {
    lock.unlock();
    reconcileDurableAuthorityChange(v.error());
    return base::Fail(v.error());
  }
  const attachsupervisor::ChannelID channel = rawChannelIDs(v->state->record).ChannelID;
  const AttachmentID id = v->state->id;
  auto runtime = std::make_shared<applicationRuntime>(v->state->handle, target);
  lock.unlock();
  if (base::Error err = supervisor_->RegisterApplicationRuntime(supervisorID(id), channel, runtime))
    return base::Fail(err);
  return std::make_shared<ApplicationRuntimeRegistration>(weak_from_this(), channel,
                                                          std::move(runtime));
}

base::Result<std::shared_ptr<attachsupervisor::BindingEffectLease>> Manager::AcquireEffect(
    const base::Context* ctx, const std::shared_ptr<AuthenticatedAttachment>& attachment,
    Instant now) {
  if (!attachment || ctx == nullptr) return base::Fail(ErrContextRejected);
  std::unique_lock lock(mu_);
  auto v = revalidateContextLocked(ctx, attachment.get(), now);
  if (!v) {
    lock.unlock();
    reconcileDurableAuthorityChange(v.error());
    return base::Fail(v.error());
  }
  auto r = resolver();
  auto lease = r ? r->AcquireApplicationEffect(*ctx, v->state->handle, wallOf(now))
                 : base::Result<std::shared_ptr<attachsupervisor::BindingEffectLease>>(
                       base::Fail(ErrEffectAuthority));
  if (lease && *lease && rawRecordMatchesBinding(v->state->record, (*lease)->Snapshot()))
    return lease;
  if (lease && *lease) (*lease)->Release();
  invalidateContextLocked(attachment->key_);
  return base::Fail(ErrEffectAuthority);
}

// ---- The context handle and the registration -------------------------------------------

AuthenticatedAttachment::~AuthenticatedAttachment() { (void)Close(); }

base::Error AuthenticatedAttachment::Close() {
  std::lock_guard lock(manager_->mu_);
  manager_->invalidateContextLocked(key_);
  return base::Error();
}

cspcurl::AttachmentID AuthenticatedAttachment::AttachmentID() const {
  std::lock_guard lock(manager_->mu_);
  auto it = manager_->contexts_.find(key_);
  return it == manager_->contexts_.end() ? cspcurl::AttachmentID{} : it->second.id;
}

std::vector<std::string> AuthenticatedAttachment::Capabilities() const {
  std::lock_guard lock(manager_->mu_);
  auto it = manager_->contexts_.find(key_);
  return it == manager_->contexts_.end() ? std::vector<std::string>{} : it->second.capabilities;
}

std::uint64_t AuthenticatedAttachment::GrantVersion() const {
  std::lock_guard lock(manager_->mu_);
  auto it = manager_->contexts_.find(key_);
  return it == manager_->contexts_.end() ? 0 : it->second.grantVersion;
}

Instant AuthenticatedAttachment::ExpiresAt() const {
  std::lock_guard lock(manager_->mu_);
  auto it = manager_->contexts_.find(key_);
  return it == manager_->contexts_.end() ? Instant{} : it->second.expiresAt;
}

void ApplicationRuntimeRegistration::Unregister() {
  std::call_once(once_, [this] {
    auto manager = manager_.lock();
    if (!manager || !manager->supervisor_ || !runtime_) return;
    manager->supervisor_->UnregisterApplicationRuntime(channelID_, runtime_.get());
  });
}

}  // namespace cspcurlruntime
