// The lane's one-call-at-a-time lock, taken with a Context: a caller whose
// context ends (a stream's write deadline, the 1 s of a stream's close)
// while another call still waits for the parent's answer gives up instead
// of waiting for that answer.
#pragma once

#include <memory>
#include <mutex>

#include "base/context.h"
#include "base/error.h"
#include "base/sync.h"

namespace mobilelane {

class CallLock {
 public:
  CallLock() : w_(std::make_shared<base::sync_internal::Waitable>()) {}
  CallLock(const CallLock&) = delete;
  CallLock& operator=(const CallLock&) = delete;

  // Takes the lock, or gives ctx.Err() when ctx ends first.
  base::Error Lock(const base::Context& ctx) {
    std::unique_lock lock(w_->mu);
    if (base::Error err = base::sync_internal::WaitLocked(w_, lock, ctx, [this] { return !held_; }))
      return err;
    held_ = true;
    return base::Error();
  }

  void Unlock() {
    {
      std::lock_guard lock(w_->mu);
      held_ = false;
    }
    w_->cv.notify_all();
  }

 private:
  std::shared_ptr<base::sync_internal::Waitable> w_;
  bool held_ = false;  // guarded by w_->mu
};

}  // namespace mobilelane
