// The resource coordinator: exclusive, time-limited leases on named
// resources for the operations of attached controllers.
//
// An operation asks for a set of resources (each a class 1 to 8 and a
// visible-ASCII name) until an expiry time. The whole set is granted at once
// or the request waits in one queue in arrival order. A waiting request is
// granted once none of its resources is held and no earlier waiting request
// wants any of them, so requests for one resource are served in arrival
// order while a request for other resources is granted at once. One owner
// (attachment) holds at most 64 resources; at most 256 requests wait in all.
//
// States: a request waits until it is settled, exactly once: granted (a
// lease "HELD"), expired, revoked, refused by the emergency stop, or
// withdrawn because its context ended. A lease is "HELD" until Release,
// RevokeAttachment, expiry (reported "EXPIRED") or the emergency stop
// (reported "ORPHANED"). After EmergencyStop the coordinator refuses every
// Acquire for good; the supervisor's next start makes a new one.
//
// Time: each owner's current time is its maintenance clock's answer when one
// is registered, else the wall clock's. An unset (zero) time counts as past:
// requests and leases expire, new requests are refused. Nothing here arms a
// timer or starts a task: the supervisor's tick calls Expire.
//
// Concurrency: one mutex over everything; Acquire waits with it released, on
// the request's one-slot result queue and its context. Results are delivered
// under the mutex into that queue, which never blocks. Maintenance clocks
// are called with the mutex held and must not call back into the
// coordinator. The mutex is inner to every supervisor lock.
//
// Two rules that keep a failure from changing state: Release of an
// operation some of whose resources another owner holds refuses before it
// removes anything; and a request whose context ends just after its grant
// gives back only the lease delivered to it, never other leases its
// operation already held.
//
// Usage sketch:
//
//   auto coordinator = NewResourceCoordinator();
//   auto lease = coordinator->Acquire(ctx, owner, op, {{1, "display"}}, expiresAt);
//   if (!lease) return lease.error();
//   ...
//   coordinator->Release(owner, op);
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/sync.h"
#include "base/wall_time.h"
#include "companion/attachsupervisor/ids.h"
#include "companion/attachsupervisor/vocabulary.h"

namespace attachsupervisor {

inline const base::FixedError ErrResourceSet{"resource set rejected"};
inline const base::FixedError ErrResourceReference{"resource reference rejected"};
inline const base::FixedError ErrResourceNameNotVisibleASCII{"resource name must be visible ASCII"};
inline const base::FixedError ErrDuplicateResource{"duplicate resource rejected"};
inline const base::FixedError ErrResourceAcquisition{"resource acquisition rejected"};
inline const base::FixedError ErrResourceQuotaOrLifecycle{
    "resource acquisition quota or lifecycle rejected"};
inline const base::FixedError ErrResourceRequestExpired{"resource request expired"};
inline const base::FixedError ErrResourceOwner{"resource owner rejected"};
inline const base::FixedError ErrResourceLeaseNotFound{"resource lease not found"};
inline const base::FixedError ErrResourceRequestRevoked{"attachment resource request revoked"};
inline const base::FixedError ErrResourceCoordinatorStopped{"resource coordinator stopped"};

inline constexpr int kMaxResourcesPerSet = 64;
inline constexpr std::size_t kMaxResourceNameBytes = 256;
inline constexpr int kMaxHeldResourcesPerOwner = 64;
inline constexpr int kMaxWaitingResourceRequests = 256;

// Valid classes are 1 to 8.
using ResourceClass = std::uint8_t;

struct ResourceRef {
  ResourceClass Class = 0;
  std::string Name;

  // "%02d:%s" of the class and the name ("03:printer").
  std::string key() const;
  // ErrResourceReference for a class outside 1 to 8 or a name of 0 or more
  // than 256 bytes; ErrResourceNameNotVisibleASCII for a byte of the name
  // outside 0x21 to 0x7E.
  base::Error validate() const;

  friend bool operator==(const ResourceRef&, const ResourceRef&) = default;
};

struct ResourceLease {
  AttachmentID Owner;
  attachsupervisor::OperationID OperationID;
  std::vector<ResourceRef> Resources;  // canonical order
  ResourceState State = ResourceState::kHeld;
  base::WallTime AcquiredAt;  // the owner's time at the grant
  base::WallTime ExpiresAt;   // the request's expiry time
};

// 1 to 64 references, each valid, sorted by class then name bytewise, no
// two the same. Errors: ErrResourceSet, the first reference's validate()
// error in the given order, ErrDuplicateResource.
base::Result<std::vector<ResourceRef>> canonicalResources(std::span<const ResourceRef> resources);

// An owner's current time.
using OwnerClock = std::function<base::WallTime()>;
// The time for each owner.
using OwnersClock = std::function<base::WallTime(const AttachmentID&)>;

struct ResourceInventory {
  int Held = 0;     // held resource keys
  int Waiting = 0;  // waiting requests
};

class ResourceCoordinator {
 public:
  // Owners without a maintenance clock read `wall`, which must outlive the
  // coordinator.
  explicit ResourceCoordinator(base::WallClock& wall = base::SystemWallClock()) : wall_(wall) {}
  ResourceCoordinator(const ResourceCoordinator&) = delete;
  ResourceCoordinator& operator=(const ResourceCoordinator&) = delete;

