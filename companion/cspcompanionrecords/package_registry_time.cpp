// Registry time: coarse time, binding, renewal and the package's readings.
#include "companion/cspcompanionrecords/package_registry_time.h"

#include <condition_variable>
#include <limits>
#include <thread>

#include "base/ct.h"
#include "base/timer.h"
#include "companion/csppresentation/package.h"

namespace cspcompanionrecords {
namespace {

// What wakes the renewal task: its timer or the end of its context. Both
// callbacks only take this short lock and notify.
struct renewalWake {
  std::mutex mu;
  std::condition_variable cv;
  bool woken = false;
  void Wake() {
    {
      std::lock_guard lock(mu);
      woken = true;
    }
    cv.notify_all();
  }
};

bool usableUpper(const base::Result<cspregistryv2::registryTimeBounds>& b) {
  return b.has_value() && !b->upper.IsZero();
}

}  // namespace

registryTimeClient discoveryRegistryTime(std::shared_ptr<cspregistryv2::DiscoveryClient> client) {
  if (!client) return {};
  return {
      .bounds = [client] { return client->RegistryTimeBounds(); },
      .refresh = [client](const base::Context& ctx) { return client->RefreshRegistryTime(ctx); },
  };
}

void renewRegistryTime(const base::Context& ctx,
                       const std::function<base::Error(const base::Context&)>& refresh,
                       base::Duration refreshEvery, base::Duration retryEvery,
                       base::ContinuousClock& clock) {
  auto wake = std::make_shared<renewalWake>();
  base::ContextCallback onEnd = ctx.OnEnd([wake] { wake->Wake(); });
  base::Duration wait = refreshEvery;
  while (!ctx.Done()) {
    {
      std::lock_guard lock(wake->mu);
      wake->woken = false;
    }
    base::Timer timer = clock.Timers().After(wait, [wake] { wake->Wake(); });
    {
      std::unique_lock lock(wake->mu);
      wake->cv.wait(lock, [&] { return wake->woken || ctx.Done(); });
    }
    if (ctx.Done()) {
      timer.Stop();
      break;
    }
    base::Error err;
    if (refresh) {
      auto limited = base::WithTimeout(ctx, kRegistryTimeRefreshLimit, clock);
      err = refresh(limited.ctx);
      limited.cancel();
    } else {
      err = ErrRegistryTimeRefreshUnavailable;
    }
    if (ctx.Done()) break;
    wait = err ? retryEvery : refreshEvery;
  }
  onEnd.Detach();
}

packageRegistryTime::packageRegistryTime(registryTimeClocks clocks) : clocks_(std::move(clocks)) {}

packageRegistryTime::~packageRegistryTime() { stop(); }

base::WallTime packageRegistryTime::now() {
  std::function<base::Result<cspregistryv2::registryTimeBounds>()> bounds;
  {
    std::shared_lock lock(mu_);
    if (closed_) return {};
    bounds = bounds_;
  }
  if (!bounds) return coarseNow();
  auto b = bounds();
  return b ? b->upper : base::WallTime();
}

base::WallTime packageRegistryTime::requestNow() const {
  std::function<base::Result<cspregistryv2::registryTimeBounds>()> bounds;
  {
    std::shared_lock lock(mu_);
    if (closed_ || !bounds_) return {};
    bounds = bounds_;
  }
  auto b = bounds();
  if (!b || b->lower.IsZero() || b->upper.IsZero() || b->upper < b->lower) return {};
  return b->lower;
}

base::WallTime packageRegistryTime::coarseNow() {
  std::function<base::Result<cspregistryv2::registryTimeBounds>()> bounds;
  {
    std::unique_lock lock(mu_);
    if (closed_ || coarseInvalid_) return {};
    if (!bounds_) {
      if (!coarseClock_) {
        auto made = clocks_.newContinuous
                        ? clocks_.newContinuous()
                        : base::Result<std::shared_ptr<continuous::Clock>>(nullptr);
        if (!made || !*made) {
          coarseInvalid_ = true;
          return {};
        }
        coarseClock_ = *made;
      }
      auto reading = coarseClock_->Now();
      if (!reading || *reading < 0 || (coarseStarted_ && *reading < coarseLast_)) {
        coarseInvalid_ = true;
        return {};
      }
      if (!coarseStarted_) {
        coarseEpoch_ = clocks_.wall->Now();
        coarseAnchor_ = *reading;
        coarseStarted_ = true;
      }
      coarseLast_ = *reading;
      auto t = coarseEpoch_.Add(std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::nanoseconds(*reading - coarseAnchor_)));
      return t ? *t : base::WallTime();
    }
    bounds = bounds_;
  }
  // Bound meanwhile: the client answers, called without the lock.
  auto b = bounds();
  return b ? b->upper : base::WallTime();
}

