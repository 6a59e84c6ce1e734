#include "companion/attachsupervisor/application_runtimes.h"

#include <mutex>
#include <shared_mutex>

#include "companion/attachsupervisor/companion_supervisor.h"

namespace attachsupervisor {

// ---- Pending application connections -------------------------------------------------

base::Result<std::shared_ptr<ApplicationConnectionLease>>
CompanionSupervisor::AcquireApplicationConnection(const attachsupervisor::BootGeneration& boot,
                                                  const std::shared_ptr<ResourceLedger>& ledger,
                                                  std::shared_ptr<ClosableConnection> connection) {
  if (!ledger || !connection || boot.IsZero()) return base::Fail(ErrPendingConnection);
  std::unique_lock lock(mu_);
  if (!(boot == boot_) || ledger != applicationLedger_ || !accepting() ||
      applicationPending_.size() >= kMaxPendingConnections)
    return base::Fail(ErrPendingConnectionLimit);
  const std::uint64_t id = nextPendingID_ + 1;
  if (id == 0) return base::Fail(ErrPendingConnectionExhausted);
  nextPendingID_ = id;
  applicationPending_[id] = {connection, AttachmentID()};
  return std::make_shared<ApplicationConnectionLease>(weak_from_this(), boot, id,
                                                      std::move(connection));
}

std::size_t CompanionSupervisor::PendingApplicationConnections() const {
  std::shared_lock lock(mu_);
  return applicationPending_.size();
}

base::Error ApplicationConnectionLease::BindOwner(const AttachmentID& owner) {
  if (owner.IsZero()) return ErrPendingOwner;
  auto s = supervisor_.lock();
  if (!s) return ErrPendingLeaseUnavailable;
  std::unique_lock lock(s->mu_);
  auto it = s->applicationPending_.find(id_);
  if (it == s->applicationPending_.end() || !(boot_ == s->boot_)) return ErrPendingLeaseUnavailable;
  if (it->second.owner.IsZero()) {
    int others = 0;
    for (const auto& [id, p] : s->applicationPending_)
      if (id != id_ && p.owner == owner) ++others;
    if (others >= kMaxPendingConnectionsPerOwner) return ErrAttachmentPendingLimit;
    it->second.owner = owner;
  }
  if (!(it->second.owner == owner)) return ErrPendingOwnerSubstitution;
  return base::Error();
}

void ApplicationConnectionLease::finish() {
  std::call_once(once_, [this] {
    auto s = supervisor_.lock();
    if (!s) return;
    bool removed = false;
    {
      std::unique_lock lock(s->mu_);
      auto it = s->applicationPending_.find(id_);
      if (it != s->applicationPending_.end() && boot_ == s->boot_) {
        s->applicationPending_.erase(it);
        removed = true;
      }
    }
    if (!removed) return;
    if (connection_) connection_->Close();
    s->afterAttachmentTerminal();
  });
}

// ---- Runtime registration --------------------------------------------------------------

base::Error CompanionSupervisor::RegisterApplicationRuntime(
    const AttachmentID& attachment, const ChannelID& channel,
    std::shared_ptr<ApplicationChannelRuntime> runtime) {
  if (!runtime || attachment.IsZero() || channel.IsZero()) return ErrRuntimeRegistration;
  const attachsupervisor::ChannelKey key = runtime->ChannelKey();
  if (key.IsZero()) return ErrRuntimeRegistration;
  std::shared_lock sup(mu_);
  std::lock_guard reg(applicationHandles_->mu());
  auto bound = channels_->Binding(channel);
  auto b = applicationHandles_->findLocked(key);
  if (state_ != SupervisorState::kServing || !bound ||
      !(bound->Channel->AttachmentID == attachment) || !b || b->closed ||
      !(b->attachment == attachment) || !(b->channel == channel))
    return ErrRuntimeNoBinding;
  return applicationRuntimes_->add(attachment, channel, std::move(runtime));
}

void CompanionSupervisor::UnregisterApplicationRuntime(const ChannelID& channel,
                                                       const ApplicationChannelRuntime* runtime) {
  if (channel.IsZero() || runtime == nullptr) return;
  std::shared_ptr<ApplicationRuntimeRegistry> registry;
  {
    std::shared_lock sup(mu_);
    registry = applicationRuntimes_;
  }
  registry->remove(channel, runtime);
}

base::Result<std::shared_ptr<AuthenticatedContextLease>>
CompanionSupervisor::AcquireAuthenticatedContext(const AttachmentID& id,
                                                 const attachsupervisor::BootGeneration& boot) {
  if (id.IsZero() || boot.IsZero()) return base::Fail(ErrAuthenticatedContext);
  // The registry's acquire runs under the read lock, so a context can never
  // be leased for an attachment that a revoke has already moved on from.
  std::shared_lock sup(mu_);
  if (!accepting() || boot != boot_ || !authenticatedCurl_ || !attachments_)
    return base::Fail(ErrAuthenticatedContextOwner);
  auto a = attachments_->Get(id);
  if (!a || a->BootGeneration != boot || a->State() != AttachmentState::kConnected)
    return base::Fail(ErrAuthenticatedContextOwner);
  return authenticatedCurl_->acquire(id, boot);
}

// ---- ApplicationRuntimeRegistry -------------------------------------------------------

base::Error ApplicationRuntimeRegistry::add(const AttachmentID& owner, const ChannelID& channel,
                                            std::shared_ptr<ApplicationChannelRuntime> runtime) {
  std::lock_guard lock(mu_);
  if (channels_.contains(channel)) return ErrRuntimeAlreadyRegistered;
  channels_[channel] = {owner, std::move(runtime)};
  return base::Error();
}

void ApplicationRuntimeRegistry::remove(const ChannelID& channel,
                                        const ApplicationChannelRuntime* runtime) {
  std::lock_guard lock(mu_);
  auto it = channels_.find(channel);
  if (it != channels_.end() && it->second.runtime.get() == runtime) channels_.erase(it);
}

void ApplicationRuntimeRegistry::beginDrain(const ChannelID& channel, base::WallTime deadline) {
  if (channel.IsZero() || deadline.IsZero()) return;
  std::shared_ptr<ApplicationChannelRuntime> runtime;
  {
    std::lock_guard lock(mu_);
    auto it = channels_.find(channel);
    if (it != channels_.end()) runtime = it->second.runtime;
  }
  if (runtime) runtime->BeginDrain(deadline);
}

std::shared_ptr<ApplicationChannelRuntime> ApplicationRuntimeRegistry::take(
    const ChannelID& channel) {
  if (channel.IsZero()) return nullptr;
  std::lock_guard lock(mu_);
  auto it = channels_.find(channel);
  if (it == channels_.end()) return nullptr;
  auto runtime = std::move(it->second.runtime);
  channels_.erase(it);
  return runtime;
}

std::vector<std::shared_ptr<ApplicationChannelRuntime>> ApplicationRuntimeRegistry::takeAttachment(
    const AttachmentID& owner) {
  std::vector<std::shared_ptr<ApplicationChannelRuntime>> out;
  if (owner.IsZero()) return out;
  std::lock_guard lock(mu_);
  for (auto it = channels_.begin(); it != channels_.end();) {
    if (it->second.owner == owner) {
      out.push_back(std::move(it->second.runtime));
      it = channels_.erase(it);
    } else {
      ++it;
    }
  }
  return out;
}

std::vector<std::shared_ptr<ApplicationChannelRuntime>> ApplicationRuntimeRegistry::takeAll() {
  std::lock_guard lock(mu_);
  std::vector<std::shared_ptr<ApplicationChannelRuntime>> out;
  for (auto& [id, e] : channels_) out.push_back(std::move(e.runtime));
  channels_.clear();
  return out;
}

std::size_t ApplicationRuntimeRegistry::waitingInventory() const {
  std::lock_guard lock(mu_);
  return channels_.size();
}

}  // namespace attachsupervisor
