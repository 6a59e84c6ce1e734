// For tests only (no library code includes this): a watch on every timer
// service of the process for callbacks that wait.
//
// A timer callback never waits (timer.h): while one sits on a lock, a peer or
// a sleep, every deadline of its service waits with it. Measuring how long a
// callback took would flag a callback that merely lost the processor on a
// busy machine, so the watch measures the time it spent blocked: its elapsed
// time less the time it ran and the time it stood ready in the run queue
// (the kernel's per-thread schedstat). Where that is unavailable, run-queue
// time counts as blocked (BlockedCallback::runQueueKnown).
//
// testkit/timerguard links a watch into every test binary that fails the
// running test; a test that looks at the watch itself swaps in its own and
// puts the previous one back.
#pragma once

#include <functional>

#include "base/clock.h"

namespace base::timer_testing {

struct BlockedCallback {
  Duration blocked;  // off the processor and not waiting for one
  Duration elapsed;  // from the start of the callback to its end
  // False where the kernel keeps no run-queue time: then `blocked` includes
  // the time the callback stood ready, and a watch should allow for load.
  bool runQueueKnown = true;
};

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

}  // namespace base::timer_testing
