// The connection tasks of a small local server: one thread per connection,
// at most a fixed number at once, where a connection that sends nothing can
// never keep a real request out.
//
// Any local process can open connections and leave them silent. Closing a
// newcomer at the cap would let a few idle sockets shut the browser out, so
// at the cap the newcomer takes the place of the connection that has waited
// longest for a complete request: that one is closed, and the newcomer starts
// once its task has ended. A connection whose bytes have arrived but not yet
// been read (its task has not caught up) is passed over while another
// candidate has none: a flood of reconnecting clients must not close a
// request that is already on its way. A connection is waiting from its admission, and
// again from the moment its task reports the end of a request (keep-alive);
// it is serving from the moment its task reports a complete request, and is
// not closed for a newcomer while it serves. When every connection serves,
// the newcomer waits until one ends or waits again.
//
// A server whose clients connect first and write a moment later (so that the
// request may not have arrived when the connection is admitted) gives each
// connection a first-read window: until its first complete request, or until
// the window has passed since its admission, it is not closed for a newcomer,
// which waits instead. A flood of reconnecting newcomers then closes only
// connections that have had their chance to send, and admits at most `cap`
// connections per window.
//
//   base::ConnectionTasks tasks(16);
//   // in the accept loop:
//   base::Error err = tasks.Serve(ctx, [conn] { conn->Close(); },
//                                 [conn](base::ConnectionTasks::Place& place) {
//     ... read the request head ...
//     place.Serving();
//     ... handle it, answer ...
//     place.Waiting();   // keep-alive: the next request may be waited for
//   });                  // once the work returns, its place is free and the
//                        // connection closed
//   if (err) conn->Close();
//   // at the end:
//   tasks.Close();
//
// Concurrency: every operation may be called from any thread. A connection's
// close function is called without any lock of this type held, possibly more
// than once and after its task has ended, so it must tolerate both (closing a
// socket twice). Close may be called from one of the tasks: that task is let
// go instead of joined, and the shared state it touches outlives the owner.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace base {

// Serve after Close.
inline const FixedError ErrConnectionTasksClosed{"connection tasks closed"};
// No thread could be started for the connection.
inline const FixedError ErrConnectionTaskUnavailable{"connection task unavailable"};

// The first-read window of a server a browser connects to. A browser connects
// first and writes its request a moment later: within this window after its
// admission, a crowd of reconnecting silent clients cannot close its
// connection before its request (a newcomer waits for the window instead).
inline constexpr Duration kBrowserFirstRead = std::chrono::seconds(1);

class ConnectionTasks {
 public:
  struct Shared;  // internal: shared with the tasks

  // What a task reports about its connection.
  class Place {
   public:
    // A complete request has arrived: the connection is not closed for a
    // newcomer until Waiting. False when it was closed already (for a
    // newcomer, by CloseWaiting or Close): the request is then not to be
    // answered, and its client sees the close.
    bool Serving();
    // The connection waits for its next request: it may be closed for a
    // newcomer, after every connection that has waited longer.
    void Waiting();

   private:
    friend class ConnectionTasks;
    Place(std::shared_ptr<Shared> shared, std::uint64_t id) : shared_(std::move(shared)), id_(id) {}
    std::shared_ptr<Shared> shared_;
    std::uint64_t id_;
  };
  using Work = std::function<void(Place&)>;

  // At most `cap` (at least 1) connections are served at once; each has a
  // first-read window of `firstRead` on `clock` (none when zero).
  explicit ConnectionTasks(std::size_t cap, Duration firstRead = Duration::zero(),
                           ContinuousClock& clock = SystemContinuousClock());
  // Close().
  ~ConnectionTasks();
  ConnectionTasks(const ConnectionTasks&) = delete;
  ConnectionTasks& operator=(const ConnectionTasks&) = delete;

  // Runs `work` for a new connection on a thread of its own, once a place is
  // free (see above: at the cap the longest-waiting connection is closed
  // through its `close`). `close` closes this connection; it is called when
  // the connection is closed for a newcomer, by CloseWaiting or by Close,
  // and when `work` returns, right after its place was given back.
  // Blocks the caller (the accept loop) while it waits for a place.
  // Errors: ctx's when it ends first, ErrConnectionTasksClosed after Close,
  // ErrConnectionTaskUnavailable when no thread can be started. The
  // connection is then the caller's to close; `work` has not run.
  // `pending`, when given, tells whether input has arrived that the task has
  // not read yet (a poll without waiting); it is asked under this type's
  // lock, so it must not block.
  Error Serve(const Context& ctx, std::function<void()> close, Work work,
              std::function<bool()> pending = {});

  // Closes every connection that waits for a request now; those serving one
  // go on.
  void CloseWaiting();

  // Waits until no task runs, or ctx ends (its error then).
  Error WaitIdle(const Context& ctx) const;

  // Refuses every later Serve, closes every connection and joins every task
  // (the calling task, when it is one, is let go). Later calls do nothing.
  void Close();

  // How many tasks run now (tests use it).
  std::size_t Running() const;

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace base
