#include "companion/cspcompanionrecords/pending_setup_cancel.h"

#include <utility>

namespace cspcompanionrecords {

bool pendingSetupCancel::install(std::function<void()> fn) {
  bool wasStopped;
  {
    std::lock_guard lock(mu);
    wasStopped = stopped;
    if (!wasStopped) cancel = std::move(fn);
  }
  if (wasStopped && fn) fn();
  return !wasStopped;
}

void pendingSetupCancel::stop() {
  std::function<void()> fn;
  {
    std::lock_guard lock(mu);
    stopped = true;
    fn = std::exchange(cancel, nullptr);
  }
  if (fn) fn();
}

bool pendingSetupCancel::isStopped() const {
  std::lock_guard lock(mu);
  return stopped;
}

}  // namespace cspcompanionrecords
