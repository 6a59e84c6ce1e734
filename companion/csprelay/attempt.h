// The pieces that bound one relay opening attempt: the aborter that owns the
// attempt's carrier until the opening hands it over, and the watcher that
// ends the attempt on the suspend-aware continuous clock.
//
// An attempt has at most 10 s. Its context's own deadline runs on the timer
// service; the watcher re-reads the continuous clock every 10 ms as well, so
// a machine that slept through the budget (the clock jumps) or a clock that
// stops answering ends the attempt at once.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/timer.h"
#include "companion/cspcarrier/conn.h"

namespace csprelay {

inline constexpr base::Duration kAttemptBudget = std::chrono::seconds(10);
inline constexpr base::Duration kWatchTick = std::chrono::milliseconds(10);

// The suspend-aware clock of an attempt: a reading may fail (and then ends
// the attempt); its timers tick the watcher.
class ContinuousClock {
 public:
  virtual ~ContinuousClock() = default;
  virtual base::Result<base::ContinuousTime> Now() = 0;
  virtual base::TimerService& Timers() = 0;
};

// CLOCK_BOOTTIME, read as a value, with the shared timer service.
ContinuousClock& SystemContinuousClock();

// Owns the attempt's one carrier until detach; abort (from any task) cancels
// the attempt and closes the carrier, which ends a blocked read or write.
// States: empty → bound → detached (the stream owns the carrier) or aborted
// (final; cancel and close happen once).
class AttemptAborter {
 public:
  explicit AttemptAborter(base::CancelFunc cancel) : cancel_(std::move(cancel)) {}

  // Records the connection. When the aborter has aborted or holds a
  // connection already, closes `connection` and fails.
  base::Error bind(std::shared_ptr<cspcarrier::Conn> connection);
  // Once: marks the aborter aborted, cancels, closes the recorded connection
  // (both outside the lock). Later calls do nothing.
  void abort();
  // True, forgetting it, when `connection` is the recorded one and the
  // aborter has not aborted.
  bool detach(const std::shared_ptr<cspcarrier::Conn>& connection);

 private:
  std::mutex mu_;
  base::CancelFunc cancel_;
  std::shared_ptr<cspcarrier::Conn> connection_;
  bool aborted_ = false;
};

// Signals the watcher to stop and waits until it has; callable after the
// watcher ended by itself, and more than once.
using StopWatcher = std::function<void()>;

// Starts the watcher: every 10 ms (on clock.Timers()) it reads the clock and
// runs `onExpiry` once when the read fails, the reading is before `start` or
// more than 10 s after it; it also runs `onExpiry` when ctx ends. `onExpiry`
// runs on the timer thread, so it must not block. Fails with
// ErrContinuousDeadline for an ended context, a negative start or a missing
// action.
base::Result<StopWatcher> watchContinuousDeadline(const base::Context& ctx, ContinuousClock& clock,
                                                  base::ContinuousTime start,
                                                  std::function<void()> onExpiry);

}  // namespace csprelay
