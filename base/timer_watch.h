// The timer services' watch on their callbacks: a handler run after every
// callback that spent longer than a bound blocked. Off unless one is
// installed; then each callback costs a few clock reads and one read of the
// thread's schedstat. The timer service (timer.cpp) implements it; tests
// install one through timer_testing.h, which says how blocked time is
// measured and judged.
#pragma once

#include <functional>
#include <typeinfo>

#include "base/clock.h"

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
