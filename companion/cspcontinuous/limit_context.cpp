// The watcher behind Limit::Context: a chain of timers on the limit's clock,
// each re-reading the limit, instead of a thread per context.
#include <algorithm>
#include <mutex>

#include "base/timer.h"
#include "companion/cspcontinuous/limit.h"

namespace cspcontinuous {

namespace {

class Watcher : public std::enable_shared_from_this<Watcher> {
 public:
  Watcher(std::shared_ptr<Limit> limit, base::Context child, base::CancelFunc cancel,
          base::TimerService& timers)
      : limit_(std::move(limit)),
        child_(std::move(child)),
        cancel_(std::move(cancel)),
        timers_(timers) {}

  // Arms the end-of-child callback and takes the first look.
  void Start() {
    base::ContextCallback onEnd = child_.OnEnd([self = shared_from_this()] { self->Finish({}); });
    {
      std::lock_guard lock(mu_);
      onEnd_ = onEnd;
    }
    Check();
  }

 private:
  // Reads the limit; ends the child when nothing remains, otherwise waits for
  // the earlier of the remaining lifetime and the watch interval.
  void Check() {
    if (child_.Done()) {
      Finish({});
      return;
    }
    auto remaining = limit_->RemainingChecked();
    if (!remaining || *remaining < std::chrono::nanoseconds(1)) {
      Finish(remaining ? ErrLifetimeExpired : remaining.error());
      return;
    }
    base::Duration wait = std::min(*remaining, kLimitWatchInterval);
    std::lock_guard lock(mu_);
    if (ended_) return;
    timer_ = timers_.After(wait, [self = shared_from_this()] { self->Check(); });
  }

  // Stops watching and ends the child (a no-op when it has ended already).
  // Everything that refers back to this watcher is released here.
  void Finish(const base::Error& cause) {
    base::Timer timer;
    base::ContextCallback onEnd;
    {
      std::lock_guard lock(mu_);
      if (ended_) return;
      ended_ = true;
      timer = timer_;
      onEnd = onEnd_;
    }
    timer.Stop();
    cancel_(cause);
    onEnd.Detach();
  }

  const std::shared_ptr<Limit> limit_;
  const base::Context child_;
  const base::CancelFunc cancel_;
  base::TimerService& timers_;

  std::mutex mu_;
  bool ended_ = false;
  base::Timer timer_;
  base::ContextCallback onEnd_;
};

}  // namespace

base::Result<base::CancelableContext> Limit::Context(const base::Context& parent) {
  if (parent.Done()) return base::Fail(ErrLimitContextUnavailable);
  if (!RemainingChecked()) return base::Fail(ErrLimitContextUnavailable);
  base::CancelableContext child = base::WithCancel(parent);
  auto watcher =
      std::make_shared<Watcher>(shared_from_this(), child.ctx, child.cancel, clock_->Timers());
  watcher->Start();
  return child;
}

}  // namespace cspcontinuous
