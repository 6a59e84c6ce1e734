#include "companion/cspapplication/dispatch_threads.h"

#include <thread>
#include <utility>

namespace cspapplication {

struct dispatchThreads::core {
  std::size_t parkedMax = 0;
  std::mutex mu;
  std::condition_variable work;
  // Every task queued here has a parked thread of its own: Run queues only
  // while more threads are parked than tasks wait.
  std::deque<std::function<void()>> tasks;
  std::size_t parked = 0;
  bool stopping = false;
};

namespace {

void serve(std::shared_ptr<dispatchThreads::core> c, std::function<void()> task) {
  for (;;) {
    task();
    task = nullptr;  // its captures die before the thread parks
    std::unique_lock lock(c->mu);
    if (c->tasks.empty()) {
      if (c->stopping || c->parked >= c->parkedMax) return;
      ++c->parked;
      c->work.wait(lock, [&] { return !c->tasks.empty() || c->stopping; });
      --c->parked;
      if (c->tasks.empty()) return;  // stopping
    }
    task = std::move(c->tasks.front());
    c->tasks.pop_front();
  }
}

}  // namespace

dispatchThreads::dispatchThreads(std::size_t parked) : core_(std::make_shared<core>()) {
  core_->parkedMax = parked;
}

dispatchThreads::~dispatchThreads() { Stop(); }

void dispatchThreads::Run(std::function<void()> task) {
  bool handed = false;
  {
    std::lock_guard lock(core_->mu);
    if (!core_->stopping && core_->parked > core_->tasks.size()) {
      core_->tasks.push_back(std::move(task));
      handed = true;
    }
  }
  // Woken off the lock, so the thread does not wake only to wait for it.
  if (handed) {
    core_->work.notify_one();
    return;
  }
  std::thread(serve, core_, std::move(task)).detach();
}

void dispatchThreads::Stop() {
  {
    std::lock_guard lock(core_->mu);
    core_->stopping = true;
  }
  core_->work.notify_all();
}

}  // namespace cspapplication