base::Result<base::WallTime> packageRegistryTime::prepareNow(const base::Context& ctx) {
  if (ctx.Done()) return base::Fail(ErrRegistryTimeUnavailable);
  std::function<base::Result<cspregistryv2::registryTimeBounds>()> bounds;
  std::function<base::Error(const base::Context&)> refresh;
  std::uint64_t generation = 0;
  {
    std::shared_lock lock(mu_);
    if (closed_) return base::Fail(ErrRegistryTimeOwnerClosed);
    bounds = bounds_;
    refresh = refresh_;
    generation = generation_;
  }
  base::WallTime at;
  if (bounds) {
    auto b = bounds();
    if (!usableUpper(b)) {
      if (!refresh) return base::Fail(ErrRegistryTimeRefreshUnavailable);
      auto limited = base::WithTimeout(ctx, kRegistryTimeRefreshLimit, *clocks_.timers);
      base::Error err = refresh(limited.ctx);
      limited.cancel();
      if (err) return base::Fail(err);
      b = bounds();
    }
    if (usableUpper(b)) at = b->upper;
  } else {
    at = coarseNow();
  }
  bool same = false;
  {
    std::shared_lock lock(mu_);
    same = !closed_ && generation_ == generation;
  }
  if (at.IsZero() || !same || ctx.Done()) return base::Fail(ErrRegistryTimeUnavailable);
  return at;
}

base::Error packageRegistryTime::bind(const base::Context& ctx, registryTimeClient client,
                                      base::ByteView endpointID) {
  if (ctx.Done() || !client.bounds || endpointID.size() != 32) return ErrRegistryTimeUnavailable;
  if (!usableUpper(client.bounds())) return ErrRegistryTimeUnavailable;
  base::CancelFunc previous;
  {
    std::unique_lock lock(mu_);
    if (closed_) return ErrRegistryTimeOwnerClosed;
    if (!endpoint_.empty() && !base::crypto::ConstantTimeEqual(endpoint_, endpointID))
      return ErrRegistryTimeEndpointChanged;
    endpoint_.assign(endpointID.begin(), endpointID.end());
    bounds_ = client.bounds;
    refresh_ = client.refresh;
    ++generation_;
    previous = std::exchange(cancel_, {});
    auto renewal = base::WithCancel(ctx);
    cancel_ = renewal.cancel;
    (void)workers_->Add(1);
    // The task holds what it needs itself, so it never reaches back into
    // this object; stop waits for it through the shared wait group.
    std::thread([workers = workers_, rctx = renewal.ctx, refresh = client.refresh,
                 clock = clocks_.timers] {
      renewRegistryTime(rctx, refresh, kRegistryTimeRenewal, kRegistryTimeRetry, *clock);
      (void)workers->Done();
    }).detach();
  }
  previous();
  return base::Error();
}

void packageRegistryTime::stop() {
  base::CancelFunc cancel;
  {
    std::unique_lock lock(mu_);
    closed_ = true;
    cancel = std::exchange(cancel_, {});
  }
  cancel();
  (void)workers_->Wait(base::Context::Background());
}

base::Result<cspregistryv2::registryTimeBounds> packageRegistryTime::presentationBounds() const {
  std::function<base::Result<cspregistryv2::registryTimeBounds>()> bounds;
  {
    std::shared_lock lock(mu_);
    if (closed_ || !bounds_) return base::Fail(csppresentation::ErrPresentation);
    bounds = bounds_;
  }
  auto b = bounds();
  if (!b || b->lower.IsZero() || b->upper.IsZero() || b->upper < b->lower)
    return base::Fail(csppresentation::ErrPresentation);
  return *b;
}

bool packageRegistryTime::acquired() const {
  std::shared_lock lock(mu_);
  return !closed_ && bounds_ != nullptr;
}

base::Result<std::chrono::milliseconds> productInvitationRemaining(std::uint64_t expiresAtMS,
                                                                   base::WallTime at,
                                                                   const base::Error& atErr) {
  if (atErr || at.IsZero()) return base::Fail(ErrRegistryTimeUnavailable);
  auto ms = at.UnixMillis();
  if (!ms || *ms < 0 || expiresAtMS >= (std::uint64_t{1} << 63))
    return base::Fail(ErrRegistryTimeUnavailable);
  const std::int64_t remaining = static_cast<std::int64_t>(expiresAtMS) - *ms;
  if (remaining <= 0) return base::Fail(ErrProductInvitationExpired);
  return std::chrono::milliseconds(remaining);
}

}  // namespace cspcompanionrecords
