// The queue through which a product run's connections hand exit actions
// (end, park) to the run's loop: capacity 4, so a burst of ends never blocks
// a connection for long while the loop is busy.
//
// Concurrency: any number of putters and takers; the lock guards only the
// queue and is never held while waiting on anything but its condition.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "base/context.h"
#include "companion/cmd/qs-companion/commandbase/connection_lifecycle.h"

namespace commandbase {

class exitActionQueue {
 public:
  static constexpr std::size_t kCapacity = 4;

  exitActionQueue() = default;
  exitActionQueue(const exitActionQueue&) = delete;
  exitActionQueue& operator=(const exitActionQueue&) = delete;

  // Adds the action once there is room; false (the action dropped) when ctx
  // ends first.
  bool Put(const base::Context& ctx, connectionExitAction action);
  // The oldest action; none when ctx ends first.
  std::optional<connectionExitAction> Take(const base::Context& ctx);
  std::size_t Size();
  // `wake` runs after each Put that queued an action, with no lock held; it
  // must not block. Set once, before the queue is shared.
  void setWake(std::function<void()> wake) { wake_ = std::move(wake); }

 private:
  template <class Ready>
  bool waitFor(const base::Context& ctx, std::unique_lock<std::mutex>& lock, Ready ready);

  // Shared with the context callbacks that wake a waiter, which may still be
  // running on the timer thread when a wait has returned.
  struct core {
    std::mutex mu;
    std::condition_variable cv;
  };
  const std::shared_ptr<core> core_ = std::make_shared<core>();
  std::deque<connectionExitAction> actions_;  // under core_->mu
  std::function<void()> wake_;
};

}  // namespace commandbase
