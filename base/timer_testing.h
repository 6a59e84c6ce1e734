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

#include <functional>
#include <typeinfo>

#include "base/clock.h"
#include "base/timer.h"

namespace base::timer_testing {

struct BlockedCallback {
  Duration blocked;  // off the processor and not waiting for one
  Duration elapsed;  // from the start of the callback to its end
  // False where the kernel keeps no run-queue time: then `blocked` includes
  // the time the callback stood ready, and a watch should allow for load.
  bool runQueueKnown = true;
  // The callback's type (a lambda's names the function that made it), for
  // the report.
  const std::type_info* type = nullptr;
  // Page faults the callback's thread waited on a read for meanwhile.
  long majorFaults = 0;
  // Times the callback's thread went off the processor on its own meanwhile:
  // a sleep, a lock, a read, a page fault's read.
  long voluntaryWaits = 0;
  // Page faults any thread of the process waited on a read for meanwhile.
  long processMajorFaults = 0;
  // The machine's time with a task stalled for memory meanwhile (reclaim,
  // pages read back in; /proc/pressure/memory), zero where it is not kept.
  Duration memoryStall{};
};

// What of `c.blocked` the callback's own calls waited (see above): zero when
// its thread never went off the processor on its own or waited on page reads
// of its own meanwhile; else all of `c.blocked`.
Duration OwnBlockedTime(const BlockedCallback& c);

struct BlockedCallbackWatch {
  Duration bound{};
  // Called on the service's thread right after a callback (and the release
  // of its captures) that was blocked for longer than `bound`. Empty: no
  // watch, nothing is measured.
  std::function<void(const BlockedCallback&)> handler;
};

// Installs `watch` for every timer service of the process and returns the
// one it replaces.
BlockedCallbackWatch SetBlockedCallbackWatch(BlockedCallbackWatch watch);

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
bool ServesWithin(TimerService& timers, Duration limit);

}  // namespace base::timer_testing
