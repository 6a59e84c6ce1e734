#include "companion/attachsupervisor/resource_coordinator.h"

#include <algorithm>
#include <set>
#include <utility>

namespace attachsupervisor {
namespace {

bool Expired(base::WallTime now, base::WallTime expiresAt) {
  return now.IsZero() || !(now < expiresAt);
}

// One copy per (owner, operation) of the leases `pick` accepts, with `state`.
template <typename Held, typename Pick>
std::vector<ResourceLease> PerOperation(const Held& held, ResourceState state, Pick pick) {
  std::vector<ResourceLease> out;
  std::set<std::pair<AttachmentID::Array, OperationID::Array>> seen;
  for (const auto& [key, entry] : held) {
    const ResourceLease& lease = entry->lease;
    if (!pick(lease)) continue;
    if (!seen.emplace(lease.Owner.bytes(), lease.OperationID.bytes()).second) continue;
    out.push_back(lease);
    out.back().State = state;
  }
  return out;
}

}  // namespace

std::string ResourceRef::key() const {
  std::string out = Class < 10 ? "0" : "";
  out += std::to_string(Class);
  out += ':';
  out += Name;
  return out;
}

base::Error ResourceRef::validate() const {
  if (Class < 1 || Class > 8 || Name.empty() || Name.size() > kMaxResourceNameBytes)
    return ErrResourceReference;
  for (unsigned char c : Name)
    if (c < 0x21 || c > 0x7E) return ErrResourceNameNotVisibleASCII;
  return base::Error();
}

base::Result<std::vector<ResourceRef>> canonicalResources(std::span<const ResourceRef> resources) {
  if (resources.empty() || resources.size() > kMaxResourcesPerSet)
    return base::Fail(ErrResourceSet);
  for (const ResourceRef& r : resources)
    if (auto err = r.validate()) return base::Fail(err);
  std::vector<ResourceRef> out(resources.begin(), resources.end());
  std::sort(out.begin(), out.end(), [](const ResourceRef& a, const ResourceRef& b) {
    return a.Class != b.Class ? a.Class < b.Class : a.Name < b.Name;
  });
  for (std::size_t i = 1; i < out.size(); ++i)
    if (out[i] == out[i - 1]) return base::Fail(ErrDuplicateResource);
  return out;
}

std::shared_ptr<ResourceCoordinator> NewResourceCoordinator(base::WallClock& wall) {
  return std::make_shared<ResourceCoordinator>(wall);
}

base::WallTime ResourceCoordinator::nowLocked(const AttachmentID& owner) const {
  auto it = maintenance_.find(owner);
  return it != maintenance_.end() ? it->second() : wall_.Now();
}

int ResourceCoordinator::heldCountLocked(const AttachmentID& owner) const {
  auto it = perAttachmentHeld_.find(owner);
  return it == perAttachmentHeld_.end() ? 0 : it->second;
}

void ResourceCoordinator::setMaintenanceClock(const AttachmentID& owner, OwnerClock clock) {
  std::lock_guard lock(mu_);
  maintenance_.try_emplace(owner, std::move(clock));
}

base::Result<ResourceCoordinator::WaiterPtr> ResourceCoordinator::enqueue(
    const AttachmentID& owner, const OperationID& operation, std::span<const ResourceRef> resources,
    base::WallTime expiresAt) {
  if (owner.IsZero() || operation.IsZero() || expiresAt.IsZero())
    return base::Fail(ErrResourceAcquisition);
  auto canonical = canonicalResources(resources);
  if (!canonical) return base::Fail(canonical.error());
  auto w = std::make_shared<resourceWaiter>();
  w->owner = owner;
  w->operation = operation;
  w->resources = *std::move(canonical);
  // Keys sort as the references do: two-digit class, then the name.
  for (const ResourceRef& r : w->resources) w->keys.push_back(r.key());
  w->expiresAt = expiresAt;

  std::lock_guard lock(mu_);
  const base::WallTime now = nowLocked(owner);
  if (stopped_ || static_cast<int>(waiters_.size()) >= kMaxWaitingResourceRequests ||
      heldCountLocked(owner) + static_cast<int>(w->keys.size()) > kMaxHeldResourcesPerOwner ||
      Expired(now, expiresAt))
    return base::Fail(ErrResourceQuotaOrLifecycle);
  waiters_.push_back(w);
  dispatchLocked();
  return w;
}

base::Result<ResourceLease> ResourceCoordinator::Acquire(const base::Context& ctx,
                                                         const AttachmentID& owner,
                                                         const OperationID& operation,
                                                         std::span<const ResourceRef> resources,
                                                         base::WallTime expiresAt) {
  auto w = enqueue(owner, operation, resources, expiresAt);
  if (!w) return base::Fail(w.error());
  auto result = (*w)->result.Take(ctx);
  if (result) return *std::move(result);
  return base::Fail(withdraw(*w, result.error()));
}

base::Error ResourceCoordinator::withdraw(const WaiterPtr& w, base::Error ctxErr) {
  std::lock_guard lock(mu_);
  if (!w->cancelled) {
    w->cancelled = true;
    removeWaiterLocked(w);
    dispatchLocked();
    return ctxErr;
  }
  // Settled while the wait gave up: the result was dropped unseen. A grant
  // is given back, and only the lease this request received; the
  // operation's other leases are its caller's to release.
  if (!w->granted) return w->refusal;
  if (dropLeaseLocked(w->granted)) dispatchLocked();
  return ctxErr;
}

bool ResourceCoordinator::canGrantLocked(const resourceWaiter& w, const WantedKeys& wanted) const {
  if (heldCountLocked(w.owner) + static_cast<int>(w.keys.size()) > kMaxHeldResourcesPerOwner)
    return false;
  for (const std::string& key : w.keys)
    if (held_.contains(key) || wanted.contains(key)) return false;
  return true;
}

void ResourceCoordinator::settleLocked(resourceWaiter& w, base::Error err) {
  w.cancelled = true;
  w.refusal = err;
  w.result.Offer(base::Fail(std::move(err)));
}

void ResourceCoordinator::dispatchLocked() {
  grantWalkLocked();
  compactWaitersLocked();
}

void ResourceCoordinator::grantWalkLocked() {
  // The keys of the earlier requests that are still waiting at this point
  // of the walk (neither granted nor expired in it), gathered as the walk
  // goes, so that each request is checked against them in one look instead
  // of a walk over every earlier request.
  WantedKeys wanted;
  for (const WaiterPtr& waiter : waiters_) {
    resourceWaiter& w = *waiter;
    if (w.cancelled) continue;
    const base::WallTime now = nowLocked(w.owner);
    if (Expired(now, w.expiresAt)) {
      settleLocked(w, ErrResourceRequestExpired);
      continue;
    }
    if (!canGrantLocked(w, wanted)) {
      wanted.insert(w.keys.begin(), w.keys.end());
      continue;
    }
    auto lease = std::make_shared<heldLease>(
        heldLease{{w.owner, w.operation, w.resources, ResourceState::kHeld, now, w.expiresAt}});
    for (const std::string& key : w.keys) held_[key] = lease;
    perAttachmentHeld_[w.owner] += static_cast<int>(w.keys.size());
    w.cancelled = true;
    w.granted = lease;
    w.result.Offer(lease->lease);
  }
}

void ResourceCoordinator::compactWaitersLocked() {
  std::erase_if(waiters_, [](const WaiterPtr& w) { return w->cancelled; });
}

void ResourceCoordinator::removeWaiterLocked(const WaiterPtr& waiter) {
  std::erase(waiters_, waiter);
}

void ResourceCoordinator::dropKeyLocked(
    std::map<std::string, std::shared_ptr<heldLease>>::iterator it) {
  auto count = perAttachmentHeld_.find(it->second->lease.Owner);
  if (count != perAttachmentHeld_.end() && --count->second <= 0) perAttachmentHeld_.erase(count);
  held_.erase(it);
}

bool ResourceCoordinator::dropLeaseLocked(const std::shared_ptr<heldLease>& lease) {
  bool dropped = false;
  for (const ResourceRef& r : lease->lease.Resources) {
    auto it = held_.find(r.key());
    if (it == held_.end() || it->second != lease) continue;
    dropKeyLocked(it);
    dropped = true;
  }
  return dropped;
}

base::Error ResourceCoordinator::Release(const AttachmentID& owner, const OperationID& operation) {
  std::lock_guard lock(mu_);
  // Every key of the operation is checked before any is removed, so that a
  // refusal leaves the holdings as they were.
  std::vector<std::map<std::string, std::shared_ptr<heldLease>>::iterator> mine;
  for (auto it = held_.begin(); it != held_.end(); ++it) {
    if (!(it->second->lease.OperationID == operation)) continue;
    if (!(it->second->lease.Owner == owner)) return ErrResourceOwner;
    mine.push_back(it);
  }
  if (mine.empty()) return ErrResourceLeaseNotFound;
  for (auto it : mine) dropKeyLocked(it);
  dispatchLocked();
  return base::Error();
}

void ResourceCoordinator::RevokeAttachment(const AttachmentID& owner) {
  std::lock_guard lock(mu_);
  for (const WaiterPtr& w : waiters_)
    if (!w->cancelled && w->owner == owner) settleLocked(*w, ErrResourceRequestRevoked);
  compactWaitersLocked();
  std::erase_if(held_, [&](const auto& entry) { return entry.second->lease.Owner == owner; });
  perAttachmentHeld_.erase(owner);
  maintenance_.erase(owner);
  dispatchLocked();
}

std::vector<ResourceLease> ResourceCoordinator::expire(const OwnersClock& clock) {
  std::lock_guard lock(mu_);
  std::vector<ResourceLease> out;
  std::set<std::pair<AttachmentID::Array, OperationID::Array>> seen;
  for (auto it = held_.begin(); it != held_.end();) {
    const ResourceLease& lease = it->second->lease;
    if (!Expired(clock(lease.Owner), lease.ExpiresAt)) {
      ++it;
      continue;
    }
    if (seen.emplace(lease.Owner.bytes(), lease.OperationID.bytes()).second) {
      out.push_back(lease);
      out.back().State = ResourceState::kExpired;
    }
    dropKeyLocked(it++);
  }
  for (const WaiterPtr& w : waiters_)
    if (!w->cancelled && Expired(clock(w->owner), w->expiresAt))
      settleLocked(*w, ErrResourceRequestExpired);
  compactWaitersLocked();
  dispatchLocked();
  return out;
}

std::vector<ResourceLease> ResourceCoordinator::Expire(base::WallTime now) {
  return expire([now](const AttachmentID&) { return now; });
}

std::vector<ResourceLease> ResourceCoordinator::expireMaintenance() {
  // Called with mu_ held, as nowLocked requires.
  return expire([this](const AttachmentID& owner) { return nowLocked(owner); });
}

std::vector<ResourceLease> ResourceCoordinator::EmergencyStop() {
  std::lock_guard lock(mu_);
  stopped_ = true;
  for (const WaiterPtr& w : waiters_)
    if (!w->cancelled) settleLocked(*w, ErrResourceCoordinatorStopped);
  waiters_.clear();
  auto out =
      PerOperation(held_, ResourceState::kOrphaned, [](const ResourceLease&) { return true; });
  held_.clear();
  perAttachmentHeld_.clear();
  maintenance_.clear();
  return out;
}

std::vector<ResourceLease> ResourceCoordinator::Snapshot(const AttachmentID& owner) const {
  std::lock_guard lock(mu_);
  return PerOperation(held_, ResourceState::kHeld,
                      [&](const ResourceLease& lease) { return lease.Owner == owner; });
}

ResourceInventory ResourceCoordinator::waitingInventory() const {
  std::lock_guard lock(mu_);
  int waiting = 0;
  for (const WaiterPtr& w : waiters_)
    if (!w->cancelled) ++waiting;
  return {static_cast<int>(held_.size()), waiting};
}

}  // namespace attachsupervisor
