#include "base/sync.h"

namespace base {

// Notify and Add keep their own reference to the lock and condition variable:
// a waiter may destroy the Signal or WaitGroup as soon as it sees the change,
// while the notifying thread is still waking the others.
void Signal::Notify() {
  std::shared_ptr<sync_internal::Waitable> w = w_;
  {
    std::lock_guard lock(w->mu);
    notified_ = true;
  }
  w->cv.notify_all();
}

bool Signal::Notified() const {
  std::lock_guard lock(w_->mu);
  return notified_;
}

Error Signal::Wait(const Context& ctx) const {
  std::unique_lock lock(w_->mu);
  return sync_internal::WaitLocked(w_, lock, ctx, [this] { return notified_; });
}

Error WaitGroup::Add(std::int64_t delta) {
  std::shared_ptr<sync_internal::Waitable> w = w_;
  bool zero = false;
  {
    std::lock_guard lock(w->mu);
    std::int64_t next = 0;
    if (__builtin_add_overflow(count_, delta, &next) || next < 0) return ErrWaitGroupNegative;
    count_ = next;
    zero = count_ == 0;
  }
  if (zero) w->cv.notify_all();
  return Error();
}

std::int64_t WaitGroup::Count() const {
  std::lock_guard lock(w_->mu);
  return count_;
}

Error WaitGroup::Wait(const Context& ctx) const {
  std::unique_lock lock(w_->mu);
  return sync_internal::WaitLocked(w_, lock, ctx, [this] { return count_ == 0; });
}

void WriterPreferringMutex::lock() {
  std::unique_lock lock(mu_);
  ++waitingWriters_;
  writers_.wait(lock, [this] { return !writer_ && activeReaders_ == 0; });
  --waitingWriters_;
  writer_ = true;
}

bool WriterPreferringMutex::try_lock() {
  std::lock_guard lock(mu_);
  if (writer_ || activeReaders_ > 0) return false;
  writer_ = true;
  return true;
}

void WriterPreferringMutex::unlock() {
  {
    std::lock_guard lock(mu_);
    writer_ = false;
  }
  // A waiting writer goes first (readers keep waiting while one waits).
  writers_.notify_one();
  readers_.notify_all();
}

void WriterPreferringMutex::lock_shared() {
  std::unique_lock lock(mu_);
  readers_.wait(lock, [this] { return !writer_ && waitingWriters_ == 0; });
  ++activeReaders_;
}

bool WriterPreferringMutex::try_lock_shared() {
  std::lock_guard lock(mu_);
  if (writer_ || waitingWriters_ > 0) return false;
  ++activeReaders_;
  return true;
}

void WriterPreferringMutex::unlock_shared() {
  bool last = false;
  {
    std::lock_guard lock(mu_);
    last = --activeReaders_ == 0;
  }
  if (last) writers_.notify_one();
}

}  // namespace base
