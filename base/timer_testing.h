// For tests only (no library code includes this): a watch on every timer
// service of the process for callbacks that wait, a wait for a timer to be
// armed, and a look at whether a service's thread is free.
//
// A timer callback never waits (timer.h): while one sits on a lock, a peer or
// a sleep, every deadline of its service waits with it. Measuring how long a
// callback took would flag a callback that merely lost the processor on a
// busy machine, so the watch measures the time it spent blocked: its elapsed
// time less the time it ran and the time it stood ready in the run queue
// (the kernel's per-thread schedstat). Where that is unavailable, run-queue
// time counts as blocked (BlockedCallback::runQueueKnown).
//
// Blocked time is not all the callback's doing either: on a machine short of
// memory its code and data are read back in from disk, and a lock's holder
// waits the same way. OwnBlockedTime judges what the callback's own calls
// waited: a callback whose thread never went off the processor on its own,
// or waited on page reads of its own meanwhile, waited for the machine.
// Other threads' page reads and the machine's memory stall (which covers
// every process) do not excuse it: a callback that slept while they went on
// still slept.
//
// testkit/timerguard links a watch into every test binary that fails the
// running test; a test that looks at the watch itself swaps in its own and
// puts the previous one back.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>

#include "base/clock.h"
#include "base/timer.h"
#include "base/timer_watch.h"

namespace base::timer_testing {

// BlockedCallback, BlockedCallbackWatch and SetBlockedCallbackWatch:
// timer_watch.h.

// What of `c.blocked` the callback's own calls waited (see above): zero when
// its thread never went off the processor on its own or waited on page reads
// of its own meanwhile; else all of `c.blocked`.
inline Duration OwnBlockedTime(const BlockedCallback& c) {
  // Another thread's page reads and the machine's memory stall say nothing
  // of what this thread waited for: a callback that slept meanwhile slept.
  if (c.voluntaryWaits <= 0 || c.majorFaults > 0) return Duration::zero();
  return c.blocked;
}

// Waits until `timers` holds an armed timer due at exactly `due`, woken by
// each arming (no polling); with a driven clock that no one moves, this is
// how a test sees that code under test has started a wait. True once there
// is one; false when `limit` (real time, a bound for a test gone wrong)
// passes first or the service stops.
bool WaitForTimerDueAt(const TimerService& timers, ContinuousTime due, Duration limit);

// Posts an empty callback to `timers` and waits until it has run. False when
// `limit` (real time) passes first, as when a callback holds the service's
// thread; a context's deadline could not bound this wait, as it needs that
// very thread.
inline bool ServesWithin(TimerService& timers, Duration limit) {
  // Shared with the callback, which may run after a wait that gave up.
  struct Served {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  };
  auto served = std::make_shared<Served>();
  timers.Post([served] {
    std::lock_guard lock(served->mu);
    served->done = true;
    served->cv.notify_all();
  });
  std::unique_lock lock(served->mu);
  return served->cv.wait_for(lock, limit, [&] { return served->done; });
}

}  // namespace base::timer_testing
