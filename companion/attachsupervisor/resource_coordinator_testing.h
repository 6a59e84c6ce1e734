// Test peer of the resource coordinator (tests and benchmarks only): queues
// a request without a waiting thread, reads how it was settled, and gives up
// its wait the way Acquire does when its context ends, so that the order of
// a grant and a withdrawal can be fixed by the test.
#pragma once

#include <optional>
#include <span>

#include "companion/attachsupervisor/resource_coordinator.h"

namespace attachsupervisor {

class ResourceCoordinatorTestPeer {
 public:
  using Waiter = ResourceCoordinator::WaiterPtr;

  // Acquire's steps up to the wait: checks, queuing and the dispatch.
  static base::Result<Waiter> Enqueue(ResourceCoordinator& c, const AttachmentID& owner,
                                      const OperationID& operation,
                                      std::span<const ResourceRef> resources,
                                      base::WallTime expiresAt) {
    return c.enqueue(owner, operation, resources, expiresAt);
  }

  enum class Outcome { kWaiting, kGranted, kRefused };
  static Outcome State(ResourceCoordinator& c, const Waiter& w) {
    std::lock_guard lock(c.mu_);
    if (!w->cancelled) return Outcome::kWaiting;
    return w->granted ? Outcome::kGranted : Outcome::kRefused;
  }

  // The delivered result (the request must be settled).
  static base::Result<ResourceLease> Take(const Waiter& w) {
    auto r = w->result.Take(base::Context::Background());
    if (!r) return base::Fail(r.error());
    return *std::move(r);
  }

  // What Acquire does once its context has ended before it saw a result:
  // the result slot closes (a result already in it is dropped unseen), then
  // the request is withdrawn.
  static base::Error GiveUp(ResourceCoordinator& c, const Waiter& w, base::Error ctxErr) {
    w->result.Close();
    return c.withdraw(w, std::move(ctxErr));
  }
};

}  // namespace attachsupervisor
