// Small synchronisation pieces, each written once:
//
//   Signal         a one-shot event: notified once, waited on by many.
//   WaitGroup      waits until a count of running tasks drops to zero.
//   OneSlot<T>     a bounded queue of one result: the first result offered is
//                  kept, every later one is dropped, and once the consumer has
//                  taken the result or given up, a late task's result is
//                  dropped without blocking the task.
//   WriterPreferringMutex
//                  a shared lock under which a waiting writer keeps new readers
//                  out, so a steady stream of readers cannot starve writers.
//
// Every wait takes a Context and gives up with ctx.Err() once it ends.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/context.h"
#include "base/error.h"

namespace base {

inline const FixedError ErrWaitGroupNegative{"wait group counter would go negative"};
// OneSlot::Take on a slot closed before a result arrived.
inline const FixedError ErrResultSlotClosed{"result slot closed"};

namespace sync_internal {

// A lock and condition variable kept alive by shared ownership, so that the
// context registration that wakes a waiter never outlives them.
struct Waitable : context_internal::Waker {
  std::mutex mu;
  std::condition_variable cv;
  void Wake() override {
    {
      std::lock_guard g(mu);
    }
    cv.notify_all();
  }
};

// With `lock` held on w->mu: waits until ready() or ctx ends. No error when
// ready() holds at the end; ctx.Err() otherwise.
template <typename Ready>
Error WaitLocked(const std::shared_ptr<Waitable>& w, std::unique_lock<std::mutex>& lock,
                 const Context& ctx, Ready ready) {
  if (ready()) return Error();
  if (!ctx.CanEnd()) {
    w->cv.wait(lock, ready);
    return Error();
  }
  // Lock order: w->mu, then the context's (a leaf). The context wakes us with
  // no lock of its own held.
  std::uint64_t id = context_internal::AddWaker(ctx, w);
  w->cv.wait(lock, [&] { return ready() || ctx.Done(); });
  context_internal::RemoveWaker(ctx, id);
  return ready() ? Error() : ctx.Err();
}

}  // namespace sync_internal

class Signal {
 public:
  Signal() : w_(std::make_shared<sync_internal::Waitable>()) {}
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;

  // Notifies every present and future waiter. Further calls do nothing.
  void Notify();
  bool Notified() const;
  // No error once notified; ctx.Err() if ctx ends first.
  Error Wait(const Context& ctx) const;

 private:
  std::shared_ptr<sync_internal::Waitable> w_;
  bool notified_ = false;  // guarded by w_->mu
};

class WaitGroup {
 public:
  WaitGroup() : w_(std::make_shared<sync_internal::Waitable>()) {}
  WaitGroup(const WaitGroup&) = delete;
  WaitGroup& operator=(const WaitGroup&) = delete;

  // Adds delta (may be negative) to the counter; waiters wake when it reaches
  // zero. ErrWaitGroupNegative, leaving the counter unchanged, when it would go
  // below zero.
  Error Add(std::int64_t delta);
  // Add(-1).
  Error Done() { return Add(-1); }
  std::int64_t Count() const;
  // No error once the counter is zero; ctx.Err() if ctx ends first.
  Error Wait(const Context& ctx) const;

 private:
  std::shared_ptr<sync_internal::Waitable> w_;
  std::int64_t count_ = 0;  // guarded by w_->mu
};

// A handle to one result slot; copies share the slot, so a task may keep its
// copy after the consumer has gone.
template <typename T>
class OneSlot {
 public:
  OneSlot() : core_(std::make_shared<Core>()) {}

  // Offers a result without ever blocking. True when it was kept; false when
  // it was dropped (destroyed here) because a result was already offered or the
  // slot is closed (the consumer took its result or gave up).
  bool Offer(T value) const {
    std::lock_guard lock(core_->mu);
    if (core_->closed || core_->value) return false;
    core_->value.emplace(std::move(value));
    core_->cv.notify_all();
    return true;
  }

  // Waits for the result and takes it, closing the slot. If ctx ends first,
  // closes the slot (a late result is dropped) and returns ctx.Err(). A slot
  // closed before a result arrived gives ErrResultSlotClosed.
  Result<T> Take(const Context& ctx) const {
    std::unique_lock lock(core_->mu);
    std::shared_ptr<sync_internal::Waitable> w = core_;
    Error err = sync_internal::WaitLocked(
        w, lock, ctx, [this] { return core_->value.has_value() || core_->closed; });
    core_->closed = true;
    if (core_->value) {
      Result<T> out(std::move(*core_->value));
      core_->value.reset();
      return out;
    }
    return Fail(err ? err : ErrResultSlotClosed);
  }

  // Gives up: closes the slot and drops a result already offered.
  void Close() const {
    std::optional<T> dropped;
    std::lock_guard lock(core_->mu);
    core_->closed = true;
    dropped.swap(core_->value);
  }

 private:
  struct Core : sync_internal::Waitable {
    std::optional<T> value;
    bool closed = false;
  };
  std::shared_ptr<Core> core_;
};

// A shared mutex (std::shared_mutex's interface, so std::unique_lock and
// std::shared_lock work) that prefers writers: once a writer waits, new readers
// wait behind it. Not re-entrant: a reader taking the shared lock again while a
// writer waits deadlocks, as with any writer-preferring lock.
class WriterPreferringMutex {
 public:
  void lock();
  bool try_lock();
  void unlock();
  void lock_shared();
  bool try_lock_shared();
  void unlock_shared();

 private:
  std::mutex mu_;
  std::condition_variable readers_;
  std::condition_variable writers_;
  std::int64_t activeReaders_ = 0;
  std::int64_t waitingWriters_ = 0;
  bool writer_ = false;
};

}  // namespace base
