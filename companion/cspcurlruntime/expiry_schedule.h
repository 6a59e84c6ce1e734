// The manager's expiry pass, run every interval.
//
// The timer on the shared timer service only posts the pass to the workers:
// the pass takes the broker's lock, writes the vault and revokes supervisor
// attachments (which closes their curl applications synchronously), none of
// which a timer callback may wait for. The next timer is armed when a pass
// ends, so a slow pass is never run twice at once. The pass's time is the
// wall clock's reading when it starts.
//
//   auto schedule = ExpirySchedule::Start(manager, std::chrono::seconds(1));
//   ...
//   (*schedule)->Stop();                 // before the manager goes away
//
// Concurrency: one mutex guards the stop flag and the armed timer; it is
// never held across a pass or a timer call.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "base/clock.h"
#include "base/error.h"
#include "base/timer.h"
#include "base/worker_pool.h"
#include "companion/cspcurlruntime/manager.h"

namespace cspcurlruntime {

inline const base::FixedError ErrExpirySchedule{"raw Curl expiry schedule rejected"};

class ExpirySchedule : public std::enable_shared_from_this<ExpirySchedule> {
 public:
  // Called on the worker after every pass with its result, once the next
  // pass is armed.
  using Observer = std::function<void(const ExpiredAttachments&)>;

  // Arms the first pass `interval` from now. Errors: ErrExpirySchedule (no
  // manager, an interval that is not positive). The manager is held weakly:
  // once it is gone no pass runs.
  static base::Result<std::shared_ptr<ExpirySchedule>> Start(
      const std::shared_ptr<Manager>& manager, base::Duration interval,
      base::TimerService& timers = base::SharedTimers(),
      base::WorkerPool& workers = base::SharedWorkers(),
      base::WallClock& wall = base::SystemWallClock(), Observer observer = {});

  ExpirySchedule(const ExpirySchedule&) = delete;
  ExpirySchedule& operator=(const ExpirySchedule&) = delete;

  // No pass starts after Stop returns; one already running ends on its own.
  void Stop();

 private:
  ExpirySchedule(std::weak_ptr<Manager> manager, base::Duration interval,
                 base::TimerService& timers, base::WorkerPool& workers, base::WallClock& wall,
                 Observer observer)
      : manager_(std::move(manager)),
        interval_(interval),
        timers_(timers),
        workers_(workers),
        wall_(wall),
        observer_(std::move(observer)) {}

  void arm();
  void run();

  const std::weak_ptr<Manager> manager_;
  const base::Duration interval_;
  base::TimerService& timers_;
  base::WorkerPool& workers_;
  base::WallClock& wall_;
  const Observer observer_;

  std::mutex mu_;
  bool stopped_ = false;
  base::Timer timer_;
};

}  // namespace cspcurlruntime
