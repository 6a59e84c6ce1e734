// A bounded queue for the lane's hand-overs: filled without waiting (a full
// queue refuses the item), emptied by a taker that waits with a Context.
// The lock is a leaf: nothing is called out while it is held.
//
// A taker that waits on several sources at once sets a wake function: it
// runs, with no lock held, after every item that enters the queue.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "base/sync.h"

namespace mobilelane {

template <typename T>
class LaneQueue {
 public:
  explicit LaneQueue(std::size_t capacity)
      : capacity_(capacity), w_(std::make_shared<base::sync_internal::Waitable>()) {}
  LaneQueue(const LaneQueue&) = delete;
  LaneQueue& operator=(const LaneQueue&) = delete;

  // Never waits: false, with the item dropped, when the queue is full.
  bool TryPut(T item) {
    {
      std::lock_guard lock(w_->mu);
      if (items_.size() >= capacity_) return false;
      items_.push_back(std::move(item));
    }
    w_->cv.notify_all();
    wake();
    return true;
  }

  // Waits for room; ctx.Err() when ctx ends first (the item is dropped).
  base::Error Put(const base::Context& ctx, T item) {
    {
      std::unique_lock lock(w_->mu);
      if (base::Error err = base::sync_internal::WaitLocked(
              w_, lock, ctx, [this] { return items_.size() < capacity_; }))
        return err;
      items_.push_back(std::move(item));
    }
    w_->cv.notify_all();
    wake();
    return base::Error();
  }

  std::optional<T> TryTake() {
    std::optional<T> out;
    {
      std::lock_guard lock(w_->mu);
      if (items_.empty()) return out;
      out.emplace(std::move(items_.front()));
      items_.pop_front();
    }
    w_->cv.notify_all();
    return out;
  }

  // Waits for an item; ctx.Err() when ctx ends first.
  base::Result<T> Take(const base::Context& ctx) {
    std::optional<T> out;
    {
      std::unique_lock lock(w_->mu);
      if (base::Error err =
              base::sync_internal::WaitLocked(w_, lock, ctx, [this] { return !items_.empty(); }))
        return base::Fail(err);
      out.emplace(std::move(items_.front()));
      items_.pop_front();
    }
    w_->cv.notify_all();
    return std::move(*out);
  }

  std::size_t Size() const {
    std::lock_guard lock(w_->mu);
    return items_.size();
  }

  // Replaces the wake function (none clears it). It must not block; it may
  // still run once on another task after it was replaced.
  void setWake(std::function<void()> fn) {
    auto next = fn ? std::make_shared<const std::function<void()>>(std::move(fn)) : nullptr;
    std::lock_guard lock(w_->mu);
    wake_ = std::move(next);
  }

 private:
  void wake() {
    std::shared_ptr<const std::function<void()>> fn;
    {
      std::lock_guard lock(w_->mu);
      fn = wake_;
    }
    if (fn) (*fn)();
  }

  const std::size_t capacity_;
  std::shared_ptr<base::sync_internal::Waitable> w_;
  std::deque<T> items_;                                // guarded by w_->mu
  std::shared_ptr<const std::function<void()>> wake_;  // guarded by w_->mu
};

}  // namespace mobilelane
