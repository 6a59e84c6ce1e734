// The attempt window of one registry exchange (client_exchange.h): its
// deadlines and checks, and the periodic check that cancels the attempt's
// context when one fails.
#include <condition_variable>
#include <limits>
#include <mutex>

#include "base/clock.h"
#include "base/timer.h"
#include "base/worker_pool.h"
#include "companion/cspregistryv2/client_exchange.h"

namespace cspregistryv2 {
namespace {

constexpr std::int64_t kAttemptNS = std::chrono::nanoseconds(kAttemptLifetime).count();

// Everything the watcher of one attempt shares with its stop function. The
// timer only hands each check to a worker: a check may wait for the registry
// trust store's lock, which a relay attempt holds while it dials, and that
// attempt ends by its deadline, a timer too.
struct attemptWatcher : std::enable_shared_from_this<attemptWatcher> {
  std::mutex mu;
  std::condition_variable cv;
  bool stopped = false;  // no further firing
  bool running = false;  // a check is handed to a worker or running there
  base::Timer timer;
  base::TimerService* timers = nullptr;
  CheckFunc check;
  base::CancelFunc cancel;

  void armLocked() {
    timer = timers->After(kWatcherPeriod, [self = shared_from_this()] { self->due(); });
  }

  // On the timer thread: never waits.
  void due() {
    {
      std::lock_guard lock(mu);
      if (stopped) return;
      running = true;
    }
    base::SharedWorkers().Post([self = shared_from_this()] { self->fire(); });
  }

  void fire() {
    {
      std::lock_guard lock(mu);
      if (stopped) {
        running = false;
        cv.notify_all();
        return;
      }
    }
    base::Error err = check();
    bool cancelNow = false;
    {
      std::lock_guard lock(mu);
      running = false;
      if (err) {
        stopped = true;
        cancelNow = true;
      } else if (!stopped) {
        armLocked();
      }
    }
    cv.notify_all();
    if (cancelNow) cancel();
  }

  void halt() {
    std::lock_guard lock(mu);
    stopped = true;
    timer.Stop();
  }

