#include <deque>

#include "mediaworker/worker/worker.h"

namespace worker {

struct EventQueue::Core : base::sync_internal::Waitable {
  std::deque<Event> events;
  bool closed = false;
};

EventQueue::EventQueue() : core_(std::make_shared<Core>()) {}

base::Result<Event> EventQueue::Receive(const base::Context& ctx) {
  std::unique_lock lock(core_->mu);
  std::shared_ptr<base::sync_internal::Waitable> w = core_;
  base::Error err = base::sync_internal::WaitLocked(
      w, lock, ctx, [this] { return !core_->events.empty() || core_->closed; });
  if (!core_->events.empty()) {
    Event e = std::move(core_->events.front());
    core_->events.pop_front();
    return e;
  }
  return base::Fail(err ? err : ErrEventsClosed);
}

std::optional<Event> EventQueue::TryReceive() {
  std::lock_guard lock(core_->mu);
  if (core_->events.empty()) return std::nullopt;
  Event e = std::move(core_->events.front());
  core_->events.pop_front();
  return e;
}

std::size_t EventQueue::Size() const {
  std::lock_guard lock(core_->mu);
  return core_->events.size();
}

bool EventQueue::Closed() const {
  std::lock_guard lock(core_->mu);
  return core_->closed;
}

bool EventQueue::offer(Event event) {
  std::lock_guard lock(core_->mu);
  if (core_->closed || core_->events.size() >= kEventQueueCapacity) return false;
  core_->events.push_back(std::move(event));
  core_->cv.notify_all();
  return true;
}

void EventQueue::close() {
  std::lock_guard lock(core_->mu);
  core_->closed = true;
  core_->cv.notify_all();
}

}  // namespace worker
