// Package worker: the owner of the media worker processes.
//
// An Owner holds a set of named workers, each one child process that does
// media work for the companion (the stream sender, one per stream kind of an
// application channel). For each worker it starts the program, waits until it
// announces readiness with a JSON line on its standard output, forwards the
// lines of selected event types to the caller through a queue of 8, writes
// compact JSON-line commands to its standard input, and stops it by closing
// its standard input and, after the grace time, killing its process tree.
//
// The owner reads nothing from a worker but JSON object lines, of which it
// knows only the member "type"; it writes nothing but one compact JSON object
// and a line feed per command. What the objects mean is the caller's and the
// worker program's business.
//
// Process tree on Linux. Where the design puts a worker into a job object
// that kills everything in it, the worker here leads a process group of its
// own (set in the child before exec, so it never runs outside the group),
// gets PR_SET_PDEATHSIG SIGKILL so that it ends with the companion, and the
// guard's terminate sends SIGKILL to the whole group. A worker ended by the
// guard reports ExitCode 1, as a job's termination would; other signal deaths
// report -1. A worker that turns out not to lead its own group is killed and
// the start fails with "media worker process-tree ownership unavailable".
// Not covered: a grandchild that calls setsid (or setpgid) leaves the group,
// and one that survives a crash of the companion is not killed with it.
//
// States of a worker: "starting" -> "ready" (its ready line) -> "stopping"
// (the stop sequence) -> "exited" (the process ended, or the launch failed).
// "exited" is final. A record stays in the owner from Start until Stop
// removes it; Close stops every worker and leaves the records.
//
// Tasks and locks. Each worker has a reader and a waiter thread for its
// lifetime, a join thread once stopping begins (it closes the standard input
// itself: closing a pipe end never blocks), and one writer task per command
// on base::SharedWorkers(). The stop needs no shared worker thread unless a
// command is still being written, so busy shared workers never hold a stop
// back. Locks are taken owner first, then a worker's; a
// writer takes the worker's write lock before its record lock. The reader
// never waits for the caller: a full queue ends the worker
// ("worker_control_overflow"). A worker's done means nothing of it runs any
// more: its threads, writes and calls have all finished.
//
//   auto owner = worker::NewOwner(channelCtx);
//   if (auto err = (*owner)->Start(ctx, "video", spec)) ...;
//   auto events = (*owner)->Events("video");
//   (*owner)->CommandGeneration(ctx, "video", status.Generation, R"({"type":"start"})");
//   (*owner)->Stop("video");
//   (*owner)->Close();
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/sync.h"

namespace worker {

inline const base::FixedError ErrOwnerEnded{"media owner ended"};
inline const base::FixedError ErrAlreadyExists{"media worker already exists"};
inline const base::FixedError ErrCouldNotStart{"media worker could not start"};
inline const base::FixedError ErrNotReady{"media worker did not become ready"};
inline const base::FixedError ErrProcessTree{"media worker process-tree ownership unavailable"};
inline const base::FixedError ErrCommandFailed{"media worker command failed"};
// EventQueue::Receive on a closed, drained queue.
inline const base::FixedError ErrEventsClosed{"media worker events closed"};

inline constexpr std::size_t kEventQueueCapacity = 8;
inline constexpr std::size_t kMaxLine = 65536;
inline constexpr std::size_t kMaxCommand = 65535;
inline constexpr std::size_t kMaxWorkerID = 128;
inline constexpr std::size_t kMaxEventTypes = 16;
inline constexpr std::size_t kMaxEventType = 64;

// End reasons; the first recorded for a worker stays.
inline constexpr std::string_view kReasonExit = "worker_exit";
inline constexpr std::string_view kReasonPipeEnded = "worker_pipe_ended";
inline constexpr std::string_view kReasonPipeReadFailed = "worker_pipe_read_failed";
inline constexpr std::string_view kReasonOverflow = "worker_control_overflow";
inline constexpr std::string_view kReasonCommandCancelled = "worker_command_cancelled";
inline constexpr std::string_view kReasonOwnerEnded = "owner_ended";

// What to start.
struct Spec {
  std::string Executable;         // absolute path
  std::vector<std::string> Args;  // after the program name
  // The complete environment ("NAME=value"); absent: the companion's own.
  std::optional<std::vector<std::string>> Env;
  std::string ReadyEvent;               // empty: "ready"; at most 64 bytes
  base::Duration StartTimeout{0};       // 0: 10 s; then (0, 60 s]
  base::Duration StopTimeout{0};        // 0: 1 s; then (0, 10 s]
  std::vector<std::string> EventTypes;  // forwarded; at most 16, each 1 to 64 bytes
  // Telemetry gives way: "telemetry" must be forwarded and not the ready event.
  bool DropTelemetry = false;
};

// The Spec with its defaults filled in, or ErrCouldNotStart for any rule.
base::Result<Spec> validate(const Spec& spec);

struct Status {
  std::string State;  // "starting", "ready", "stopping" or "exited"
  std::uint64_t Generation = 0;
  // -1 until the process ended; then its exit status (0 clean), 1 when the
  // guard killed it, -1 for another signal or an unreadable end.
  std::int64_t ExitCode = -1;
  std::string EndReason;  // the first end reason, empty while none
  friend bool operator==(const Status&, const Status&) = default;
};

// One forwarded line: the worker's generation and the line as read (no line end).
struct Event {
  std::uint64_t Generation = 0;
  std::string Payload;
};

// The receiving end of a worker's events, capacity kEventQueueCapacity.
// Closed when the worker's output reader ends; events queued before stay
// receivable. Safe for concurrent use.
class EventQueue {
 public:
  EventQueue();
  // The oldest event; ErrEventsClosed once closed and drained; ctx.Err() when
  // ctx ends first.
  base::Result<Event> Receive(const base::Context& ctx);
  std::optional<Event> TryReceive();
  std::size_t Size() const;
  bool Closed() const;

