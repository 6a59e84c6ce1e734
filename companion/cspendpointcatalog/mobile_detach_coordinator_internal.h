// What the two parts of the Mobile detach and return coordinator share: the
// context check of every operation, the finalization leases an attempt holds
// and the digest of its targets.
#pragma once

#include <memory>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "companion/attachsupervisor/application_handles.h"
#include "companion/cspendpointcatalog/mobile_detach.h"
#include "companion/cspendpointcatalog/mobile_detach_writes.h"

namespace cspendpointcatalog::internal {

// The finalization leases of one attempt, given back in reverse order of
// acquisition exactly once (on the success path after the publication, on
// every failure otherwise).
class finalizationHolds {
 public:
  finalizationHolds() = default;
  finalizationHolds(const finalizationHolds&) = delete;
  finalizationHolds& operator=(const finalizationHolds&) = delete;
  ~finalizationHolds() { Release(); }
  void Add(std::shared_ptr<attachsupervisor::ChannelFinalizationLease> lease) {
    leases_.push_back(std::move(lease));
  }
  const std::vector<std::shared_ptr<attachsupervisor::ChannelFinalizationLease>>& leases() const {
    return leases_;
  }
  void Release() {
    for (auto it = leases_.rbegin(); it != leases_.rend(); ++it)
      if (*it) (*it)->Release();
    leases_.clear();
  }

 private:
  std::vector<std::shared_ptr<attachsupervisor::ChannelFinalizationLease>> leases_;
};

inline base::Result<Digest> digestOf(const std::vector<MobileDetachTarget>& targets) {
  return MobileDetachTargetDigest(targets);
}

}  // namespace cspendpointcatalog::internal