  // Waits until the whole set is granted (the lease, a copy), refused, or
  // ctx ends. Errors: ErrResourceAcquisition (zero owner or operation, zero
  // expiry); the canonicalResources errors; ErrResourceQuotaOrLifecycle
  // (stopped, 256 waiting, the owner's held count plus the set above 64, the
  // owner's time unset or not before the expiry); ErrResourceRequestExpired,
  // ErrResourceRequestRevoked, ErrResourceCoordinatorStopped as delivered;
  // ctx.Err() when ctx ends first (a grant that crossed it is given back).
  base::Result<ResourceLease> Acquire(const base::Context& ctx, const AttachmentID& owner,
                                      const OperationID& operation,
                                      std::span<const ResourceRef> resources,
                                      base::WallTime expiresAt);

  // Gives back every resource the operation holds. Errors: ErrResourceOwner
  // when another owner holds a resource under this operation (nothing is
  // given back); ErrResourceLeaseNotFound when it holds nothing.
  base::Error Release(const AttachmentID& owner, const OperationID& operation);

  // Refuses the owner's waiting requests (ErrResourceRequestRevoked), takes
  // back everything it holds, and forgets its count and maintenance clock.
  void RevokeAttachment(const AttachmentID& owner);

  // Takes back the leases and refuses the waiting requests whose expiry time
  // is not after their owner's time (or whose owner has no time); returns
  // one "EXPIRED" lease per expired operation, in no fixed order. Expire
  // uses `now` for every owner, expireMaintenance each owner's own time.
  std::vector<ResourceLease> Expire(base::WallTime now);
  std::vector<ResourceLease> expire(const OwnersClock& clock);
  std::vector<ResourceLease> expireMaintenance();

  // Stops the coordinator for good: every waiting request receives
  // ErrResourceCoordinatorStopped; returns one "ORPHANED" lease per holding
  // operation and forgets every lease, count and clock.
  std::vector<ResourceLease> EmergencyStop();

  // One copy per operation of the leases `owner` holds, in no fixed order.
  std::vector<ResourceLease> Snapshot(const AttachmentID& owner) const;

  ResourceInventory waitingInventory() const;

  // Registers the owner's clock unless it has one; the first stays until
  // RevokeAttachment of the owner or EmergencyStop.
  void setMaintenanceClock(const AttachmentID& owner, OwnerClock clock);

  // For producer retirement, which only tries the mutex: whether the owner
  // holds a resource or has a waiting request not cancelled, and the
  // forgetting of its count and clock once it ended.
  std::mutex& mu() const { return mu_; }
  bool ownerInUseLocked(const AttachmentID& owner) const {
    if (heldCountLocked(owner) > 0) return true;
    for (const WaiterPtr& w : waiters_)
      if (w->owner == owner && !w->cancelled) return true;
    return false;
  }
  void forgetOwnerLocked(const AttachmentID& owner) {
    perAttachmentHeld_.erase(owner);
    maintenance_.erase(owner);
  }

 private:
  friend class ResourceCoordinatorTestPeer;

  struct heldLease {
    ResourceLease lease;
  };
  struct resourceWaiter {
    AttachmentID owner;
    OperationID operation;
    std::vector<ResourceRef> resources;
    std::vector<std::string> keys;  // of `resources`, in the same (sorted) order
    base::WallTime expiresAt;
    base::OneSlot<base::Result<ResourceLease>> result;
    // Guarded by mu_: set once the request is settled; `granted` is the lease
    // delivered to it, if it was a grant, `refusal` the error otherwise.
    bool cancelled = false;
    std::shared_ptr<heldLease> granted;
    base::Error refusal;
  };
  using WaiterPtr = std::shared_ptr<resourceWaiter>;

  // Acquire's steps before and after the wait.
  base::Result<WaiterPtr> enqueue(const AttachmentID& owner, const OperationID& operation,
                                  std::span<const ResourceRef> resources, base::WallTime expiresAt);
  base::Error withdraw(const WaiterPtr& waiter, base::Error ctxErr);

  base::WallTime nowLocked(const AttachmentID& owner) const;
  int heldCountLocked(const AttachmentID& owner) const;
  // Keys of the requests still waiting earlier in the current walk.
  using WantedKeys = std::unordered_set<std::string_view>;
  // The owner's count leaves room, no key is held, and no earlier waiting
  // request wants one of them.
  bool canGrantLocked(const resourceWaiter& w, const WantedKeys& wanted) const;
  // Walks the queue from the oldest request: expires, grants, then drops
  // the settled requests.
  void dispatchLocked();
  void grantWalkLocked();
  void settleLocked(resourceWaiter& w, base::Error err);
  void compactWaitersLocked();
  void removeWaiterLocked(const WaiterPtr& waiter);
  // Removes the keys still held by `lease` (by identity) and their counts.
  // True when one was removed.
  bool dropLeaseLocked(const std::shared_ptr<heldLease>& lease);
  void dropKeyLocked(std::map<std::string, std::shared_ptr<heldLease>>::iterator it);

  base::WallClock& wall_;
  mutable std::mutex mu_;
  // Ordered, so that walks over the held keys do not depend on hashing.
  std::map<std::string, std::shared_ptr<heldLease>> held_;
  std::vector<WaiterPtr> waiters_;
  std::unordered_map<AttachmentID, int, IDHash> perAttachmentHeld_;
  bool stopped_ = false;
  std::unordered_map<AttachmentID, OwnerClock, IDHash> maintenance_;
};

// An empty running coordinator; owners without a maintenance clock read
// `wall`.
std::shared_ptr<ResourceCoordinator> NewResourceCoordinator(
    base::WallClock& wall = base::SystemWallClock());

}  // namespace attachsupervisor
