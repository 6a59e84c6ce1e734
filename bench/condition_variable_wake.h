// The floor of a cross-thread wake-up: one waiter parked on a condition
// variable, timed from the notifying side's flag set to the waiter running.
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace bench {

inline void RunConditionVariableWake(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  for (auto _ : state) {
    std::mutex mu;
    std::condition_variable cv;
    bool ready = false;
    bool waiting = false;
    Clock::time_point woke;
    std::thread waiter([&] {
      std::unique_lock lock(mu);
      waiting = true;
      cv.wait(lock, [&] { return ready; });
      woke = Clock::now();
    });
    for (;;) {
      std::lock_guard lock(mu);
      if (waiting) break;
    }
    const auto t0 = Clock::now();
    {
      std::lock_guard lock(mu);
      ready = true;
    }
    cv.notify_one();
    waiter.join();
    state.SetIterationTime(std::chrono::duration<double>(woke - t0).count());
  }
}

}  // namespace bench
