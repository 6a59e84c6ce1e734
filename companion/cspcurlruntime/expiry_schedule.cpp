#include "companion/cspcurlruntime/expiry_schedule.h"

#include <chrono>

namespace cspcurlruntime {

base::Result<std::shared_ptr<ExpirySchedule>> ExpirySchedule::Start(
    const std::shared_ptr<Manager>& manager, base::Duration interval, base::TimerService& timers,
    base::WorkerPool& workers, base::WallClock& wall, Observer observer) {
  if (!manager || interval <= base::Duration::zero()) return base::Fail(ErrExpirySchedule);
  std::shared_ptr<ExpirySchedule> s(
      new ExpirySchedule(manager, interval, timers, workers, wall, std::move(observer)));
  s->arm();
  return s;
}

void ExpirySchedule::Stop() {
  std::lock_guard lock(mu_);
  stopped_ = true;
  timer_.Stop();
}

void ExpirySchedule::arm() {
  std::weak_ptr<ExpirySchedule> weak = weak_from_this();
  std::lock_guard lock(mu_);
  if (stopped_) return;
  timer_ = timers_.After(interval_, [weak] {
    // The callback never runs the pass itself.
    if (auto self = weak.lock())
      self->workers_.Post([weak] {
        if (auto s = weak.lock()) s->run();
      });
  });
}

void ExpirySchedule::run() {
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
  }
  auto manager = manager_.lock();
  if (!manager) return;
  const auto ms = wall_.Now().UnixMillis();
  ExpiredAttachments pass;
  if (ms)
    pass = manager->ExpireAttachments(Instant(std::chrono::milliseconds(*ms)));
  else
    pass.Err = ms.error();
  arm();
  if (observer_) observer_(pass);
}

}  // namespace cspcurlruntime
