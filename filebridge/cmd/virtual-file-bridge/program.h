// qs-virtual-file-bridge: presents the file service's remote offer to the
// user through the virtual-file helper.
//
//   qs-virtual-file-bridge -config CONNECTION.json -helper /abs/helper [-watch]
//
// One-shot mode (run) binds the offer current at the start, serves it to one
// helper until the helper ends, and returns. Watch mode (WatchOffers, for
// development) polls the service every interval and publishes each new offer
// through a fresh helper session until its context ends. Each served offer
// gets its own stage folder (stage.h), removed when its serving ends.
//
// Exit statuses of Main: 0 served (or interrupted cleanly); 1 with one line
// "virtual file bridge: <failure>"; 2 with ErrUsage's line, or with the
// option parser's message and the usage text.
//
// Concurrency: the watcher runs on its caller's task, its ticks come from
// the shared timer service; each session serves on a task of its own and
// posts exactly one result; the watcher is the only one that waits for it.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/sync.h"
#include "filebridge/internal/filetransfer/virtualfilepipe/api.h"
#include "filebridge/internal/filetransfer/virtualfilepipe/binding.h"
#include "filebridge/internal/filetransfer/virtualfilepipe/helper_process.h"

namespace virtualfilebridge {

inline constexpr base::Duration kBindLimit = std::chrono::seconds(600);
inline constexpr base::Duration kWatchInterval = std::chrono::milliseconds(300);
inline constexpr base::Duration kPollLimit = std::chrono::seconds(2);
inline constexpr base::Duration kWarningLimit = std::chrono::seconds(2);
inline constexpr base::Duration kStopGrace = std::chrono::seconds(5);
inline constexpr int kStaleFailures = 3;
inline constexpr int kFatalFailures = 10;

inline const base::FixedError ErrUsage{"absolute helper path and local API config are required"};
inline const base::FixedError ErrInterval{"positive clipboard watch interval required"};
inline const base::FixedError ErrHelperStuck{
    "OLE clipboard helper did not exit after cancellation"};
// Identities of "OLE helper: %w (bridge: %v)", "OLE clipboard helper: %w
// (IPC: %v)" and "local file API remained unavailable; virtual clipboard
// helper exits: %w"; each also keeps the wrapped failure in its chain.
inline const base::FixedError ErrHelperFailed{"OLE helper failed"};
inline const base::FixedError ErrSessionHelperFailed{"OLE clipboard helper failed"};
inline const base::FixedError ErrServiceGone{
    "local file API remained unavailable; virtual clipboard helper exits"};

struct Options {
  std::string Config;
  std::string Helper;
  bool Watch = false;
};

// The options after the program name: "-name value", "-name=value", one or
// two dashes, "-watch" (or "-watch=true/false"); parsing stops at the first
// argument that is not an option or after "--". Errors: the parser's
// message ("flag provided but not defined: -x", "flag needs an argument:
// -config", ...); ErrHelpRequested for -h / -help.
inline const base::FixedError ErrHelpRequested{"flag: help requested"};
base::Result<Options> ParseOptions(std::span<const std::string> args);
std::string Usage(const std::string& program);

// %v of a failure: its text, "<nil>" for none.
std::string Text(const base::Error& err);

base::Error run(const std::string& config, const std::string& helper);

base::Error watchOffers(const base::Context& ctx, const std::string& config,
                        const std::string& helper, base::Duration interval);
base::Error WatchOffers(const base::Context& ctx, const std::shared_ptr<virtualfilepipe::API>& api,
                        const std::string& helper, base::Duration interval);

// The room for a session's one result: posted once by the session's task,
// read by the watcher (which may look, and wait, more than once).
class SessionResult {
 public:
  void Post(base::Error result);
  bool Posted() const { return posted_.Notified(); }
  // The result once posted; ctx.Err() when ctx ends first.
  base::Result<base::Error> Wait(const base::Context& ctx) const;

 private:
  mutable std::mutex mu_;
  base::Error result_;
  base::Signal posted_;
};

// One helper session of the watcher.
struct offerSession {
  base::CancelFunc cancelContext;
  std::shared_ptr<virtualfilepipe::HelperProcess> child;
  std::shared_ptr<SessionResult> done;
  // Notified when the session's task has removed the stage folder, its last
  // step (after the result is posted).
  std::shared_ptr<base::Signal> finished;
  // Ends the session's context, then closes both pipes.
  void cancel();
};

// Starts the helper and its serving task. `onDone` runs on that task right
// after the result is posted (it must not block). Errors: the stage folder's
// or the helper's start failure (the stage is removed again).
base::Result<std::shared_ptr<offerSession>> startOfferSession(
    const std::shared_ptr<virtualfilepipe::API>& api,
    std::vector<virtualfilepipe::Binding> bindings, const std::string& helper,
    std::function<void()> onDone = {});

// Cancels the session and waits kStopGrace for its result; then kills the
// helper and waits kStopGrace more. Errors: the session's result;
// ErrHelperStuck. No session: no error.
base::Error stopOfferSession(const std::shared_ptr<offerSession>& session);

int Main(int argc, char** argv);

}  // namespace virtualfilebridge
