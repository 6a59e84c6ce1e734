// Timers served by one thread.
//
// A TimerService runs callbacks when its continuous clock reaches their due
// readings, all on the service's one thread. The process has one service on
// the system continuous clock (SharedTimers()); it serves every deadline,
// timeout and periodic re-check, so nothing starts a thread per timer.
//
// Two ways of waiting for the next due reading:
//   kBootTime  the thread sleeps on a CLOCK_BOOTTIME timer descriptor, so a
//              timer due during a suspend fires right after the resume rather
//              than a suspend's length late. For the system clock only.
//   kDriven    the thread never watches real time; the clock's owner calls
//              ClockMoved() after moving it (ManualContinuousClock does), and
//              that call returns once every timer then due has run. Tests use
//              this to fire timers deterministically.
//
// Callbacks run without any lock of the service held; a callback may arm and
// stop timers, including its own. A callback never waits: no I/O, no sleep, no
// lock that may be held across I/O or across another callback. Every timer of
// the service waits for the running callback, so one callback on a busy lock
// would hold back every deadline of the process. Work that may block is
// handed to the task that owns it or posted to the workers (worker_pool.h).
// Test binaries watch for callbacks that break this (timer_watch.h).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "base/clock.h"

namespace base {

class TimerService;
namespace timer_testing {
bool WaitForTimerDueAt(const TimerService& timers, ContinuousTime due, Duration limit);
}

// A handle to one armed timer. Copyable; all copies name the same timer. A
// default-constructed Timer names no timer.
class Timer {
 public:
  Timer() = default;

  // Stops the timer. True when it had neither fired nor been stopped, so its
  // callback will never run; false otherwise (also when the callback is running
  // right now: Stop does not wait for it). The callback is released here.
  bool Stop();

  // True while the timer is armed (not fired, not stopped).
  bool Pending() const;

 private:
  friend class TimerService;
  struct Entry;
  struct Core;
  Timer(std::shared_ptr<Entry> entry, std::weak_ptr<Core> core)
      : entry_(std::move(entry)), core_(std::move(core)) {}

  std::shared_ptr<Entry> entry_;
  std::weak_ptr<Core> core_;
};

class TimerService {
 public:
  enum class Mode { kBootTime, kDriven };

  // Starts the service's thread. `clock` must outlive the service.
  TimerService(const ContinuousClock& clock, Mode mode);
  // Stops the thread; timers that have not fired never will. Must not be
  // called from one of the service's own callbacks.
  ~TimerService();
  TimerService(const TimerService&) = delete;
  TimerService& operator=(const TimerService&) = delete;

  // Arms a timer that runs fn on the service thread once the clock reads `due`
  // or later. A due reading already reached runs as soon as the thread gets to
  // it. Timers due at the same reading run in the order they were armed.
  Timer At(ContinuousTime due, std::function<void()> fn);
  // The same, `d` after the clock's current reading.
  Timer After(Duration d, std::function<void()> fn);
  // Runs fn on the service thread as soon as possible, before any timer that
  // is merely due (used to run callbacks off a caller's locks).
  void Post(std::function<void()> fn);

  // For kDriven services: the clock has moved. Returns after every timer due at
  // the new reading has run. From the service thread itself it only schedules
  // the pass.
  void ClockMoved();

  // How many timers are armed (tests use it to see that stopped timers are gone).
  std::size_t PendingCount() const;

  const ContinuousClock& Clock() const;

 private:
  friend bool timer_testing::WaitForTimerDueAt(const TimerService&, ContinuousTime, Duration);
  std::shared_ptr<Timer::Core> core_;
};

// The shared timer service of the system continuous clock.
TimerService& SharedTimers();

}  // namespace base
