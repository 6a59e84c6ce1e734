// A lock that one task takes and another may release.
//
// A read that starts on the caller's task and finishes on a task of its own
// (reading ahead while the caller waits for something else) must keep the
// read lock across the hand-over. A std::mutex belongs to the thread that
// locked it; this binary semaphore belongs to nobody, so any task may unlock
// it. It has std::mutex's names, so std::unique_lock and std::lock_guard work.
//
// Not re-entrant: locking it twice from one task without an unlock between
// waits forever.
#pragma once

#include <condition_variable>
#include <mutex>

namespace cspcarrier {

class HandoffLock {
 public:
  void lock() {
    std::unique_lock g(mu_);
    cv_.wait(g, [this] { return !held_; });
    held_ = true;
  }
  bool try_lock() {
    std::lock_guard g(mu_);
    if (held_) return false;
    held_ = true;
    return true;
  }
  // Releases the lock, from any task. Unlocking a free lock does nothing.
  void unlock() {
    {
      std::lock_guard g(mu_);
      held_ = false;
    }
    cv_.notify_one();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
};

}  // namespace cspcarrier
