// The process dispatcher's parts (process_dispatcher.cpp: start, dispatch and
// clean-up; process_dispatcher_read.cpp: the core's output lines;
// process_dispatcher_local.cpp: local control) share the dispatcher's class,
// its waiters and the pipe helpers declared here.
#pragma once

#include <sys/types.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/bytes.h"
#include "base/error.h"
#include "base/sync.h"
#include "companion/e2ee/process_dispatcher.h"
#include "companion/e2ee/process_json.h"
#include "companion/internal/platform/child_process.h"

namespace e2ee::dispatcher_internal {

struct Output {
  std::string value;
  base::Error err;
};
using Mailbox = base::OneSlot<Output>;

struct Waiter {
  std::string sessionID;  // the routing header's
  std::string prefix;     // the result object up to its "companion_message" value
  Mailbox result;
  // Set once something was offered to `result`, for a call still spinning.
  std::shared_ptr<std::atomic<bool>> offered = std::make_shared<std::atomic<bool>>(false);

  void Post(Output out) const {
    result.Offer(std::move(out));
    offered->store(true, std::memory_order_release);
  }
};

// A JSON string of s, as the core reads it.
std::string Quote(std::string_view s);

// Writes all of `data` to the non-blocking fd, waiting for room until
// `stop` is signalled (see process_dispatcher.cpp).
base::Error WriteAll(int fd, std::string_view data, int stop);

// Waits until fd is readable or `stop` is signalled; false on stop.
bool AwaitReadable(int fd, int stop);

class CoreDispatcher final : public ProcessDispatcher,
                             public std::enable_shared_from_this<CoreDispatcher> {
 public:
  explicit CoreDispatcher(ProcessDispatcherOptions options) : options_(options) {}

  base::Error Start(std::string_view python, std::string_view core, std::string_view sessionFile);

  base::Result<std::string> Dispatch(const base::Context& ctx, std::string_view request) override;
  base::Error Close() override;
  base::Error CloseOwnedJobs() override;
  base::Result<std::string> LocalControl(const base::Context& ctx, std::string_view key) override;
  void SetLocalOutput(std::shared_ptr<LocalTextWriter> writer) override;

 private:
  void ReadLoop();
  void DrainStderr();
  void WatchExit();
  void CleanUp();
  void Shutdown(const base::Error& err);
  // False when the line ended the dispatcher.
  bool HandleResult(const std::string& line, const LenientObject& result);
  bool HandleControlResult(const std::string& line);
  bool HandleConsoleOutput(const std::string& line);
  void SendControl(const base::Context& ctx, std::string key, Mailbox slot);
  void ClearLocalControl();
  // Posts `fn` as a task of its own that keeps the dispatcher alive.
  void Spawn(void (CoreDispatcher::*fn)()) {
    std::thread([self = shared_from_this(), fn] { ((*self).*fn)(); }).detach();
  }

  const ProcessDispatcherOptions options_;
  std::unique_ptr<platform::Child> child_;
  platform::Fd stdoutFd_, stderrFd_;
  // The two output pipes as /proc names them: whatever holds one of them at
  // a forced clean-up came from the core, also once the core has ended.
  std::array<ino_t, 2> outputPipes_{};
  platform::Fd stopOut_, stopErr_;  // eventfds that end the two readers when clean-up forces
  // Ends writers still blocked once the core is gone: a process the core left
  // behind may hold its standard input open without reading it.
  platform::Fd stopIn_;

  std::mutex writeMu_;  // before mu_
  std::mutex mu_;
  std::shared_ptr<platform::Fd> stdin_;  // copied by a writer, so closing never races a write
  std::optional<std::map<std::string, Waiter>> waiters_{std::in_place};
  bool closed_ = false;
  base::Error terminalErr_;
  std::string sessionID_;
  base::Error waitErr_;
  bool ownerSeen_ = false, ownerValid_ = false, readClean_ = false, forced_ = false;
  struct {
    bool enabled = false;
    base::SecretBytes token;
    std::string tokenText;
    std::uint64_t sequence = 0;
    std::uint64_t outputSequence = 0;
    std::map<std::string, Mailbox> waiters;
    int admitted = 0;
    std::shared_ptr<LocalTextWriter> output;
  } local_;

  base::WaitGroup dispatches_;
  base::Signal readDone_, exitDone_, stderrDone_, cleanupDone_;

  std::mutex stderrMu_;
  std::string stderr_;  // first kCoreStderrCapture bytes
};

}  // namespace e2ee::dispatcher_internal
