#include "companion/cmd/qs-companion/producthost/product_host_loop.h"

#include <atomic>
#include <memory>
#include <thread>
#include <utility>

#include "base/timer.h"
#include "companion/cmd/qs-companion/producthost/product_connection_failure.h"

namespace producthost {
namespace {

constexpr std::string_view kParkingFinishing = "Parking is finishing; press P again in a moment.\n";
constexpr std::string_view kResumedLine =
    "Companion resumed locally. New connections require fresh approval.\n";
constexpr std::string_view kParkedLine =
    "Companion parked. New connections are closed; existing sessions continue. Press P locally "
    "to resume admission.\n";
constexpr std::string_view kEndedByPolicyLine =
    "Last Companion connection ended; closing as locally chosen.\n";

// An already ended context: taking from a queue under it never waits.
base::Context EndedContext() {
  base::CancelableContext c = base::WithCancel(base::Context::Background());
  c.cancel();
  return c.ctx;
}

// One attempt worker: what it was started with, run on its own task.
struct attemptWorker {
  base::Context host;
  std::shared_ptr<commandbase::connectionLifecycle> lifecycle;
  std::shared_ptr<connectionEventQueue> events;
  productHostAttemptRunner run;
  std::shared_ptr<cspcontinuous::Limit> offer;
  base::CancelableContext attempt;
  std::shared_ptr<std::atomic<bool>> connected;
  commandbase::externalLifecycleObservers observers;

  void Run() {
    auto ready = std::make_shared<std::atomic<bool>>(false);
    base::Error err;
    {
      productHostAttemptArgs args;
      args.ctx = attempt.ctx;
      args.offer = offer;
      args.observers = observers;
      args.authenticated = [host = host, lifecycle = lifecycle, events = events,
                            connected = connected, ready]() -> base::Error {
        if (ready->load()) return {};  // a second call counts nothing more
        if (base::Error err = lifecycle->connectedInGeneration(connected.get(), std::nullopt)) {
          return err;
        }
        ready->store(true);
        (void)events->Put(host, connectionEvent{true, false, {}});
        return {};
      };
      err = run(args);
    }
    (void)events->Put(host, connectionEvent{ready->load(), true, std::move(err)});
    attempt.cancel();
  }
};

class productHostLoop {
 public:
  productHostLoop(const productHostLoopConfig& config, productOffer& offer)
      : c_(config), offer_(offer), ended_(EndedContext()) {}

  productHostLoopResult Run() {
    watchOffer();
    hostEnd_ = c_.host.OnEnd([w = c_.wake] { w->Notify(); });
    productHostLoopResult result = loop();
    offerEnd_.Detach();
    hostEnd_.Detach();
    result.endedByPolicy = endedByPolicy_;
    return result;
  }

 private:
  productHostLoopResult loop() {
    for (;;) {
      if (c_.host.Done()) return {};
      // An hour that ended meanwhile (say during a diagnostic pause) is
      // renewed first: an attempt never starts with a spent offer.
      if (!c_.lifecycle->isParked() && !waiting_ && running_ < 2 && !offer_.ctx.ctx.Done()) {
        startWorker();
      }
      if (offer_.ctx.ctx.Done()) {
        if (c_.host.Done()) return {};
        if (base::Error err = hourOver()) return {err, false};
        continue;
      }
      if (c_.host.Done()) return {};
      if (std::optional<connectionEvent> event = c_.events->TryTake()) {
        onEvent(*event);
        continue;
      }
      if (c_.console && c_.console->takeResumed()) {
        onResumed();
        continue;
      }
      if (std::optional<commandbase::connectionExitAction> action = c_.exitActions->Take(ended_)) {
        handleAction(*action);
        continue;
      }
      c_.wake->Wait(c_.host);
    }
  }

  void print(std::string_view text) { c_.output->WriteText(text); }

  void watchOffer() {
    offerEnd_.Detach();
    offerEnd_ = offer_.ctx.ctx.OnEnd([w = c_.wake] { w->Notify(); });
  }

  void startWorker() {
    base::CancelableContext attempt = base::WithCancel(c_.host);
    auto connected = std::make_shared<std::atomic<bool>>(false);
    commandbase::externalLifecycleObservers observers =
        commandbase::productExternalLifecycleObservers(c_.host, c_.lifecycle, c_.exitActions);
    (void)c_.workers->Add(1);
    waiting_ = true;
    waitingCancel_ = attempt.cancel;
    waitingConnected_ = connected;
    ++running_;
    auto worker = std::make_unique<attemptWorker>(
        attemptWorker{c_.host, c_.lifecycle, c_.events, c_.attempt, offer_.limit,
                      std::move(attempt), std::move(connected), std::move(observers)});
    std::thread([workers = c_.workers, worker = std::move(worker)]() mutable {
      worker->Run();
      // Everything the attempt was given goes before the group hears of
      // the end: once the group is done, the run may take those away.
      worker.reset();
      (void)workers->Done();
    }).detach();
  }

