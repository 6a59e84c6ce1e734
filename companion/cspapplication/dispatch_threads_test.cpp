#include "companion/cspapplication/dispatch_threads.h"

#include <gtest/gtest.h>

#include <latch>
#include <memory>

#include "base/context.h"
#include "base/sync.h"

namespace cspapplication {
namespace {

// A task that blocks never holds back the next one, also when a thread has
// parked and is reused for it. The tasks share what they wait on, so it
// outlives the test body whichever ends last.
TEST(DispatchThreadsTest, BlockedTaskHoldsBackNoOther) {
  struct shared {
    std::latch parkedSoon{1};
    base::Signal release;
    std::latch both{2};
  };
  auto s = std::make_shared<shared>();
  dispatchThreads threads(1);
  threads.Run([s] { s->parkedSoon.count_down(); });
  s->parkedSoon.wait();
  threads.Run([s] {
    s->both.count_down();
    s->release.Wait(base::Context::Background());
  });
  threads.Run([s] { s->both.count_down(); });
  s->both.wait();  // both run although the first still waits
  s->release.Notify();
}

// The owner may end from one of its own tasks, and tasks handed to it after
// Stop still run.
TEST(DispatchThreadsTest, EndsFromItsOwnTaskAndRunsTasksAfterStop) {
  auto threads = std::make_shared<dispatchThreads>(2);
  auto ended = std::make_shared<base::Signal>();
  threads->Run([ended, owned = threads]() mutable {
    owned->Stop();
    owned.reset();
    ended->Notify();
  });
  threads.reset();  // the task now holds the last reference, and drops it
  ended->Wait(base::Context::Background());

  dispatchThreads stopped(2);
  stopped.Stop();
  auto ran = std::make_shared<base::Signal>();
  stopped.Run([ran] { ran->Notify(); });
  ran->Wait(base::Context::Background());
}

}  // namespace
}  // namespace cspapplication
