// The worker record and its tasks (owner.cpp, process.cpp).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/sync.h"
#include "companion/internal/platform/child_process.h"
#include "companion/internal/platform/fd.h"
#include "mediaworker/worker/worker.h"

namespace worker {

// The process-tree guard: the worker's process group.
class processGuard {
 public:
  // Places the started child under the guard: it must lead its own group.
  base::Error attach(platform::Child* child);
  // Gives up the guard; terminate does nothing afterwards.
  void release();
  // SIGKILL to every process of the group; true when it was sent.
  bool terminate();

 private:
  std::mutex mu_;
  platform::Child* child_ = nullptr;
};

struct process {
  // The record lock is waitable->mu; every flag below is guarded by it and
  // every change notifies waitable->cv.
  std::shared_ptr<base::sync_internal::Waitable> waitable =
      std::make_shared<base::sync_internal::Waitable>();
  std::mutex writeMu;  // one write at a time reaches standard input

  std::unique_ptr<platform::Child> child;
  platform::Fd stdinWrite;   // guarded by writeMu once launched
  int stdoutRead = -1;       // owned by the reader
  platform::Fd abortWrites;  // eventfd: raised by the stop sequence
  platform::Fd closeOutput;  // eventfd: raised by the join to end the reader

  bool ready = false, done = false, launchDone = false, exitDone = false, readDone = false,
       stdinDone = false, stopRequested = false;
  bool stopping = false;
  bool readySignalled = false;
  bool stopStarted = false;
  bool killedByGuard = false;
  int calls = 0;
  int writes = 0;
  Status status;
  base::Duration grace{0};
  base::ContinuousClock* clock = nullptr;
  processGuard guard;
  std::shared_ptr<EventQueue> events = std::make_shared<EventQueue>();
  std::set<std::string, std::less<>> forwarded;
  bool dropTelemetry = false;
  std::size_t reservedEvents = 0;
  std::string readyEvent;

  // With the record lock held.
  void setReasonLocked(std::string_view reason) {
    if (status.EndReason.empty()) status.EndReason = std::string(reason);
  }
  void setReason(std::string_view reason);
  void notifyLocked() { waitable->cv.notify_all(); }
};

std::shared_ptr<process> newProcess(const Spec& spec, std::uint64_t generation,
                                    base::ContinuousClock& clock);
// Starts the program; on failure the record is exited and its stop sequence
// runs. Launch-done is raised in every case.
base::Error launch(const std::shared_ptr<process>& p, const Spec& spec);
// The stop sequence, at most once per worker.
void stop(const std::shared_ptr<process>& p);
// Waits (on the record lock) until `ready()` holds or ctx ends.
template <typename Ready>
base::Error waitRecord(process& p, std::unique_lock<std::mutex>& lock, const base::Context& ctx,
                       Ready ready) {
  return base::sync_internal::WaitLocked(p.waitable, lock, ctx, ready);
}
// Writes `line` to standard input under the write lock (the writer task).
base::Error writeLine(process& p, std::string_view line);
// Removes insignificant white space from valid JSON; false when it is not.
bool compactJSON(std::string_view in, std::string& out);

}  // namespace worker
