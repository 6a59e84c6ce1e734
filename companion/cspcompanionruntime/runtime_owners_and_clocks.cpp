// The runtime's owners and its clocks.
#include <algorithm>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "companion/attachsupervisor/companion_supervisor.h"
#include "companion/cspapplication/call.h"
#include "companion/cspcompanionruntime/runtime.h"

namespace cspcompanionruntime {

base::Error Runtime::registerOwned(std::shared_ptr<cspsessionhosts::RuntimeOwned> owned) {
  if (!owned) return cspsessionhosts::ErrRuntimeOwnerRejected;
  std::lock_guard lock(ownedMu_);
  if (closed_) {
    // Still under the lock, so no host outlives its runtime.
    owned->closeRuntime();
    return cspsessionhosts::ErrRuntimeClosed;
  }
  owned_.push_back(std::move(owned));
  return base::Error();
}

void Runtime::unregisterOwned(const cspsessionhosts::RuntimeOwned* owned) {
  if (owned == nullptr) return;
  std::lock_guard lock(ownedMu_);
  auto it = std::find_if(owned_.begin(), owned_.end(),
                         [owned](const auto& o) { return o.get() == owned; });
  if (it != owned_.end()) owned_.erase(it);
}

void Runtime::setOwnerClock(std::function<base::WallTime()> clock) {
  std::unique_lock lock(clockMu_);
  ownerClock_ = std::move(clock);
}

void Runtime::setPackagedProductRelease(
    std::function<base::Result<cspsessionhosts::PackagedProductRelease>(base::WallTime)> read) {
  std::unique_lock lock(clockMu_);
  release_ = std::move(read);
}

base::WallTime Runtime::currentTime() const {
  std::function<base::WallTime()> clock;
  {
    std::shared_lock lock(clockMu_);
    clock = ownerClock_;
  }
  // Called outside the lock: the owner clock may take locks of its own.
  return clock ? clock() : clocks_.wall->Now();
}

base::WallTime Runtime::applicationTime(const cspapplication::BindingSnapshot& snapshot) const {
  if (!supervisor_) return base::WallTime();
  auto clock = supervisor_->MaintenanceClock(attachsupervisor::AttachmentID(snapshot.AttachmentID));
  return clock ? clock() : currentTime();
}

base::WallTime Runtime::ApplicationTime(
    const attachsupervisor::CommittedApplicationBinding& binding) const {
  if (!supervisor_) return base::WallTime();
  auto clock = supervisor_->MaintenanceClock(binding.AttachmentID);
  return clock ? clock() : currentTime();
}

cspsessionhosts::SessionHostSettings Runtime::settings() const {
  return {static_cast<int>(settings_.MaximumAttachments), settings_.CooperativePilot,
          settings_.Revision};
}

}  // namespace cspcompanionruntime
