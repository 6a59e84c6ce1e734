// Test peer of SupervisorAuthorizer (tests only).
#pragma once

#include <mutex>
#include <shared_mutex>

#include "companion/cspstartapi/supervisor_authorizer.h"

namespace cspstartapi {

class SupervisorAuthorizerTestPeer {
 public:
  static bool BindPending(SupervisorAuthorizer& a, const AttachmentHandle& h) {
    std::shared_lock lock(a.mu_);
    return a.pending_.contains(h);
  }
  static bool Bound(SupervisorAuthorizer& a, const AttachmentHandle& h) {
    std::shared_lock lock(a.mu_);
    return a.handles_.contains(h);
  }
  static std::size_t Bindings(SupervisorAuthorizer& a) {
    std::shared_lock lock(a.mu_);
    return a.handles_.size();
  }
};

}  // namespace cspstartapi
