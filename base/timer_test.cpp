#include "base/timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/sync.h"
#include "base/testing/manual_clock.h"
#include "base/timer_testing.h"

namespace base {
namespace {

using namespace std::chrono_literals;

bool Eventually(const Signal& s) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 30s, SystemContinuousClock());
  Error err = s.Wait(ctx);
  cancel();
  return err.ok();
}

// Records callbacks in order; they run on the timer thread.
struct Log {
  std::mutex mu;
  std::string text;
  void Add(const std::string& s) {
    std::lock_guard lock(mu);
    text += s;
  }
  std::string Get() {
    std::lock_guard lock(mu);
    return text;
  }
};

TEST(TimerTest, AdvanceFiresDueTimersInOrder) {
  ManualContinuousClock clock;
  TimerService& timers = clock.Timers();
  Log log;
  timers.After(3s, [&] { log.Add("c"); });
  timers.After(1s, [&] { log.Add("a"); });
  timers.After(1s, [&] { log.Add("b"); });  // same due reading: armed order
  timers.After(10s, [&] { log.Add("z"); });
  clock.Advance(1s - 1ns);
  EXPECT_EQ(log.Get(), "");
  clock.Advance(1ns);
  EXPECT_EQ(log.Get(), "ab");  // Advance returns after the callbacks ran
  clock.Advance(5s);
  EXPECT_EQ(log.Get(), "abc");
  EXPECT_EQ(timers.PendingCount(), 1u);
}

TEST(TimerTest, StopBeforeAndAfterFiring) {
  ManualContinuousClock clock;
  std::atomic<int> fired{0};
  auto token = std::make_shared<int>(0);
  Timer stopped = clock.Timers().After(1s, [&, token] { fired += 1; });
  Timer fires = clock.Timers().After(1s, [&] { fired += 10; });
  EXPECT_TRUE(stopped.Pending());
  EXPECT_TRUE(stopped.Stop());
  EXPECT_FALSE(stopped.Pending());
  EXPECT_FALSE(stopped.Stop());
  EXPECT_EQ(token.use_count(), 1);  // the callback was released at Stop
  clock.Advance(1s);
  EXPECT_EQ(fired.load(), 10);
  EXPECT_FALSE(fires.Stop());
  EXPECT_FALSE(Timer().Stop());
}

TEST(TimerTest, CallbacksArmAndStopFromTheTimerThread) {
  ManualContinuousClock clock;
  TimerService& timers = clock.Timers();
  Log log;
  Timer later;
  std::mutex laterMu;
  timers.After(1s, [&] {
    log.Add("a");
    timers.After(0s, [&] { log.Add("b"); });  // already due: same pass
    std::lock_guard lock(laterMu);
    later = timers.After(1s, [&] { log.Add("x"); });
    clock.Advance(0s);  // from the timer thread: must not wait for itself
  });
  timers.After(1500ms, [&] {
    std::lock_guard lock(laterMu);
    EXPECT_TRUE(later.Stop());
  });
  clock.Advance(1s);
  EXPECT_EQ(log.Get(), "ab");
  clock.Advance(5s);
  EXPECT_EQ(log.Get(), "ab");
}

TEST(TimerTest, SharedTimersFireOnRealTime) {
  Signal fired;
  Timer t = SharedTimers().After(1ms, [&] { fired.Notify(); });
  ASSERT_TRUE(Eventually(fired));
  EXPECT_FALSE(t.Pending());

  auto token = std::make_shared<int>(0);
  Timer never = SharedTimers().After(1h, [token] {});
  EXPECT_TRUE(never.Stop());
  EXPECT_EQ(token.use_count(), 1);

  Signal posted;
  SharedTimers().Post([&] { posted.Notify(); });
  ASSERT_TRUE(Eventually(posted));
}

TEST(TimerTest, DestroyedServiceDropsPendingTimers) {
  ManualContinuousClock clock;
  auto token = std::make_shared<int>(0);
  Timer t;
  {
    TimerService service(clock, TimerService::Mode::kDriven);
    t = service.After(1s, [token] {});
  }
  EXPECT_EQ(token.use_count(), 1);
  EXPECT_FALSE(t.Stop());
}

TEST(TimerTest, ConcurrentArmAndStop) {
  ManualContinuousClock clock;
  TimerService& timers = clock.Timers();
  std::atomic<int> fired{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      for (int j = 0; j < 500; ++j) {
        Timer t = timers.After(std::chrono::milliseconds(j % 7), [&] { fired.fetch_add(1); });
        if ((i + j) % 2) t.Stop();
      }
    });
  }
  std::thread mover([&] {
    for (int j = 0; j < 50; ++j) clock.Advance(1ms);
  });
  for (auto& t : threads) t.join();
  mover.join();
  clock.Advance(1s);
  EXPECT_EQ(timers.PendingCount(), 0u);
  EXPECT_GE(fired.load(), 1000);
}


// The watch reports what a callback spent blocked, not what it spent running.
TEST(TimerTest, TheWatchReportsBlockedCallbacksOnly) {
  std::mutex mu;
  std::vector<std::string> reported;
  timer_testing::BlockedCallbackWatch previous = timer_testing::SetBlockedCallbackWatch(
      {5ms, [&](const timer_testing::BlockedCallback& c) {
         EXPECT_GE(c.elapsed, c.blocked);
         // Without run-queue figures a loaded machine's waits count too.
         if (!c.runQueueKnown && c.blocked < 20ms) return;
         std::lock_guard lock(mu);
         reported.push_back(std::to_string(c.blocked.count()));
       }});
  ManualContinuousClock clock;
  TimerService& timers = clock.Timers();
  // Runs on the processor for 20 ms of its own time, however long a busy
  // machine makes that take: never reported.
  timers.After(1s, [] {
    timespec start{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &start);
    for (;;) {
      timespec now{};
      clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
      if ((now.tv_sec - start.tv_sec) * 1000000000 + (now.tv_nsec - start.tv_nsec) > 20000000) break;
    }
  });
  clock.Advance(1s);
  {
    std::lock_guard lock(mu);
    EXPECT_TRUE(reported.empty());
  }
  // Sleeps, as a callback waiting on a lock or a peer would: reported.
  timers.After(1s, [] { std::this_thread::sleep_for(20ms); });
  clock.Advance(1s);
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(reported.size(), 1u);
    EXPECT_GE(std::stoll(reported[0]), 20000000);
  }
  timer_testing::SetBlockedCallbackWatch(std::move(previous));
}

// The wait for an arming sees only a timer due at the reading asked for, and
// wakes when another thread arms it.
TEST(TimerTest, AWaitForATimerDueAtAReadingWakesWhenOneIsArmed) {
  ManualContinuousClock clock;
  TimerService& timers = clock.Timers();
  const ContinuousTime due = clock.Now() + 500ms;
  Timer other = timers.After(1h, [] {});
  EXPECT_FALSE(timer_testing::WaitForTimerDueAt(timers, due, 1ms)) << "only another reading is armed";

  std::atomic<bool> armed{false};
  Timer wait;
  std::thread arming([&] {
    armed = true;
    wait = timers.After(500ms, [] {});
  });
  EXPECT_TRUE(timer_testing::WaitForTimerDueAt(timers, due, 30s));
  arming.join();
  EXPECT_TRUE(armed.load());
  EXPECT_TRUE(wait.Pending());
  wait.Stop();
  other.Stop();
  EXPECT_FALSE(timer_testing::WaitForTimerDueAt(timers, due, 1ms)) << "stopped timers are gone";
}

}  // namespace
}  // namespace base
