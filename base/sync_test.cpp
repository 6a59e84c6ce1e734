#include "base/sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "base/testing/manual_clock.h"
#include "base/timer.h"
#include "testkit/error_assert.h"

namespace base {
namespace {

using namespace std::chrono_literals;

TEST(SyncTest, SignalWakesEveryWaiterOnce) {
  Signal s;
  std::vector<std::thread> waiters;
  std::atomic<int> woke{0};
  for (int i = 0; i < 4; ++i)
    waiters.emplace_back([&] {
      if (s.Wait(Context::Background()).ok()) woke.fetch_add(1);
    });
  s.Notify();
  s.Notify();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(woke.load(), 4);
  EXPECT_TRUE(s.Notified());
  EXPECT_TRUE(s.Wait(Context::Background()).ok());
}

TEST(SyncTest, WaitsGiveUpWhenTheContextEnds) {
  ManualContinuousClock clock;
  Signal never;
  WaitGroup busy;
  ASSERT_TRUE(busy.Add(1).ok());
  auto [ctx, cancel] = WithTimeout(Context::Background(), 1s, clock);
  Error signalErr, groupErr;
  std::thread a([&, ctx = ctx] { signalErr = never.Wait(ctx); });
  std::thread b([&, ctx = ctx] { groupErr = busy.Wait(ctx); });
  clock.Advance(1s);
  a.join();
  b.join();
  EXPECT_TRUE(signalErr.SameAs(ErrDeadlineExceeded));
  EXPECT_TRUE(groupErr.SameAs(ErrDeadlineExceeded));
}

TEST(SyncTest, WaitGroupWaitsForAll) {
  WaitGroup wg;
  std::atomic<int> finished{0};
  std::vector<std::thread> workers;
  ASSERT_TRUE(wg.Add(8).ok());
  for (int i = 0; i < 8; ++i)
    workers.emplace_back([&] {
      finished.fetch_add(1);
      EXPECT_TRUE(wg.Done().ok());
    });
  EXPECT_TRUE(wg.Wait(Context::Background()).ok());
  EXPECT_EQ(finished.load(), 8);
  for (auto& t : workers) t.join();
  EXPECT_TRUE(Is(wg.Done(), ErrWaitGroupNegative));
  EXPECT_EQ(wg.Count(), 0);
}

TEST(SyncTest, OneSlotKeepsTheFirstResult) {
  OneSlot<std::string> slot;
  EXPECT_TRUE(slot.Offer("first"));
  EXPECT_FALSE(slot.Offer("second"));
  auto got = slot.Take(Context::Background());
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, "first");
  EXPECT_FALSE(slot.Offer("after the take"));
  EXPECT_TRUE(Is(testkit::ErrorOf(slot.Take(Context::Background())), ErrResultSlotClosed));
}

TEST(SyncTest, OneSlotDropsALateResult) {
  ManualContinuousClock clock;
  OneSlot<std::shared_ptr<int>> slot;
  Signal release;
  std::atomic<bool> kept{true};
  auto result = std::make_shared<int>(42);
  std::weak_ptr<int> watch = result;
  std::thread task([slot, &release, &kept, result = std::move(result)]() mutable {
    release.Wait(Context::Background());
    kept = slot.Offer(std::move(result));
  });
  auto [ctx, cancel] = WithTimeout(Context::Background(), 1s, clock);
  std::thread advancer([&] {
    while (clock.Timers().PendingCount() == 0) std::this_thread::yield();
    clock.Advance(1s);
  });
  auto got = slot.Take(ctx);
  advancer.join();
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().SameAs(ErrDeadlineExceeded));
  release.Notify();  // the task finishes late; its Offer neither blocks nor keeps the result
  task.join();
  EXPECT_FALSE(kept.load());
  EXPECT_TRUE(watch.expired());
}

TEST(SyncTest, WriterPreferringMutexHoldsNewReadersBehindAWaitingWriter) {
  WriterPreferringMutex mu;
  mu.lock_shared();
  std::atomic<bool> wrote{false};
  std::thread writer([&] {
    std::unique_lock lock(mu);
    wrote = true;
  });
  // Once the writer waits, a new reader is refused even though only readers
  // hold the lock.
  while (mu.try_lock_shared()) {
    mu.unlock_shared();
    std::this_thread::yield();
  }
  std::atomic<bool> readerSawWrite{false};
  std::thread reader([&] {
    std::shared_lock lock(mu);
    readerSawWrite = wrote.load();
  });
  EXPECT_FALSE(wrote.load());
  mu.unlock_shared();
  writer.join();
  reader.join();
  EXPECT_TRUE(readerSawWrite.load());
  EXPECT_TRUE(mu.try_lock());
  EXPECT_FALSE(mu.try_lock_shared());
  mu.unlock();
}

TEST(SyncTest, WriterPreferringMutexExcludes) {
  WriterPreferringMutex mu;
  std::int64_t counter = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      for (int j = 0; j < 2000; ++j) {
        if ((i + j) % 4 == 0) {
          std::unique_lock lock(mu);
          ++counter;
        } else {
          std::shared_lock lock(mu);
          EXPECT_GE(counter, 0);
        }
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter, 8 * 2000 / 4);
}

}  // namespace
}  // namespace base