  void stopAndWait() {
    std::unique_lock lock(mu);
    stopped = true;
    timer.Stop();
    cv.wait(lock, [this] { return !running; });
  }
};

}  // namespace

// ---- Attempt window -------------------------------------------------------------

base::Result<std::shared_ptr<clientAttemptWindow>> clientAttemptWindow::newAttemptWindow(
    std::shared_ptr<const Client> client, const base::Context& ctx, const preparedRequest& request,
    base::WallTime w, std::int64_t c, cspidentity::RegistryTrustBundle bundle) {
  if (ctx.Done()) return base::Fail(ErrRequestCanceled);
  std::shared_ptr<clientAttemptWindow> window(new clientAttemptWindow());
  window->client_ = std::move(client);
  window->context_ = ctx;
  window->continuousDeadline_ = request.continuousDeadline;
  if (c <= std::numeric_limits<std::int64_t>::max() - kAttemptNS &&
      c + kAttemptNS < window->continuousDeadline_)
    window->continuousDeadline_ = c + kAttemptNS;
  if (request.request.ExpiresAtMS > kMaxUnixMS) return base::Fail(ErrRequestDeadline);
  window->requestExpiresAt_ =
      base::WallTime::FromUnixMillis(static_cast<std::int64_t>(request.request.ExpiresAtMS));
  window->bundle_.emplace(std::move(bundle));
  window->recordShaped_ = !request.request.Validate();
  if (w.IsZero() || !(window->requestExpiresAt_ > w) || window->deadlineAlive())
    return base::Fail(ErrRequestDeadline);
  return window;
}

base::Error clientAttemptWindow::deadlineAlive() const {
  if (!client_ || context_.Done()) return ErrRequestCanceled;
  auto c = client_->continuousNow();
  if (!c || *c < 0 || *c > continuousDeadline_) return ErrRequestDeadline;
  base::WallTime t = client_->wallNow();
  if (t.IsZero() || !notBefore1970(t) || t > requestExpiresAt_) return ErrRequestDeadline;
  return {};
}

base::Error clientAttemptWindow::timeCheck(preparedRequest& request) const {
  if (deadlineAlive()) return ErrRequestDeadline;
  auto captured = request.captureAndAdvanceClocks(*client_);
  if (!captured) return ErrRequestDeadline;
  if (!recordShaped_ ||
      validateShapedPreparedLifetime(request.preparedWall, request.continuousDeadline,
                                     captured->first, captured->second, request.request))
    return ErrRequestDeadline;
  return {};
}

base::Error clientAttemptWindow::check(preparedRequest& request) const {
  if (timeCheck(request)) return ErrRequestDeadline;
  base::WallTime now = client_->wallNow();
  if (!bundle_ || client_->requireCurrentBundle(now, *bundle_)) return ErrRequestDeadline;
  if (request.mobileAuthority && request.mobileAuthority->requireAdmissionCurrent(*client_, now))
    return ErrRequestDeadline;
  if (timeCheck(request)) return ErrRequestDeadline;
  return {};
}

base::Error clientAttemptWindow::finalCheck(preparedRequest& request, base::WallTime start,
                                            const ServiceRequest& record,
                                            const ServiceResponseBody& body) const {
  if (check(request)) return ErrResponseDeadline;
  auto captured = request.captureAndAdvanceClocks(*client_);
  if (!captured) return ErrResponseDeadline;
  auto [w2, c2] = *captured;
  if (validatePreparedLifetime(request.preparedWall, request.continuousDeadline, w2, c2, record) ||
      c2 > continuousDeadline_ || validateClientReceiptWindow(start, w2, record) ||
      !validClientResponseReceipt(w2, body) || context_.Done() || timeCheck(request))
    return ErrResponseDeadline;
  return {};
}

base::Duration clientAttemptWindow::remaining() const {
  constexpr base::Duration kLeast{1};
  auto c = client_->continuousNow();
  base::WallTime t = client_->wallNow();
  if (!c || *c > continuousDeadline_ || t.IsZero() || t > requestExpiresAt_) return kLeast;
  auto wallLeft = requestExpiresAt_.Since(t);
  if (!wallLeft) return kLeast;
  base::Duration r = std::min<base::Duration>(*wallLeft, base::Duration(continuousDeadline_ - *c));
  if (auto deadline = context_.Deadline()) {
    base::Duration left = *deadline - base::SystemContinuousClock().Now();
    r = std::min(r, left);
  }
  return std::max(r, kLeast);
}

std::function<void()> startPeriodicCheck(base::TimerService& timers, const base::Context& ctx,
                                         CheckFunc check, base::CancelFunc cancel) {
  auto watcher = std::make_shared<attemptWatcher>();
  watcher->timers = &timers;
  watcher->check = std::move(check);
  watcher->cancel = cancel;
  {
    std::lock_guard lock(watcher->mu);
    watcher->armLocked();
  }
  auto onEnd = std::make_shared<base::ContextCallback>(
      ctx.OnEnd([weak = std::weak_ptr<attemptWatcher>(watcher)] {
        if (auto w = weak.lock()) w->halt();
      }));
  auto once = std::make_shared<std::once_flag>();
  return [watcher, onEnd, once, cancel] {
    std::call_once(*once, [&] {
      watcher->stopAndWait();
      // Detached first: the watcher is stopped already, and a callback still
      // registered would be handed to the timer thread by the cancel below.
      onEnd->Detach();
      cancel();
      std::lock_guard lock(watcher->mu);
      watcher->check = nullptr;
    });
  };
}

std::pair<base::Context, std::function<void()>> clientAttemptWindow::boundContext(
    const base::Context& ctx, std::shared_ptr<preparedRequest> request) {
  auto attempt = base::WithCancel(ctx);
  context_ = attempt.ctx;
  auto stop = startPeriodicCheck(
      client_->parts().continuous->Timers(), attempt.ctx,
      [window = shared_from_this(), request = std::move(request)] {
        return window->timeCheck(*request);
      },
      attempt.cancel);
  return {attempt.ctx, stop};
}

base::Result<boundAttemptWindow> boundAttemptWindow::open(std::shared_ptr<const Client> client,
                                                          const base::Context& ctx,
                                                          std::shared_ptr<preparedRequest> request,
                                                          base::WallTime w, std::int64_t c,
                                                          cspidentity::RegistryTrustBundle bundle) {
  auto window = clientAttemptWindow::newAttemptWindow(std::move(client), ctx, *request, w, c,
                                                      std::move(bundle));
  if (!window) return base::Fail(window.error());
  auto [attemptCtx, stop] = (*window)->boundContext(ctx, std::move(request));
  return boundAttemptWindow(std::move(*window), std::move(attemptCtx), std::move(stop));
}

boundAttemptWindow::boundAttemptWindow(std::shared_ptr<const clientAttemptWindow> window,
                                       base::Context context, std::function<void()> stop)
    : window_(std::move(window)), context_(std::move(context)), stop_(std::move(stop)) {}

boundAttemptWindow::boundAttemptWindow(boundAttemptWindow&& other) noexcept
    : window_(std::move(other.window_)),
      context_(std::move(other.context_)),
      stop_(std::exchange(other.stop_, nullptr)) {}

boundAttemptWindow::~boundAttemptWindow() {
  if (stop_) stop_();
}

}  // namespace cspregistryv2
