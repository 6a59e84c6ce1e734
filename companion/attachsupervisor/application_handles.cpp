#include "companion/attachsupervisor/application_handles.h"

#include <mutex>
#include <shared_mutex>

#include "companion/attachsupervisor/companion_supervisor.h"

namespace attachsupervisor {

class applicationEffectLease final : public BindingEffectLease {
 public:
  applicationEffectLease(std::shared_ptr<ApplicationHandleRegistry> registry, BindingPtr entry,
                         BindingSnapshot snapshot)
      : registry_(std::move(registry)), entry_(std::move(entry)), snapshot_(snapshot) {}

  void Release() override {
    std::call_once(once_, [this] {
      if (!registry_ || !entry_) return;
      std::lock_guard lock(registry_->mu_);
      if (entry_->active > 0) --entry_->active;
    });
  }
  BindingSnapshot Snapshot() const override { return snapshot_; }

 private:
  const std::shared_ptr<ApplicationHandleRegistry> registry_;
  const BindingPtr entry_;
  const BindingSnapshot snapshot_;
  std::once_flag once_;
};

void ChannelFinalizationLease::Release() {
  std::call_once(once_, [this] {
    if (!registry_ || !entry_) return;
    {
      std::lock_guard lock(registry_->mu_);
      released_ = true;
      if (entry_->terminal > 0) --entry_->terminal;
    }
    registry_->terminalChanged_.notify_all();
  });
}

bool ChannelFinalizationLease::activeFor(const ApplicationHandleRegistry* registry,
                                         const MobileDetachFinalizationTarget& target) const {
  if (!registry_ || registry != registry_.get() || !entry_) return false;
  std::lock_guard lock(registry_->mu_);
  const applicationHandleBinding& b = *entry_;
  return !released_ && b.terminal > 0 && !b.closed && !b.terminalClosing &&
         b.attachment == target.AttachmentID && b.boot == target.Boot && b.slot == target.Slot &&
         b.generation == target.Generation && snapshot_.AttachmentID == target.AttachmentID &&
         snapshot_.BootGeneration == target.Boot && snapshot_.ChannelSlotID == target.Slot &&
         snapshot_.ChannelGeneration == target.Generation;
}

base::Result<ChannelKey> ApplicationHandleRegistry::Install(const AttachmentID& attachment,
                                                            const ChannelID& channel,
                                                            base::Reader* random) {
  auto supervisor = supervisor_.lock();
  if (!supervisor || attachment.IsZero() || channel.IsZero())
    return base::Fail(ErrHandleInstallation);
  std::array<std::uint8_t, 32> bytes{};
  base::Reader& source = random != nullptr ? *random : SystemRandomReader();
  const base::IOResult read = base::ReadFull(source, base::MutableByteView(bytes));
  if (read.err || base::crypto::IsAllZero(bytes)) return base::Fail(ErrHandleRandomness);
  const attachsupervisor::ChannelKey key(bytes);

  std::shared_lock sup(supervisor->mu_);
  std::lock_guard lock(mu_);
  const CompanionSupervisor& s = *supervisor;
  auto bound = s.channels_->Binding(channel);
  auto a = s.attachments_->Get(attachment);
  auto snapshot = a ? a->connectedSnapshot(s.boot_) : std::nullopt;
  if (s.state_ != SupervisorState::kServing || !bound || !snapshot ||
      !(bound->Channel->AttachmentID == attachment) ||
      !(bound->Channel->BootGeneration == s.boot_) || !(snapshot->BootGeneration == s.boot_) ||
      bound->Generation == 0)
    return base::Fail(ErrBoundChannelUnavailable);
  if (handles_.contains(key)) return base::Fail(ErrHandleCollision);
  for (const auto& [k, b] : handles_)
    if (!b->closed && b->channel == channel) return base::Fail(ErrHandleAlreadyInstalled);
  auto b = std::make_shared<applicationHandleBinding>();
  b->attachment = attachment;
  b->channel = channel;
  b->boot = s.boot_;
  b->slot = bound->Slot;
  b->generation = bound->Generation;
  handles_[key] = std::move(b);
  return key;
}

base::Result<BindingSnapshot> ApplicationHandleRegistry::snapshotLocked(
    const CompanionSupervisor& s, const BindingPtr& binding, base::WallTime now) const {
  if (!binding || binding->closed) return base::Fail(ErrHandleUnavailable);
  auto a = s.attachments_->Get(binding->attachment);
  auto snapshot = a ? a->connectedSnapshot(s.boot_) : std::nullopt;
  auto bound = s.channels_->Binding(binding->channel);
  if (s.state_ != SupervisorState::kServing || !snapshot || !bound || !(binding->boot == s.boot_) ||
      !(snapshot->BootGeneration == s.boot_) || !(snapshot->ID == binding->attachment) ||
      !(bound->Channel->AttachmentID == binding->attachment) ||
      !(bound->Channel->BootGeneration == binding->boot) || !(bound->Slot == binding->slot) ||
      bound->Generation != binding->generation ||
      !base::crypto::ConstantTimeEqual(bound->Channel->Binding.ConsentRecordHash,
                                       snapshot->Consent.ConsentRecordHash) ||
      !base::crypto::ConstantTimeEqual(bound->Channel->Binding.GrantHash,
                                       snapshot->Consent.GrantHash) ||
      !base::crypto::ConstantTimeEqual(bound->Channel->Binding.ControllerIdentity,
                                       snapshot->Proposal.ControllerIdentity))
    return base::Fail(ErrHandleBindingChanged);
  const auto& consent = snapshot->Consent;
  const bool bounded = consent.Lifetime == cspsupervisor::kLifetimeBounded;
  if (bounded && !(now < consent.AuthorizationExpiry)) return base::Fail(ErrAuthorizationExpired);
  BindingSnapshot out;
  out.AttachmentID = binding->attachment;
  out.GrantVersion = consent.GrantVersion;
  out.ConsentRecordHash = consent.ConsentRecordHash;
  out.EffectiveGrantHash = consent.GrantHash;
  out.BootGeneration = binding->boot;
  out.ChannelSlotID = binding->slot;
  out.ChannelGeneration = binding->generation;
  out.AuthorizationExpiry = bounded ? consent.AuthorizationExpiry : base::WallTime();
  return out;
}

base::Error ApplicationHandleRegistry::installLocked(const attachsupervisor::ChannelKey& key,
                                                     BindingPtr binding) {
  if (key.IsZero() || !binding) return ErrHandleInstallation;
  if (handles_.contains(key)) return ErrHandleCollision;
  handles_.emplace(key, std::move(binding));
  return base::Error();
}

BindingPtr ApplicationHandleRegistry::findLocked(const attachsupervisor::ChannelKey& key) const {
  auto it = handles_.find(key);
  return it == handles_.end() ? nullptr : it->second;
}

base::Result<BindingSnapshot> ApplicationHandleRegistry::resolveLocked(
    const CompanionSupervisor& supervisor, const attachsupervisor::ChannelKey& key,
    base::WallTime now) const {
  auto b = findLocked(key);
  if (!b) return base::Fail(ErrHandleUnavailable);
  return snapshotLocked(supervisor, b, now);
}

base::Result<BindingSnapshot> ApplicationHandleRegistry::ResolveApplicationBinding(
    const base::Context& ctx, const attachsupervisor::ChannelKey& key, base::WallTime now) {
  auto supervisor = supervisor_.lock();
  if (!supervisor || key.IsZero() || now.IsZero() || ctx.Done())
    return base::Fail(ErrHandleResolution);
  std::shared_lock sup(supervisor->mu_);
  std::lock_guard lock(mu_);
  return resolveLocked(*supervisor, key, now);
}

base::Result<std::shared_ptr<BindingEffectLease>>
ApplicationHandleRegistry::AcquireApplicationEffect(const base::Context& ctx,
                                                    const attachsupervisor::ChannelKey& key,
                                                    base::WallTime now) {
  auto supervisor = supervisor_.lock();
  if (!supervisor || key.IsZero() || now.IsZero() || ctx.Done())
    return base::Fail(ErrEffectAcquisition);
  std::shared_lock sup(supervisor->mu_);
  std::lock_guard lock(mu_);
  auto b = findLocked(key);
  if (!b) return base::Fail(ErrHandleUnavailable);
  auto snapshot = snapshotLocked(*supervisor, b, now);
  if (!snapshot) return base::Fail(snapshot.error());
  ++b->active;
  return std::shared_ptr<BindingEffectLease>(
      std::make_shared<applicationEffectLease>(shared_from_this(), b, *snapshot));
}

base::Result<std::shared_ptr<ChannelFinalizationLease>>
ApplicationHandleRegistry::acquireChannelFinalizationLocked(const AttachmentID& attachment,
                                                            const BootGeneration& boot,
                                                            const ChannelSlotID& slot,
                                                            std::uint64_t generation,
                                                            base::WallTime now) {
  auto supervisor = supervisor_.lock();
  if (!supervisor || attachment.IsZero() || boot.IsZero() || slot.IsZero() || generation == 0 ||
      now.IsZero())
    return base::Fail(ErrFinalizationAcquisition);
  std::lock_guard lock(mu_);
  BindingPtr match;
  for (const auto& [k, b] : handles_) {
    if (b->closed || b->terminalClosing || b->terminalWaiters > 0) continue;
    if (!(b->attachment == attachment) || !(b->boot == boot) || !(b->slot == slot) ||
        b->generation != generation)
      continue;
    if (match) return base::Fail(ErrFinalizationAmbiguous);
    match = b;
  }
  if (!match) return base::Fail(ErrHandleUnavailable);
  auto snapshot = snapshotLocked(*supervisor, match, now);
  if (!snapshot) return base::Fail(snapshot.error());
  ++match->terminal;
  return std::make_shared<ChannelFinalizationLease>(shared_from_this(), match, *snapshot);
}

std::vector<BindingPtr> ApplicationHandleRegistry::selectChannelLocked(
    const ChannelID& channel) const {
  std::vector<BindingPtr> out;
  for (const auto& [k, b] : handles_)
    if (!b->closed && b->channel == channel) out.push_back(b);
  return out;
}

std::vector<BindingPtr> ApplicationHandleRegistry::selectAttachmentLocked(
    const AttachmentID& attachment) const {
  std::vector<BindingPtr> out;
  for (const auto& [k, b] : handles_)
    if (!b->closed && b->attachment == attachment) out.push_back(b);
  return out;
}

std::vector<BindingPtr> ApplicationHandleRegistry::selectAllLocked() const {
  std::vector<BindingPtr> out;
  for (const auto& [k, b] : handles_) out.push_back(b);
  return out;
}

std::vector<BindingPtr> ApplicationHandleRegistry::markTerminalLocked(
    const std::vector<BindingPtr>& selected) {
  std::vector<BindingPtr> out;
  for (const auto& b : selected) {
    if (b->closed || b->terminalClosing) continue;
    ++b->terminalWaiters;
    out.push_back(b);
  }
  return out;
}

bool ApplicationHandleRegistry::finalizingLocked(const std::vector<BindingPtr>& marked) const {
  for (const auto& b : marked)
    if (b->terminal > 0) return true;
  return false;
}

void ApplicationHandleRegistry::unmarkTerminalLocked(const std::vector<BindingPtr>& marked) {
  for (const auto& b : marked)
    if (b->terminalWaiters > 0) --b->terminalWaiters;
  terminalChanged_.notify_all();
}

void ApplicationHandleRegistry::waitTerminalLocked(std::unique_lock<std::mutex>& lock,
                                                   const std::vector<BindingPtr>& marked) {
  terminalChanged_.wait(lock, [&] { return !finalizingLocked(marked); });
}

void ApplicationHandleRegistry::waitTerminal(const std::vector<BindingPtr>& marked) {
  std::unique_lock lock(mu_);
  waitTerminalLocked(lock, marked);
}

std::vector<BindingPtr> ApplicationHandleRegistry::beginTerminalCloseLocked(
    const std::vector<BindingPtr>& marked) {
  std::vector<BindingPtr> out;
  for (const auto& b : marked) {
    if (b->terminalWaiters > 0) --b->terminalWaiters;
    if (b->closed || b->terminalClosing) continue;
    b->terminalClosing = true;
    out.push_back(b);
  }
  terminalChanged_.notify_all();
  return out;
}

void ApplicationHandleRegistry::commitTerminalCloseLocked(const std::vector<BindingPtr>& closing) {
  for (auto it = handles_.begin(); it != handles_.end();) {
    bool listed = false;
    for (const auto& b : closing) listed = listed || b == it->second;
    if (listed) {
      it->second->closed = true;
      it->second->terminalClosing = true;
      it = handles_.erase(it);
    } else {
      ++it;
    }
  }
}

void ApplicationHandleRegistry::abortTerminalCloseLocked(const std::vector<BindingPtr>& closing) {
  for (const auto& b : closing)
    if (!b->closed) b->terminalClosing = false;
  terminalChanged_.notify_all();
}

void ApplicationHandleRegistry::closeSelectionLocked(std::unique_lock<std::mutex>& lock,
                                                     const std::vector<BindingPtr>& selected) {
  auto marked = markTerminalLocked(selected);
  waitTerminalLocked(lock, marked);
  commitTerminalCloseLocked(beginTerminalCloseLocked(marked));
}

void ApplicationHandleRegistry::CloseApplicationBinding(const attachsupervisor::ChannelKey& key) {
  std::unique_lock lock(mu_);
  auto b = findLocked(key);
  if (!b) return;
  closeSelectionLocked(lock, {b});
}

void ApplicationHandleRegistry::CloseChannel(const ChannelID& channel) {
  std::unique_lock lock(mu_);
  closeSelectionLocked(lock, selectChannelLocked(channel));
}

void ApplicationHandleRegistry::CloseAttachment(const AttachmentID& attachment) {
  std::unique_lock lock(mu_);
  closeSelectionLocked(lock, selectAttachmentLocked(attachment));
}

void ApplicationHandleRegistry::CloseAll() {
  std::unique_lock lock(mu_);
  closeSelectionLocked(lock, selectAllLocked());
}

std::size_t ApplicationHandleRegistry::waitingInventory() const {
  std::lock_guard lock(mu_);
  return handles_.size();
}

}  // namespace attachsupervisor
