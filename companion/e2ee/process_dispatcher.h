// ProcessDispatcher: the companion's end of one packaged core process.
//
// The core is started as
//   PYTHON -E -B -s -S CORE --e2ee-stdio-dispatch --session-file FILE
// with the core's directory as working directory and exactly the environment
// "PATH=/usr/bin:/bin", "LANG=C.UTF-8": nothing of the companion's own
// environment reaches it (the Linux form of passing only the system root).
// It leads a process group of its own and is a subreaper
// (platform::StartChild), and a clean-up that has to force the end kills
// everything below the core and its group (platform::Child::KillTree), then
// every process still holding the core's output pipes, so processes the core
// started do not outlive a hung core, also a grandchild that left the group
// (setsid). What the core left behind after it ended on its own, holding
// none of its output, is not reached.
//
// Protocol: one JSON object per line, LF-terminated, at most 524,289 bytes
// with the LF. Requests (companion messages, written unchanged) and local
// control lines go to the core's standard input; results, the owner-closed
// frame and local console frames come from its standard output, each result
// matched to the waiting call by its "correlation_id". Any protocol
// violation, the end of any pending call's context, Close or the core's exit
// shuts the dispatcher down once: every pending call gets the terminal error,
// the core's standard input is closed, and the core gets the clean-up wait
// (8 seconds unless set) to end its output and exit before its group is
// killed. Standard error is drained into a bounded capture (8,192 bytes kept,
// the rest read and discarded) that no error ever includes.
//
// Lifetime: the dispatcher's own tasks keep it alive while the core runs, so
// an owner ends it with Close or CloseOwnedJobs rather than by dropping it.
//
// Thread safety: every operation may be called from any thread. No lock is
// held while a call waits; writes are serialised by their own lock, taken
// before the state lock. A call that has written its line watches for its
// answer on the CPU for at most 50 microseconds before it parks, holding no
// lock. A write still waiting for room once clean-up has seen the core's
// end (a process it left behind holding its standard input) fails with
// ErrDispatcherClosed, so Close always returns.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace e2ee {

inline const base::FixedError ErrCoreStartPathsRequired{"python, core and session file required"};
inline const base::FixedError ErrNativeRequestRejected{"encrypted native request rejected"};
inline const base::FixedError ErrCompanionMessageRejected{"Companion message rejected"};
inline const base::FixedError ErrCompanionRequestBinding{
    "encrypted and Companion request binding mismatch"};
inline const base::FixedError ErrCompanionPayloadRejected{"Companion payload rejected"};
inline const base::FixedError ErrCategoryOperationMismatch{
    "public category and Companion operation mismatch"};
inline const base::FixedError ErrLocalRequestTooLarge{"local Companion request exceeds limit"};
inline const base::FixedError ErrDuplicateLocalRequest{"duplicate local Companion request ID"};
inline const base::FixedError ErrLocalSessionBinding{"local Companion session binding mismatch"};
inline const base::FixedError ErrDispatcherClosed{"local Companion dispatcher closed"};
inline const base::FixedError ErrLocalResultRejected{"local Companion result rejected"};
inline const base::FixedError ErrLocalResultBinding{"local Companion result binding rejected"};
inline const base::FixedError ErrTrailingOwnerOutput{
    "local Companion trailing owner output rejected"};
inline const base::FixedError ErrControlResultRejected{"local Companion control result rejected"};
inline const base::FixedError ErrCorrelationRejected{"local Companion correlation rejected"};
inline const base::FixedError ErrControlUnavailable{"local Companion control unavailable"};
inline const base::FixedError ErrCompletionNotConfirmed{
    "local Companion tracked-process completion not confirmed"};

// The largest line either way, its LF included.
inline constexpr std::size_t kCoreLineLimit = 524289;
// Standard error kept by the capture.
inline constexpr std::size_t kCoreStderrCapture = 8192;
// Unanswered local controls per core.
inline constexpr int kLocalControlLimit = 16;

// Receives the core's console text (SetLocalOutput). Called from the
// dispatcher's read task; must not call back into the dispatcher.
class LocalTextWriter {
 public:
  virtual ~LocalTextWriter() = default;
  virtual void WriteText(std::string_view text) = 0;
};

struct ProcessDispatcherOptions {
  // How long clean-up waits for the core to end its output and exit after
  // its standard input was closed, before killing its group.
  base::Duration cleanupWait = std::chrono::seconds(8);
};

class ProcessDispatcher {
 public:
  virtual ~ProcessDispatcher() = default;

  // Sends one native request (routing header, "type" "request",
  // "companion_message") and waits for its result: the six routing header
  // members, "type" "result" and "companion_message" holding the core's
  // result line. The errors above; the end of ctx ends the whole dispatcher
  // with ctx's error.
  virtual base::Result<std::string> Dispatch(const base::Context& ctx,
                                             std::string_view request) = 0;

  // Shuts down with ErrDispatcherClosed and returns once clean-up has
  // finished (every call and control has returned). Always no error.
  virtual base::Error Close() = 0;

  // Close, then ErrCompletionNotConfirmed unless the core wrote a valid
  // owner-closed frame as its last line, ended its output cleanly, exited
  // with status 0 and clean-up did not have to kill it.
  virtual base::Error CloseOwnedJobs() = 0;

  // Forwards one console key (one of "H012CRAYDOFXNU") and returns the
  // core's answer text. ErrControlUnavailable when control is off, 16 are
  // unanswered or the dispatcher has shut down; "local Companion control "
  // followed by the core's error word when it refused.
  virtual base::Result<std::string> LocalControl(const base::Context& ctx,
                                                 std::string_view key) = 0;

  // Sets the writer for the core's console text; ignored after the shutdown.
  virtual void SetLocalOutput(std::shared_ptr<LocalTextWriter> writer) = 0;
};

// Starts the core. ErrCoreStartPathsRequired for an empty path; the system's
// error when a pipe or the process cannot be made (the start failure of
// execve included). The session file's "session_id" (1 to 128 bytes) binds
// the dispatcher; with a valid "local_control_token" local control is on.
base::Result<std::shared_ptr<ProcessDispatcher>> startProcessDispatcher(
    std::string_view python, std::string_view core, std::string_view sessionFile,
    ProcessDispatcherOptions options = {});

}  // namespace e2ee
