#include "base/worker_pool.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

namespace base {

namespace {

// How long a thread beyond the resident ones waits for work before it ends.
constexpr auto kIdleLinger = std::chrono::seconds(10);

}  // namespace

struct WorkerPool::Core {
  std::size_t resident = 0;
  std::size_t maximum = 0;

  mutable std::mutex mu;
  std::condition_variable work;   // a task was queued, or the pool stops
  std::condition_variable ended;  // a thread ended
  std::deque<std::function<void()>> queue;
  std::size_t threads = 0;
  std::size_t idle = 0;  // threads waiting for work
  bool stopping = false;
};

namespace {

// Each thread holds the core, so a thread ending after the pool's destructor
// has returned still finds its lock.
void Serve(std::shared_ptr<WorkerPool::Core> core) {
  std::unique_lock lock(core->mu);
  for (;;) {
    if (!core->queue.empty()) {
      std::function<void()> fn = std::move(core->queue.front());
      core->queue.pop_front();
      lock.unlock();
      fn();
      fn = nullptr;  // the task's captures die off the lock too
      lock.lock();
      continue;
    }
    if (core->stopping) break;
    ++core->idle;
    bool woken = core->work.wait_for(lock, kIdleLinger,
                                     [&] { return !core->queue.empty() || core->stopping; });
    --core->idle;
    if (!woken && core->threads > core->resident) break;
  }
  --core->threads;
  core->ended.notify_all();
}

}  // namespace

WorkerPool::WorkerPool(std::size_t resident, std::size_t maximum)
    : core_(std::make_shared<Core>()) {
  core_->maximum = maximum < 1 ? 1 : maximum;
  core_->resident = resident < core_->maximum ? resident : core_->maximum;
}

WorkerPool::~WorkerPool() {
  std::unique_lock lock(core_->mu);
  core_->stopping = true;
  core_->work.notify_all();
  core_->ended.wait(lock, [&] { return core_->threads == 0; });
}

void WorkerPool::Post(std::function<void()> fn) {
  std::lock_guard lock(core_->mu);
  core_->queue.push_back(std::move(fn));
  // Every idle thread may already have a task waiting for it.
  if (core_->idle >= core_->queue.size() || core_->threads >= core_->maximum) {
    core_->work.notify_one();
    return;
  }
  try {
    std::thread(Serve, core_).detach();
    ++core_->threads;
  } catch (const std::system_error&) {
    // No new thread now: the queued task waits for a running one.
    if (core_->threads == 0) {
      std::fprintf(stderr, "fatal: worker pool: no thread could be started\n");
      std::abort();
    }
    core_->work.notify_one();
  }
}

std::size_t WorkerPool::Threads() const {
  std::lock_guard lock(core_->mu);
  return core_->threads;
}

WorkerPool& SharedWorkers() {
  // Never destroyed: its threads serve until the process exits, also while
  // other statics are torn down.
  static WorkerPool* pool = new WorkerPool(2, 64);
  return *pool;
}

}  // namespace base
