#include "base/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <vector>

#include "base/sync.h"

namespace base {
namespace {

using namespace std::chrono_literals;

bool Eventually(const Signal& s) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 30s, SystemContinuousClock());
  Error err = s.Wait(ctx);
  cancel();
  return err.ok();
}

TEST(WorkerPoolTest, ABlockedTaskDoesNotHoldBackTheNext) {
  Signal release;
  Signal blockedStarted;
  Signal second;
  WorkerPool pool(1, 4);  // destroyed first: its tasks use the signals
  pool.Post([&] {
    blockedStarted.Notify();
    (void)release.Wait(Context::Background());
  });
  ASSERT_TRUE(Eventually(blockedStarted));
  pool.Post([&] { second.Notify(); });
  EXPECT_TRUE(Eventually(second));
  EXPECT_EQ(pool.Threads(), 2u);
  release.Notify();
}

TEST(WorkerPoolTest, BeyondTheMaximumTasksWaitForAThread) {
  Signal release;
  std::atomic<int> started{0};
  Signal both;
  Signal third;
  WorkerPool pool(0, 2);  // destroyed first: its tasks use the signals
  for (int i = 0; i < 2; ++i)
    pool.Post([&] {
      if (++started == 2) both.Notify();
      (void)release.Wait(Context::Background());
    });
  ASSERT_TRUE(Eventually(both));
  pool.Post([&] { third.Notify(); });
  EXPECT_EQ(pool.Threads(), 2u);
  EXPECT_FALSE(third.Notified());  // no thread for it while both wait
  release.Notify();
  EXPECT_TRUE(Eventually(third));
}

TEST(WorkerPoolTest, DestructionRunsWhatWasPosted) {
  std::atomic<int> ran{0};
  Signal release;
  {
    WorkerPool pool(1, 1);
    pool.Post([&] {
      (void)release.Wait(Context::Background());
      ++ran;
    });
    for (int i = 0; i < 10; ++i) pool.Post([&] { ++ran; });
    release.Notify();
  }
  EXPECT_EQ(ran.load(), 11);
}

TEST(WorkerPoolTest, SharedWorkersRunTasksPostedFromTasks) {
  Signal inner;
  SharedWorkers().Post([&] { SharedWorkers().Post([&] { inner.Notify(); }); });
  EXPECT_TRUE(Eventually(inner));
}

}  // namespace
}  // namespace base
