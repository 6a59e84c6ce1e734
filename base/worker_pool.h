// Workers for what a timer callback must not do itself.
//
// A timer callback never waits (timer.h): a check that takes a lock held
// across I/O, a keepalive that writes to a peer, anything that may block is
// posted here instead, and the callback returns at once:
//
//   timer = timers.After(10ms, [self] {
//     base::SharedWorkers().Post([self] { self->CheckUnderTheStoreLock(); });
//   });
//
// Threads are reused: a task runs on an idle thread when there is one. When
// every thread is busy another starts, up to a cap, so a task that waits
// seconds for a lock or a peer never holds back the tasks posted after it;
// threads beyond the resident few end after a spell without work. Tasks run
// in no particular order, possibly at the same time; each may block, but
// should end once what it waits for is released (a lock, a deadline, a
// closed connection). Beyond the cap, tasks wait in order for a thread.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

namespace base {

class WorkerPool {
 public:
  // `resident` threads stay once started; at most `maximum` run at once.
  explicit WorkerPool(std::size_t resident, std::size_t maximum);
  // Runs every task already posted, then ends the threads. Must not be
  // called from one of the pool's own tasks.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Runs fn on a worker thread soon. Never blocks; callable from a timer
  // callback and from the pool's own tasks.
  void Post(std::function<void()> fn);

  // How many threads exist now (tests use it).
  std::size_t Threads() const;

  struct Core;  // internal: shared with the threads

 private:
  std::shared_ptr<Core> core_;
};

// The process's workers: 2 resident threads, at most 64. Never destroyed.
WorkerPool& SharedWorkers();

}  // namespace base