  // For the owner's reader: never waits. False when full or closed.
  bool offer(Event event);
  void close();

 private:
  struct Core;
  std::shared_ptr<Core> core_;
};

struct process;  // one worker record (process_internal.h)

class Owner : public std::enable_shared_from_this<Owner> {
 public:
  ~Owner();
  Owner(const Owner&) = delete;
  Owner& operator=(const Owner&) = delete;

  // Starts worker `id` (1 to 128 bytes) and returns once it is ready. Errors:
  // ErrCouldNotStart (ended context, bad id or spec, pipe or process
  // creation), ErrOwnerEnded, ErrAlreadyExists (the id is in the owner, also
  // after a failed start until Stop), ErrProcessTree, ErrNotReady (the start
  // time passed, ctx ended, the worker exited or is stopping; a worker still
  // running is stopped).
  base::Error Start(const base::Context& ctx, std::string_view id, const Spec& spec);
  // A copy of the worker's status; nullopt for an unknown id.
  std::optional<worker::Status> Status(std::string_view id);
  // The worker's event queue; nullptr for an unknown id.
  std::shared_ptr<EventQueue> Events(std::string_view id);
  // Writes one command (1 to 65535 bytes of JSON, compacted, one LF) to a
  // "ready" worker and returns once written. ErrCommandFailed for every
  // failure (a failed check leaves the worker untouched; a caller giving up
  // mid-write stops the worker); ErrOwnerEnded when the owner is closed or
  // ends meanwhile (the worker is then stopped).
  base::Error Command(const base::Context& ctx, std::string_view id, std::string_view payload);
  // The same, only while the worker still has `generation` (0 fails).
  base::Error CommandGeneration(const base::Context& ctx, std::string_view id,
                                std::uint64_t generation, std::string_view payload);
  // Stops the worker, waits until it is done and removes it (if the owner
  // still holds that record). Unknown ids return at once.
  void Stop(std::string_view id);
  // Stops every worker and waits until all are done; the owner then refuses
  // everything with ErrOwnerEnded.
  void Close();

 private:
  friend base::Result<std::shared_ptr<Owner>> NewOwner(const base::Context& ctx,
                                                       base::ContinuousClock& clock);
  Owner(base::CancelableContext ctx, base::ContinuousClock& clock);
  void requestClose();
  base::Error command(const base::Context& ctx, std::string_view id, std::uint64_t generation,
                      std::string_view payload);

  std::mutex mu_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  base::ContinuousClock& clock_;
  bool closed_ = false;
  base::Signal closeDone_;
  base::Signal watchDone_;
  base::WaitGroup calls_;
  std::uint64_t next_ = 0;
  std::map<std::string, std::shared_ptr<process>, std::less<>> workers_;
  base::ContextCallback watcher_;
};

// An owner on a child of ctx; its timeouts run on `clock`. ErrOwnerEnded for
// an ended context. The owner closes itself when ctx ends; call Close (or let
// ctx end) to release it.
base::Result<std::shared_ptr<Owner>> NewOwner(
    const base::Context& ctx, base::ContinuousClock& clock = base::SystemContinuousClock());

}  // namespace worker
