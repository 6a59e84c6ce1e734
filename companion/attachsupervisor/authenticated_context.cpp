#include "companion/attachsupervisor/authenticated_context.h"

#include <limits>

namespace attachsupervisor {

void AuthenticatedContextLease::Release() {
  std::call_once(once_, [this] {
    if (registry_) registry_->release(id_, boot_);
  });
}

std::shared_ptr<AuthenticatedContextRegistry> newAuthenticatedContextRegistry(BootGeneration boot) {
  return std::make_shared<AuthenticatedContextRegistry>(boot);
}

base::Result<std::shared_ptr<AuthenticatedContextLease>> AuthenticatedContextRegistry::acquire(
    const AttachmentID& attachment, const BootGeneration& boot) {
  // Leases refer to their registry: one that no shared pointer owns has no
  // reference to hand out, and refuses rather than throw.
  std::shared_ptr<AuthenticatedContextRegistry> self = weak_from_this().lock();
  if (!self || attachment.IsZero() || boot.IsZero()) return base::Fail(ErrAuthenticatedContext);
  std::uint64_t id = 0;
  {
    std::lock_guard lock(mu_);
    auto owner = perOwner_.find(attachment);
    const int held = owner == perOwner_.end() ? 0 : owner->second;
    if (!(boot == boot_) || leases_.size() >= kMaxAuthenticatedContexts ||
        held >= kMaxAuthenticatedContextsPerAttachment ||
        next_ == std::numeric_limits<std::uint64_t>::max())
      return base::Fail(ErrAuthenticatedContextLimit);
    id = ++next_;
    leases_.emplace(id, attachment);
    ++perOwner_[attachment];
  }
  return std::make_shared<AuthenticatedContextLease>(std::move(self), boot_, id);
}

void AuthenticatedContextRegistry::release(std::uint64_t id, const BootGeneration& boot) {
  if (id == 0) return;
  std::lock_guard lock(mu_);
  if (!(boot == boot_)) return;
  auto it = leases_.find(id);
  if (it == leases_.end()) return;
  auto owner = perOwner_.find(it->second);
  if (owner != perOwner_.end() && --owner->second <= 0) perOwner_.erase(owner);
  leases_.erase(it);
}

void AuthenticatedContextRegistry::CloseAttachment(const AttachmentID& attachment) {
  if (attachment.IsZero()) return;
  std::lock_guard lock(mu_);
  std::erase_if(leases_, [&](const auto& entry) { return entry.second == attachment; });
  perOwner_.erase(attachment);
}

void AuthenticatedContextRegistry::CloseAll() {
  std::lock_guard lock(mu_);
  leases_.clear();
  perOwner_.clear();
}

std::size_t AuthenticatedContextRegistry::waitingInventory() const {
  std::lock_guard lock(mu_);
  return leases_.size();
}

}  // namespace attachsupervisor
