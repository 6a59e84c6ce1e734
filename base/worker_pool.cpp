#include "base/worker_pool.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <new>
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
  std::size_t idle = 0;    // threads waiting for work
  std::size_t waking = 0;  // threads woken or started that have not looked yet
  bool stopping = false;

  // With mu held: makes sure a thread is on its way to the queue. One at a
  // time: a thread that takes a task wakes the next when more wait, so a
  // burst of short tasks wakes few threads, and a task that blocks still
  // never holds back those behind it. True when that takes a new thread,
  // already counted: the caller starts it with StartCounted once it has let
  // go of mu, so no poster waits for the lock while a thread's stack is
  // mapped and it is cloned.
  bool WakeAnotherLocked();
  // Without mu held: starts the thread WakeAnotherLocked counted.
  void StartCounted(const std::shared_ptr<Core>& self);
};

namespace {

// Each thread holds the core, so a thread ending after the pool's destructor
// has returned still finds its lock.
void Serve(std::shared_ptr<WorkerPool::Core> core) {
  std::unique_lock lock(core->mu);
  if (core->waking > 0) --core->waking;  // started to look
  for (;;) {
    if (!core->queue.empty()) {
      std::function<void()> fn = std::move(core->queue.front());
      core->queue.pop_front();
      const bool start = !core->queue.empty() && core->WakeAnotherLocked();
      lock.unlock();
      if (start) core->StartCounted(core);
      fn();
      fn = nullptr;  // the task's captures die off the lock too
      lock.lock();
      continue;
    }
    if (core->stopping) break;
    ++core->idle;
    std::cv_status status = core->work.wait_for(lock, kIdleLinger);
    --core->idle;
    // Woken or not, this thread looks now. Counting a spurious wake-up as
    // the awaited one only makes a later Post wake one thread more.
    if (core->waking > 0) --core->waking;
    if (status == std::cv_status::timeout && core->queue.empty() && !core->stopping &&
        core->threads > core->resident)
      break;
  }
  --core->threads;
  core->ended.notify_all();
}

}  // namespace

bool WorkerPool::Core::WakeAnotherLocked() {
  if (waking > 0) return false;
  if (idle > waking) {
    ++waking;
    work.notify_one();
    return false;
  }
  if (threads >= maximum) return false;  // the queued tasks wait for a running thread
  ++threads;
  ++waking;
  return true;
}

void WorkerPool::Core::StartCounted(const std::shared_ptr<Core>& self) {
  try {
    std::thread(Serve, self).detach();
    return;
  } catch (const std::system_error&) {
  } catch (const std::bad_alloc&) {
  }
  // No new thread now: the queued tasks wait for a running one. While this
  // one was counted, posters woke nobody; an idle thread is woken in its place.
  std::lock_guard lock(mu);
  --threads;
  if (waking > 0) --waking;  // unless a wake-up or a timeout took it already
  ended.notify_all();
  if (!queue.empty() && idle > waking) {
    ++waking;
    work.notify_one();
  }
  if (threads == 0) {
    std::fprintf(stderr, "fatal: worker pool: no thread could be started\n");
    std::abort();
  }
}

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
  bool start = false;
  {
    std::lock_guard lock(core_->mu);
    core_->queue.push_back(std::move(fn));
    start = core_->WakeAnotherLocked();
  }
  if (start) core_->StartCounted(core_);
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
