#include "companion/accountsignin/account_clock.h"

#include <atomic>
#include <memory>

#include "companion/accountsignin/phase_timings.h"
#include "companion/cspcarrier/tls_conn.h"

namespace accountsignin {

void accountMutex::Lock() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return !held_; });
  held_ = true;
}

base::Error accountMutex::LockContext(const base::Context* ctx) {
  if (ctx == nullptr) return ErrServiceUnavailable;
  if (ctx->Done()) return ctx->Err();
  // The end callback takes mu_ before notifying, so a waiter that has just
  // tested Done() cannot miss the wake-up. It runs on the timer thread and may
  // still be running when the wait is over, so the wait does not return (and
  // let the mutex go away) before the callback has finished with it.
  auto finished = std::make_shared<std::atomic<bool>>(false);
  base::ContextCallback onEnd = ctx->OnEnd([this, finished] {
    {
      std::lock_guard g(mu_);
    }
    cv_.notify_all();
    finished->store(true);
    finished->notify_all();
  });
  base::Error err;
  {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !held_ || ctx->Done(); });
    if (ctx->Done()) {
      err = ctx->Err();
    } else {
      held_ = true;
    }
  }
  // Detach fails only once the callback has started, which needs an ended
  // context.
  if (!onEnd.Detach() && ctx->Done()) finished->wait(false);
  return err;
}

void accountMutex::Unlock() {
  {
    std::lock_guard lock(mu_);
    held_ = false;
  }
  cv_.notify_all();
}

accountClock::accountClock(std::shared_ptr<accountTimeSource> source, WallTimeFunc device)
    : source_(std::move(source)), device_(std::move(device)) {}

void accountClock::setBound() {
  std::lock_guard lock(mu_);
  bound_ = true;
}

bool accountClock::bound() const {
  std::lock_guard lock(mu_);
  return bound_;
}

std::pair<base::WallTime, bool> accountClock::sample() {
  if (source_ == nullptr) return {base::WallTime(), false};
  if (source_->HasAuthenticatedReference()) setBound();
  base::Result<accountTimeBounds> b = source_->Bounds();
  if (!b || b->lower.IsZero() || b->upper.IsZero() || b->upper < b->lower)
    return {base::WallTime(), false};
  setBound();
  return {b->upper, true};
}

base::Result<accountTimeBounds> accountClock::bounds() {
  if (source_ == nullptr) return base::Fail(ErrTimeUnavailable);
  base::Result<accountTimeBounds> b = source_->Bounds();
  if (!b || b->lower.IsZero() || b->upper.IsZero() || b->upper < b->lower)
    return base::Fail(ErrTimeUnavailable);
  setBound();
  return b;
}

base::WallTime accountClock::now() {
  auto [t, ok] = sample();
  if (ok) return t;
  std::lock_guard lock(mu_);
  if (bound_) return base::WallTime();
  return device_ ? device_() : base::WallTime();
}

base::Error accountClock::prepare(const base::Context& ctx) {
  if (ctx.Done()) return ctx.Err();
  if (source_ == nullptr || sample().second) return base::Error();
  if (base::Error err = probe_.LockContext(&ctx)) return err;
  accountLockGuard probeHeld(probe_);
  if (sample().second) return ctx.Err();  // another task has just refreshed
  base::Error refreshErr;
  {
    PhaseScope phase(ctx, kPhaseTimeQuery, refreshErr);
    refreshErr = source_->Refresh(ctx);
  }
  if (!refreshErr) setBound();
  const bool ok = sample().second;
  if (ctx.Done()) return ctx.Err();
  if (ok || !bound()) return base::Error();
  return ErrTimeUnavailable;
}

base::Error prepareAccountTime(accountClock* clock, const base::Context& ctx) {
  if (clock == nullptr) return ctx.Err();
  base::Error err;
  PhaseScope phase(ctx, kPhaseClockPrepare, err);
  err = clock->prepare(ctx);
  return err;
}

base::Result<HTTPResponse> accountTimeTransport::RoundTrip(const base::Context& ctx,
                                                           HTTPRequest request) {
  if (!now_ || now_().IsZero()) return base::Fail(ErrTimeUnavailable);
  base::Result<HTTPResponse> out = base_->RoundTrip(ctx, std::move(request));
  if (now_().IsZero()) {
    if (out) out->body.Clear();
    return base::Fail(ErrTimeUnavailable);
  }
  return out;
}

void applyAccountTLSTime(cspcarrier::TLSClientConfig& config, WallTimeFunc now) {
  config.verifyTime = [now] {
    base::WallTime t = now ? now() : base::WallTime();
    return t.IsZero() ? base::WallTime::FromUnixMillis(1000) : t;
  };
  auto previous = std::move(config.connectionCheck);
  config.connectionCheck = [now, previous](ssl_st* ssl) -> base::Error {
    if (!now || now().IsZero()) return ErrTimeUnavailable;
    return previous ? previous(ssl) : base::Error();
  };
}

}  // namespace accountsignin
