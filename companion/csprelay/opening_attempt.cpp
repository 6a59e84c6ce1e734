#include "companion/csprelay/opening_attempt.h"

#include "base/clock.h"
#include "base/worker_pool.h"
#include "companion/csprelay/errors.h"

namespace csprelay {

std::optional<std::int64_t> wallMillis(base::WallTime t) {
  auto ms = t.UnixMillis();
  if (!ms || *ms < 0) return std::nullopt;
  return *ms;
}

base::Result<std::unique_ptr<OpeningAttempt>> OpeningAttempt::Begin(
    const base::Context& ctx, const ClientConfig& config,
    const cspconnectioninfo::VerifiedTrust& trust) {
  if (ctx.Done() || !config.continuous || !config.wallNow) return base::Fail(ErrChannelUnavailable);
  // Both clocks are read under the trust's freshness lock, so a check of the
  // same connection running at once is never judged out of order.
  base::ContinuousTime start;
  base::WallTime startWall;
  auto fresh =
      trust.RequireFreshContextReading([&]() -> base::Result<cspconnectioninfo::FreshReading> {
        auto reading = config.continuous->Now();
        if (!reading || reading->Nanos() < 0) return base::Fail(ErrChannelUnavailable);
        auto wall = wallMillis(config.wallNow());
        if (!wall) return base::Fail(ErrChannelUnavailable);
        start = *reading;
        startWall = base::WallTime::FromUnixMillis(*wall);
        return cspconnectioninfo::FreshReading{startWall, base::Duration(start.Nanos())};
      });
  if (!fresh) return base::Fail(ErrChannelUnavailable);

  std::unique_ptr<OpeningAttempt> a(new OpeningAttempt(config, trust));
  a->start_ = start;
  a->startWall_ = startWall;
  auto [attemptCtx, cancel] = base::WithTimeout(ctx, kAttemptBudget, base::SystemContinuousClock());
  a->ctx_ = attemptCtx;
  a->cancel_ = cancel;
  a->aborter_ = std::make_shared<AttemptAborter>(cancel);
  std::shared_ptr<AttemptAborter> aborter = a->aborter_;
  // Aborting closes the carrier, which may wait: never on the timer thread.
  a->hook_ = a->ctx_.OnEndOnWorkers([aborter] { aborter->abort(); });
  auto stop = watchContinuousDeadline(a->ctx_, *config.continuous, start, [aborter] {
    base::SharedWorkers().Post([aborter] { aborter->abort(); });
  });
  if (!stop) {
    a->hook_.Detach();
    a->cancel_();
    a->Succeeded();  // nothing to abort: no carrier was bound
    return base::Fail(ErrChannelUnavailable);
  }
  a->stopWatcher_ = std::move(*stop);
  return a;
}

OpeningAttempt::~OpeningAttempt() {
  if (!succeeded_) aborter_->abort();
  hook_.Detach();
  if (stopWatcher_) stopWatcher_();
  cancel_();
}

base::Error OpeningAttempt::TrustFresh() const {
  if (ctx_.Done()) return ErrChannelUnavailable;
  // As in Begin: the clocks are read under the trust's freshness lock.
  auto fresh =
      trust_.RequireFreshContextReading([&]() -> base::Result<cspconnectioninfo::FreshReading> {
        auto now = config_.continuous->Now();
        if (!now || *now < start_ || *now - start_ > kAttemptBudget)
          return base::Fail(ErrChannelUnavailable);
        auto wall = wallMillis(config_.wallNow());
        if (!wall) return base::Fail(ErrChannelUnavailable);
        return cspconnectioninfo::FreshReading{base::WallTime::FromUnixMillis(*wall),
                                               base::Duration(now->Nanos())};
      });
  if (!fresh || ctx_.Done()) return ErrChannelUnavailable;
  return base::Error();
}

base::Result<std::shared_ptr<cspcarrier::Conn>> OpeningAttempt::DialBound(
    const base::Context& ctx, const ValidityCheck& valid,
    const cspconnectioninfo::FixedServiceEndpoint& endpoint) {
  const WallNow wallNows[] = {config_.wallNow};
  auto dialled =
      dialOnce(ctx, config_.resolver, config_.dialer, valid, endpoint, wallNows, config_.secure);
  if (!dialled) return base::Fail(ErrChannelUnavailable);
  std::shared_ptr<cspcarrier::Conn> carrier(std::move(*dialled));
  if (aborter_->bind(carrier)) return base::Fail(ErrChannelUnavailable);
  return carrier;
}

}  // namespace csprelay
