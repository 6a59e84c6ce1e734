#include "base/timer.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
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

// Burns `cpu` of the calling thread's own processor time, however long a busy
// machine makes that take.
void BurnProcessor(Duration cpu) {
  timespec start{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &start);
  for (;;) {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    if ((now.tv_sec - start.tv_sec) * 1000000000 + (now.tv_nsec - start.tv_nsec) > cpu.count())
      break;
  }
}

// The state letter of thread `tid` of this process ('S' while it sleeps).
char ThreadState(pid_t tid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/task/%d/stat", static_cast<int>(tid));
  FILE* f = std::fopen(path, "r");
  if (f == nullptr) return '?';
  char buf[512] = {};
  const std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  const char* close = std::strrchr(buf, ')');  // after the thread's name
  return close != nullptr && close + 2 < buf + n ? close[2] : '?';
}

// The watch judges what a callback's own calls waited, not what it spent
// running, standing in the run queue or, on a machine short of memory,
// reading its pages back in.
TEST(TimerTest, TheWatchReportsBlockedCallbacksOnly) {
  std::mutex mu;
  std::vector<std::pair<std::string, timer_testing::BlockedCallback>> seen;
  std::string phase;
  timer_testing::BlockedCallbackWatch previous =
      timer_testing::SetBlockedCallbackWatch({0ns, [&](const timer_testing::BlockedCallback& c) {
                                                EXPECT_GE(c.elapsed, c.blocked);
                                                std::lock_guard lock(mu);
                                                seen.emplace_back(phase, c);
                                              }});
  // The callbacks of `name` the watch holds against the callback itself.
  const auto reported = [&](const std::string& name) {
    std::lock_guard lock(mu);
    std::vector<timer_testing::BlockedCallback> out;
    for (const auto& [p, c] : seen)
      if (p == name && timer_testing::OwnBlockedTime(c) > 5ms) out.push_back(c);
    return out;
  };
  // Reported with at least `waited` of its own, unless its thread read pages
  // back in meanwhile (then its wait cannot be told from the machine's).
  const auto reportedFor = [&](const std::string& name, Duration waited) {
    std::lock_guard lock(mu);
    for (const auto& [p, c] : seen)
      if (p == name && (timer_testing::OwnBlockedTime(c) >= waited || c.majorFaults > 0))
        return true;
    return false;
  };
  ManualContinuousClock clock;
  TimerService& timers = clock.Timers();
  const auto run = [&](const std::string& name, std::function<void()> fn) {
    {
      std::lock_guard lock(mu);
      phase = name;
    }
    timers.After(1s, std::move(fn));
    clock.Advance(1s);
  };

  run("runs", [] { BurnProcessor(20ms); });
  EXPECT_TRUE(reported("runs").empty());

  // Three threads spin on the processor the callback runs on, so it gets a
  // quarter of it: it stands in the run queue, and is not reported.
  {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
    int cpu = 0;
    while (!CPU_ISSET(cpu, &allowed)) ++cpu;
    std::atomic<bool> stop{false};
    std::atomic<int> spinning{0};
    std::vector<std::thread> hogs;
    for (int n = 0; n < 3; ++n)
      hogs.emplace_back([&] {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        sched_setaffinity(0, sizeof one, &one);
        spinning.fetch_add(1);
        while (!stop.load(std::memory_order_relaxed)) {
        }
      });
    while (spinning.load() < 3) std::this_thread::yield();
    run("starved", [&] {
      cpu_set_t saved, one;
      sched_getaffinity(0, sizeof saved, &saved);
      CPU_ZERO(&one);
      CPU_SET(cpu, &one);
      sched_setaffinity(0, sizeof one, &one);
      BurnProcessor(20ms);
      sched_setaffinity(0, sizeof saved, &saved);
    });
    stop = true;
    for (auto& t : hogs) t.join();
  }
  EXPECT_TRUE(reported("starved").empty());

  // Sleeps, as a callback waiting on a peer would: reported.
  run("sleeps", [] { std::this_thread::sleep_for(20ms); });
  EXPECT_TRUE(reportedFor("sleeps", 20ms));

  // Waits on a lock that another thread holds across a wait of its own (a
  // read, say): reported. The holder lets go only once the callback sleeps
  // on the lock, so the callback's wait is there however the threads run.
  {
    std::mutex held;
    Signal locked;
    std::atomic<pid_t> callbackThread{0};
    std::thread holder([&] {
      std::unique_lock holding(held);
      locked.Notify();
      pid_t tid = 0;
      while ((tid = callbackThread.load()) == 0) std::this_thread::yield();
      while (ThreadState(tid) != 'S') std::this_thread::yield();
      std::this_thread::sleep_for(30ms);
    });
    ASSERT_TRUE(Eventually(locked));
    run("waits on a lock", [&] {
      callbackThread = static_cast<pid_t>(syscall(SYS_gettid));
      std::lock_guard lock(held);
    });
    holder.join();
  }
  EXPECT_TRUE(reportedFor("waits on a lock", 30ms));
  timer_testing::SetBlockedCallbackWatch(std::move(previous));
}

// What of a callback's blocked time its own calls waited.
TEST(TimerTest, OwnBlockedTimeLeavesOutWhatTheMachineWaited) {
  struct Case {
    const char* what;
    Duration blocked;
    long voluntaryWaits, majorFaults, processMajorFaults;
    Duration memoryStall;
    Duration own;
  };
  const Case cases[] = {
      {"slept", 30ms, 1, 0, 0, 0ms, 30ms},
      // As seen on a machine short of memory: its code read back in.
      {"read its own pages back in", 413ms, 9, 9, 9, 0ms, 0ms},
      {"read its own pages back in while the machine stalled", 1494ms, 4, 2, 2, 1490ms, 0ms},
      {"never left the processor on its own", 200ms, 0, 0, 0, 0ms, 0ms},
      // Other threads' page reads and the machine's stall (any process's)
      // tell nothing of this thread's wait: a sleep among them is its own.
      {"slept while another thread read pages back in", 30ms, 1, 0, 3, 0ms, 30ms},
      {"waited on a lock whose holder read pages back in", 400ms, 1, 0, 3, 0ms, 400ms},
      {"slept while the machine stalled for memory", 1494ms, 4, 0, 0, 1490ms, 1494ms},
      {"slept while the machine stalled for part of it", 100ms, 1, 0, 0, 20ms, 100ms},
      {"slept while the machine stalled longer", 60ms, 1, 0, 0, 90ms, 60ms},
      {"slept while other threads faulted and the machine stalled", 50ms, 2, 0, 5, 50ms, 50ms},
  };
  for (const Case& c : cases) {
    timer_testing::BlockedCallback callback;
    callback.blocked = c.blocked;
    callback.elapsed = c.blocked;
    callback.voluntaryWaits = c.voluntaryWaits;
    callback.majorFaults = c.majorFaults;
    callback.processMajorFaults = c.processMajorFaults;
    callback.memoryStall = c.memoryStall;
    EXPECT_EQ(timer_testing::OwnBlockedTime(callback), c.own) << c.what;
  }
}

// The wait for an arming sees only a timer due at the reading asked for, and
// wakes when another thread arms it.
TEST(TimerTest, AWaitForATimerDueAtAReadingWakesWhenOneIsArmed) {
  ManualContinuousClock clock;
  TimerService& timers = clock.Timers();
  const ContinuousTime due = clock.Now() + 500ms;
  Timer other = timers.After(1h, [] {});
  EXPECT_FALSE(timer_testing::WaitForTimerDueAt(timers, due, 1ms))
      << "only another reading is armed";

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
