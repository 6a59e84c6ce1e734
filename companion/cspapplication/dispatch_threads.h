// The threads a server runs its dispatch tasks on.
//
// Each admitted request still runs as its own task, at the same time as the
// others; only the thread under it is reused. Starting a thread per request
// costs more than a short call itself and takes a process-wide lock (the
// address space's), so channels that start threads at once queue behind one
// another. A task goes to an idle thread when one waits and otherwise starts
// a new one: no task ever waits for another to end, so a call that blocks (a
// confirmation, a slow service) holds back nothing.
//
// Threads that find no work park until the next task or until Stop; at most
// `parked` park at once and the others end, so the threads alive are the
// tasks running plus that many. Stop never waits: parked threads end on
// their own, running ones after their task. Threads hold only the shared
// core, so the owner may be destroyed, or Stop called, from one of its own
// tasks.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace cspapplication {

class dispatchThreads {
 public:
  explicit dispatchThreads(std::size_t parked);
  ~dispatchThreads();  // Stop
  dispatchThreads(const dispatchThreads&) = delete;
  dispatchThreads& operator=(const dispatchThreads&) = delete;

  // Runs task on an idle thread or on a new one. Never waits. After Stop the
  // task still runs, on a thread of its own.
  void Run(std::function<void()> task);
  // Parked threads end; later ones end after their task.
  void Stop();

  struct core;

 private:
  std::shared_ptr<core> core_;
};

}  // namespace cspapplication