  void forgetWaiting() {
    waiting_ = false;
    waitingCancel_ = base::CancelFunc();
    waitingConnected_.reset();
  }

  base::Error hourOver() {
    if (waiting_) waitingCancel_();
    offer_.ctx.cancel();
    offerEnd_.Detach();
    base::Result<productOffer> next = newProductOffer(c_.clock, c_.host);
    if (!next) return next.error();
    offer_ = std::move(*next);
    watchOffer();
    if (!c_.maintenanceTime) return {};
    base::Result<base::WallTime> now = c_.maintenanceTime();
    if (!now) {
      print(productConnectionFailureMessage(now.error()) + "\n");
      return {};
    }
    if (!c_.lan.renew) return {};
    base::Result<std::int64_t> nanos = now->UnixNanos();
    base::Result<base::Duration> remaining = offer_.limit->RemainingChecked();
    base::Error err;
    if (!nanos) {
      err = nanos.error();
    } else if (!remaining) {
      err = remaining.error();
    } else {
      err = c_.lan.renew(cspwormhole::Time::FromUnixNanos(*nanos).Add(*remaining));
    }
    if (err) print(err.Message() + "\n");
    return {};
  }

  void onResumed() {
    if (c_.lifecycle->isParked() && !parkedLocally_) {
      print(kParkingFinishing);
    } else if (c_.lifecycle->resume()) {
      parkedLocally_ = false;
      if (c_.lan.resume) {
        if (base::Error err = c_.lan.resume()) print(err.Message() + "\n");
      }
      print(kResumedLine);
    } else if (c_.lifecycle->park()) {
      handleAction(commandbase::connectionExitAction::kPark);
    }
  }

  void handleAction(commandbase::connectionExitAction action) {
    switch (action) {
      case commandbase::connectionExitAction::kNone:
        return;
      case commandbase::connectionExitAction::kEnd:
        print(kEndedByPolicyLine);
        endedByPolicy_ = true;
        c_.stop();
        return;
      case commandbase::connectionExitAction::kPark:
        if (waiting_ && (!waitingConnected_ || !waitingConnected_->load())) waitingCancel_();
        if (c_.lan.park) c_.lan.park();
        if (c_.console) c_.console->setAccess(nullptr);
        parkedLocally_ = true;
        print(kParkedLine);
        return;
    }
  }

  void onEvent(const connectionEvent& event) {
    if (!event.complete) {
      if (event.ready) forgetWaiting();
      return;
    }
    if (event.ready) {
      base::Result<commandbase::connectionExitAction> action = c_.lifecycle->disconnected();
      if (action) handleAction(*action);
    } else {
      forgetWaiting();
    }
    if (!c_.host.Done() && productInvitationFailureNeedsDiagnostic(event.err)) {
      print(productConnectionFailureMessage(event.err) + "\n");
      pause();
    }
    --running_;
  }

  // kProductDiagnosticPause on the loop's clock, or less when the host
  // context ends. The timer only notifies.
  void pause() {
    auto done = std::make_shared<base::Signal>();
    base::Timer timer =
        c_.clock->Timers().After(kProductDiagnosticPause, [done] { done->Notify(); });
    (void)done->Wait(c_.host);
    timer.Stop();
  }

  const productHostLoopConfig& c_;
  productOffer& offer_;
  const base::Context ended_;
  base::ContextCallback offerEnd_;
  base::ContextCallback hostEnd_;

  int running_ = 0;
  bool waiting_ = false;
  base::CancelFunc waitingCancel_;
  std::shared_ptr<std::atomic<bool>> waitingConnected_;
  bool endedByPolicy_ = false;
  bool parkedLocally_ = false;
};

}  // namespace

base::Result<productOffer> newProductOffer(const std::shared_ptr<continuous::Clock>& clock,
                                           const base::Context& host) {
  base::Result<std::shared_ptr<cspcontinuous::Limit>> limit =
      cspcontinuous::newLimit(clock, kProductOfferPeriod);
  if (!limit) return base::Fail(limit.error());
  base::Result<base::CancelableContext> ctx = (*limit)->Context(host);
  if (!ctx) return base::Fail(ctx.error());
  return productOffer{std::move(*limit), std::move(*ctx)};
}

productHostLoopResult runProductHostLoop(const productHostLoopConfig& config, productOffer& offer) {
  return productHostLoop(config, offer).Run();
}

}  // namespace producthost
