#include "companion/cmd/qs-companion/commandbase/exit_action_queue.h"

namespace commandbase {

template <class Ready>
bool exitActionQueue::waitFor(const base::Context& ctx, std::unique_lock<std::mutex>& lock,
                              Ready ready) {
  for (;;) {
    if (ready()) return true;
    if (ctx.Done()) return false;
    // The context's end wakes the waiter. The callback is registered and
    // detached with the lock released, as the callback itself takes it.
    lock.unlock();
    base::ContextCallback woken = ctx.OnEnd([c = core_] {
      std::lock_guard l(c->mu);
      c->cv.notify_all();
    });
    lock.lock();
    core_->cv.wait(lock, [&] { return ready() || ctx.Done(); });
    lock.unlock();
    woken.Detach();
    lock.lock();
  }
}

bool exitActionQueue::Put(const base::Context& ctx, connectionExitAction action) {
  std::unique_lock lock(core_->mu);
  if (!waitFor(ctx, lock, [&] { return actions_.size() < kCapacity; })) return false;
  actions_.push_back(action);
  core_->cv.notify_all();
  lock.unlock();
  if (wake_) wake_();
  return true;
}

std::optional<connectionExitAction> exitActionQueue::Take(const base::Context& ctx) {
  std::unique_lock lock(core_->mu);
  if (!waitFor(ctx, lock, [&] { return !actions_.empty(); })) return std::nullopt;
  const connectionExitAction action = actions_.front();
  actions_.pop_front();
  core_->cv.notify_all();
  return action;
}

std::size_t exitActionQueue::Size() {
  std::lock_guard lock(core_->mu);
  return actions_.size();
}

}  // namespace commandbase
