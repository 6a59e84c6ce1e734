// The pieces of a console product host run that its loop and its attempt
// workers share: the attempt events, their queue, the loop's one wake-up and
// the current hour of the offer.
//
// Concurrency: the events queue and the wake-up may be used from any task;
// neither ever blocks a sender for good (the queue holds 4 events, and two
// running workers send at most two each). The offer is touched only by the
// command's own task (set-up, loop, shutdown).
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "base/context.h"
#include "base/error.h"
#include "base/sync.h"
#include "companion/cspcontinuous/limit.h"

namespace producthost {

// A report of one attempt worker: connected (ready, not complete), sent at
// most once when its controller authenticated; completed (complete, ready
// telling whether connected was sent, err the attempt's error), sent once.
struct connectionEvent {
  bool ready = false;
  bool complete = false;
  base::Error err;
};

// The loop's one wake-up: any source that may have something for the loop
// notifies it; the loop then looks at every source without waiting.
class productHostWake {
 public:
  productHostWake() : w_(std::make_shared<base::sync_internal::Waitable>()) {}
  productHostWake(const productHostWake&) = delete;
  productHostWake& operator=(const productHostWake&) = delete;

  // Never blocks; safe on a timer or context callback.
  void Notify() {
    {
      std::lock_guard g(w_->mu);
      pending_ = true;
    }
    w_->cv.notify_all();
  }
  // Waits until notified since the last Wait, or ctx ends.
  void Wait(const base::Context& ctx) {
    std::unique_lock lock(w_->mu);
    (void)base::sync_internal::WaitLocked(w_, lock, ctx, [&] { return pending_; });
    pending_ = false;
  }

 private:
  std::shared_ptr<base::sync_internal::Waitable> w_;
  bool pending_ = false;  // under w_->mu
};

// The attempt events: capacity 4, taken only by the loop.
class connectionEventQueue {
 public:
  static constexpr std::size_t kCapacity = 4;

  explicit connectionEventQueue(std::shared_ptr<productHostWake> wake)
      : w_(std::make_shared<base::sync_internal::Waitable>()), wake_(std::move(wake)) {}
  connectionEventQueue(const connectionEventQueue&) = delete;
  connectionEventQueue& operator=(const connectionEventQueue&) = delete;

  // Adds the event once there is room; false (dropped) when ctx ends first.
  bool Put(const base::Context& ctx, connectionEvent event) {
    {
      std::unique_lock lock(w_->mu);
      if (base::sync_internal::WaitLocked(w_, lock, ctx,
                                          [&] { return events_.size() < kCapacity; })) {
        return false;
      }
      events_.push_back(std::move(event));
    }
    w_->cv.notify_all();
    if (wake_) wake_->Notify();
    return true;
  }
  // The oldest event, without waiting.
  std::optional<connectionEvent> TryTake() {
    std::optional<connectionEvent> out;
    {
      std::lock_guard g(w_->mu);
      if (events_.empty()) return out;
      out.emplace(std::move(events_.front()));
      events_.pop_front();
    }
    w_->cv.notify_all();  // room for a waiting sender
    return out;
  }

 private:
  std::shared_ptr<base::sync_internal::Waitable> w_;
  std::deque<connectionEvent> events_;  // under w_->mu
  const std::shared_ptr<productHostWake> wake_;
};

// The current hour of the offer: its lifetime limit and the limit's context
// under the host context.
struct productOffer {
  std::shared_ptr<cspcontinuous::Limit> limit;
  base::CancelableContext ctx;
};

}  // namespace producthost
