#include "companion/csprelay/attempt.h"

#include "base/sync.h"
#include "companion/csprelay/errors.h"

namespace csprelay {
namespace {

class SystemClock final : public ContinuousClock {
 public:
  base::Result<base::ContinuousTime> Now() override { return base::ReadBootTime(); }
  base::TimerService& Timers() override { return base::SharedTimers(); }
};

// The watcher's state, shared by its timer, its context hook and the stop
// function.
struct Watcher : std::enable_shared_from_this<Watcher> {
  Watcher(ContinuousClock& c, base::ContinuousTime s, std::function<void()> a)
      : clock(c), start(s), onExpiry(std::move(a)) {}

  ContinuousClock& clock;
  const base::ContinuousTime start;
  std::function<void()> onExpiry;

  std::mutex mu;  // guards the fields below
  bool ended = false;
  base::Timer timer;
  base::ContextCallback hook;
  base::Signal finished;  // the watcher will run nothing more

  void armLocked() {
    std::weak_ptr<Watcher> weak = weak_from_this();
    timer = clock.Timers().After(kWatchTick, [weak] {
      if (auto w = weak.lock()) w->tick();
    });
  }

  void end(bool expire) {
    std::function<void()> action;
    {
      std::lock_guard g(mu);
      if (ended) return;
      ended = true;
      timer.Stop();
      hook.Detach();
      if (expire) action = std::move(onExpiry);
      onExpiry = nullptr;
    }
    if (action) action();
    finished.Notify();
  }

  void tick() {
    auto now = clock.Now();
    if (!now || *now < start || *now - start > kAttemptBudget) return end(true);
    std::lock_guard g(mu);
    if (!ended) armLocked();
  }
};

}  // namespace

ContinuousClock& SystemContinuousClock() {
  static SystemClock clock;
  return clock;
}

base::Error AttemptAborter::bind(std::shared_ptr<cspcarrier::Conn> connection) {
  if (!connection) return ErrChannelUnavailable;
  {
    std::lock_guard g(mu_);
    if (!aborted_ && !connection_) {
      connection_ = std::move(connection);
      return base::Error();
    }
  }
  connection->Close();
  return ErrChannelUnavailable;
}

void AttemptAborter::abort() {
  std::shared_ptr<cspcarrier::Conn> taken;
  {
    std::lock_guard g(mu_);
    if (aborted_) return;
    aborted_ = true;
    taken = std::move(connection_);
  }
  cancel_();
  if (taken) taken->Close();
}

bool AttemptAborter::detach(const std::shared_ptr<cspcarrier::Conn>& connection) {
  if (!connection) return false;
  std::lock_guard g(mu_);
  if (aborted_ || connection_ != connection) return false;
  connection_.reset();
  return true;
}

base::Result<StopWatcher> watchContinuousDeadline(const base::Context& ctx, ContinuousClock& clock,
                                                  base::ContinuousTime start,
                                                  std::function<void()> onExpiry) {
  if (ctx.Done() || start.Nanos() < 0 || !onExpiry) return base::Fail(ErrContinuousDeadline);
  auto watcher = std::make_shared<Watcher>(clock, start, std::move(onExpiry));
  {
    std::lock_guard g(watcher->mu);
    watcher->armLocked();
    std::weak_ptr<Watcher> weak = watcher;
    watcher->hook = ctx.OnEnd([weak] {
      if (auto w = weak.lock()) w->end(true);
    });
  }
  return StopWatcher([watcher] {
    watcher->end(false);
    watcher->finished.Wait(base::Context::Background());
  });
}

}  // namespace csprelay
