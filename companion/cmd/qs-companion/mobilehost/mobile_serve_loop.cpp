#include "companion/cmd/qs-companion/mobilehost/mobile_serve_loop.h"

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/sync.h"
#include "base/timer.h"
#include "companion/cmd/qs-companion/mobilehost/mobile_detach_worker.h"
#include "companion/cmd/qs-companion/mobilehost/mobile_direct_invitations.h"
#include "companion/cmd/qs-companion/mobilehost/mobile_login_worker.h"
#include "companion/cmd/qs-companion/productconsole/product_console.h"
#include "companion/cmd/qs-companion/producthost/product_host_run.h"
#include "companion/cspcompanionrecords/product_failure.h"
#include "companion/e2ee/process_dispatcher.h"

namespace mobilehost {
namespace {

constexpr std::string_view kReasonFirstFailed = "first_connection_failed";
constexpr std::string_view kReasonLastEnded = "last_connection_ended";

bool isCancellation(const base::Error& err) { return base::Is(err, base::ErrCanceled); }

// Collects the status lines and prints each one.
class lineTextWriter : public e2ee::LocalTextWriter {
 public:
  explicit lineTextWriter(const mobileHostEnvironment& env) : env_(env) {}
  void WriteText(std::string_view text) override {
    pending_.append(text);
    std::size_t end;
    while ((end = pending_.find('\n')) != std::string::npos) {
      env_.print(std::string_view(pending_).substr(0, end));
      pending_.erase(0, end + 1);
    }
  }
  void flush() {
    if (!pending_.empty()) env_.print(pending_);
    pending_.clear();
  }

 private:
  const mobileHostEnvironment& env_;
  std::string pending_;
};

class serveLoop {
 public:
  serveLoop(const base::Context& ctx, std::shared_ptr<mobileProductProcess> process,
            std::shared_ptr<mobilelane::MobileProductControlLane> lane,
            std::shared_ptr<mobileProductConnectionEvents> events, const mobileHostEnvironment& env,
            mobileServeWorkers workers)
      : ctx_(ctx),
        process_(std::move(process)),
        lane_(std::move(lane)),
        events_(std::move(events)),
        lifecycle_(events_ ? events_->lifecycle : nullptr),
        env_(env),
        workers_(std::move(workers)) {}

  ~serveLoop() { release(); }

  base::Error run() {
    if (base::Error err = process_->activateMobileHost()) return err;
    workerScope_ = base::WithCancel(ctx_);
    ownerScope_ = base::WithCancel(workerScope_.ctx);
    results_.setWake([w = wake_] { w->Notify(); });
    startWorkers();
    armStartup();

    ownerClosed_ = lane_->MobileOwnerClosed();
    ownerWatched_ = true;
    watch(ownerClosed_);
    watch(ctx_);
    if (events_) {
      events_->actions.setWake([w = wake_] { w->Notify(); });
      if (events_->localUI) {
        gui_ = &events_->localUI->LocalGUIActions();
        gui_->setWake([w = wake_] { w->Notify(); });
      }
    }
    lane_->LocalActions().setWake([w = wake_] { w->Notify(); });

    while (running_) {
      if (!step()) wake_->Wait(ctx_);
    }
    return finish();
  }

 private:
  // Handles one ready source; false when none was ready.
  bool step() {
    if (ctx_.Done()) {
      recorded_ = ctx_.Err();
      running_ = false;
      return true;
    }
    if (gui_) {
      if (auto action = gui_->TryTake()) {
        localWindowAction(*action);
        return true;
      }
    }
    if (auto result = results_.TryTake()) {
      workerResultSteps(*result);
      return true;
    }
    if (ownerWatched_ && ownerClosed_.Done()) {
      ownerClosedSteps();
      return true;
    }
    if (auto word = lane_->LocalActions().TryTake()) {
      localControl(*word);
      return true;
    }
    if (events_) {
      if (auto action = events_->actions.TryTake()) {
        exitAction(*action);
        return true;
      }
    }
    if (startupArmed_ && startupFired()) {
      startupArmed_ = false;
      if (lifecycle_ && lifecycle_->startupExpired(env_.now())) stop(kReasonFirstFailed);
      return true;
    }
    return false;
  }

  void stop(std::string_view reason) {
    reason_ = reason;
    running_ = false;
  }

  void signal(mobilelane::LaneQueue<mobileProductConnectionEvents::signal>& queue) {
    (void)queue.TryPut({});
  }

  void resumeLAN() {
    if (base::Error err = process_->resumeLAN()) {
      env_.print(std::string(kMobileLANResumeFailedLine) + err.Message());
    }
  }

  void localWindowAction(const mobilelane::mobileLocalAction& action) {
    commandbase::localAdmissionResult result;
    if (lifecycle_) {
      result = lifecycle_->setLocalAdmission(action.Kind, action.ExpectedAdmissionGeneration);
    } else {
      result.result = "rejected";
    }
    if (result.changed) {
      if (action.Kind == "park") {
        process_->parkLAN();
        signal(events_->suspended);
      } else {
        resumeLAN();
        signal(events_->resumed);
      }
    }
    events_->localUI->finishLocalAction(result.result, action);
  }

  void localControl(const std::string& word) {
    if (!events_) return;
    if (word == "status") {
      lineTextWriter writer(env_);
      productconsole::writeConnectionLifecycleStatus(writer, lifecycle_);
      writer.flush();
      return;
    }
    if (!lifecycle_) return;
    if (lifecycle_->isParked()) {
      if (word == "toggle" || (word == "resume" && ownerClosedFlag_)) {
        if (lifecycle_->resume()) {
          resumeLAN();
          env_.print(kMobileResumedLine);
          signal(events_->resumed);
        }
      }
      return;
    }
    if (word == "toggle" && lifecycle_->park()) {
      process_->parkLAN();
      env_.print(kMobileParkedLine);
      signal(events_->suspended);
    }
  }

  void exitAction(commandbase::connectionExitAction action) {
    if (action == commandbase::connectionExitAction::kEnd) {
      stop(kReasonLastEnded);
    } else if (action == commandbase::connectionExitAction::kPark) {
      process_->parkLAN();
      env_.print(kMobileParkedLine);
      signal(events_->suspended);
    }
  }

  void ownerClosedSteps() {
    ownerWatched_ = false;
    ownerClosedFlag_ = true;
    ownerScope_.cancel();
    if (events_) events_->mobileOwnerEnded();
    if (lifecycle_ && lifecycle_->mobileOwnerClosedBeforeFirst()) stop(kReasonFirstFailed);
  }

  void workerResultSteps(const workerResult& result) {
    if (!ownerClosedFlag_ && ownerClosed_.Done()) ownerClosedSteps();
    --workersLeft_;
    if (result.kind != "direct") {
      --ownerWorkersLeft_;
      retireIfDone();
    }
    bool expected =
        ownerClosedFlag_ &&
        (!result.err || isCancellation(result.err) ||
         (result.kind != "direct" && base::Is(result.err, mobilelane::errMobileOwnerEnded)));
    if (expected) {
      if (workersLeft_ == 0 && !events_) running_ = false;
      return;
    }
    running_ = false;
    if (result.err) reason_.clear();
    recorded_ = result.err;
  }

  void retireIfDone() {
    if (ownerClosedFlag_ && ownerWorkersLeft_ == 0 && !retired_) {
      retired_ = true;
      process_->retireMobileHost();
    }
  }

  void startWorkers() {
    auto connected = [events = events_]() { return mobileEventsConnected(events); };
    auto disconnected = [events = events_]() { mobileEventsDisconnected(events); };
    auto activate = [lane = lane_, process = process_]() -> base::Error {
      if (lane->MobileOwnerClosed().Done()) return base::Error();
      return process->activateMobileHost();
    };
    auto process = process_;
    auto lane = lane_;
    auto events = events_;
    const mobileHostEnvironment env = env_;
    if (!workers_.direct) {
      workers_.direct = [process, lane, events, env](const base::Context& ctx,
                                                     std::function<base::Error()> activate) {
        return serveMobileDirectInvitations(ctx, process, lane, std::move(activate), events,
                                            std::nullopt, env);
      };
    }
    if (!workers_.login) {
      workers_.login = [process, lane](const base::Context& ctx, std::function<base::Error()> ready,
                                       std::function<void()> down) {
        return serveMobileProductLogins(ctx, process, lane, std::move(ready), std::move(down));
      };
    }
    if (!workers_.detach) {
      workers_.detach = [process, lane](const base::Context& ctx) {
        return serveMobileProductDetachControl(ctx, process, lane);
      };
    }
    (void)running_wg_.Add(3);
    start("direct", workerScope_.ctx,
          [fn = workers_.direct, activate](const base::Context& ctx) { return fn(ctx, activate); });
    start("login", ownerScope_.ctx,
          [fn = workers_.login, connected, disconnected](const base::Context& ctx) {
            return fn(ctx, connected, disconnected);
          });
    start("detach", ownerScope_.ctx,
          [fn = workers_.detach](const base::Context& ctx) { return fn(ctx); });
  }

  void start(std::string kind, base::Context scope,
             std::function<base::Error(const base::Context&)> fn) {
    auto* results = &results_;
    auto* wg = &running_wg_;
    auto process = process_;
    base::ContinuousClock* clock = &env_.continuous();
    threads_.emplace_back(
        [kind = std::move(kind), scope, fn = std::move(fn), results, wg, process, clock]() mutable {
          base::Error err = fn(scope);
          if (err && kind != "direct" && awaitMobileProductDetach(scope, process, *clock)) {
            producthost::productHostWake never;
            never.Wait(scope);  // returns once the owner scope has ended
            err = scope.Err();
          }
          (void)results->TryPut(workerResult{kind, err});
          (void)wg->Done();
        });
  }

  void armStartup() {
    if (!lifecycle_) return;
    if (auto limit = lifecycle_->startupLimit();
        limit && lifecycle_->policy() == commandbase::kExitPolicyEnd) {
      startupArmed_ = true;
      auto limited = limit->Context(ctx_);
      if (!limited) {
        startupDone_ = true;
        return;
      }
      startupContext_ = *limited;
      startupWatched_ = true;
      watch(startupContext_.ctx);
      return;
    }
    if (auto end = lifecycle_->startupEnd()) {
      startupArmed_ = true;
      auto left = end->Since(env_.now());
      base::Duration wait =
          left ? std::chrono::duration_cast<base::Duration>(*left) : base::Duration::zero();
      if (wait < base::Duration::zero()) wait = base::Duration::zero();
      auto fired = startupTimerFired_;
      startupTimer_ = env_.continuous().Timers().After(wait, [fired, w = wake_] {
        fired->store(true);
        w->Notify();
      });
    }
  }

  bool startupFired() {
    if (startupDone_) return true;
    if (startupWatched_ && startupContext_.ctx.Done()) return true;
    return startupTimerFired_->load();
  }

  void watch(const base::Context& c) {
    callbacks_.push_back(c.OnEnd([w = wake_] { w->Notify(); }));
  }

  base::Error finish() {
    if (reason_.empty() && !ctx_.Done() && events_) {
      if (auto action = events_->actions.TryTake();
          action && *action == commandbase::connectionExitAction::kEnd) {
        reason_ = kReasonLastEnded;
      }
    }
    workerScope_.cancel();
    joinWorkers();
    while (auto result = results_.TryTake()) {
      if (recorded_) continue;
      if (!result->err || isCancellation(result->err)) continue;
      if (ownerClosedFlag_ && base::Is(result->err, mobilelane::errMobileOwnerEnded)) continue;
      recorded_ = result->err;
    }
    if (ctx_.Done()) return ctx_.Err();
    if (!reason_.empty()) {
      base::CancelableContext limited =
          base::WithTimeout(ctx_, kMobileLocalEndWait, env_.continuous());
      base::Error err = lane_->RequestLocalEnd(limited.ctx, reason_);
      limited.cancel();
      return err;
    }
    if (base::Is(recorded_, cspcompanionrecords::ErrPreparedReconciliationCompleted)) {
      return base::Error();
    }
    return recorded_;
  }

  void joinWorkers() {
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
    threads_.clear();
  }

  void release() {
    startupTimer_.Stop();
    startupContext_.cancel();
    for (auto& cb : callbacks_) cb.Detach();
    callbacks_.clear();
    results_.setWake(nullptr);
    lane_->LocalActions().setWake(nullptr);
    if (events_) events_->actions.setWake(nullptr);
    if (gui_) gui_->setWake(nullptr);
    workerScope_.cancel();
    ownerScope_.cancel();
    joinWorkers();
  }

  const base::Context ctx_;
  const std::shared_ptr<mobileProductProcess> process_;
  const std::shared_ptr<mobilelane::MobileProductControlLane> lane_;
  const std::shared_ptr<mobileProductConnectionEvents> events_;
  const std::shared_ptr<commandbase::connectionLifecycle> lifecycle_;
  const mobileHostEnvironment& env_;
  mobileServeWorkers workers_;

  std::shared_ptr<producthost::productHostWake> wake_ =
      std::make_shared<producthost::productHostWake>();
  base::CancelableContext workerScope_;
  base::CancelableContext ownerScope_;
  mobilelane::LaneQueue<workerResult> results_{3};
  base::WaitGroup running_wg_;
  std::vector<std::thread> threads_;
  std::vector<base::ContextCallback> callbacks_;
  mobilelane::LaneQueue<mobilelane::mobileLocalAction>* gui_ = nullptr;

  std::string reason_;
  base::Error recorded_;
  base::Context ownerClosed_;
  bool ownerWatched_ = false;
  bool ownerClosedFlag_ = false;
  bool running_ = true;
  bool retired_ = false;
  int workersLeft_ = 3;
  int ownerWorkersLeft_ = 2;

  bool startupArmed_ = false;
  bool startupDone_ = false;
  bool startupWatched_ = false;
  base::CancelableContext startupContext_;
  base::Timer startupTimer_;
  std::shared_ptr<std::atomic<bool>> startupTimerFired_ =
      std::make_shared<std::atomic<bool>>(false);
};

}  // namespace

base::Error serveMobileProductProcess(
    const base::Context& ctx, const std::shared_ptr<mobileProductProcess>& process,
    const std::shared_ptr<mobilelane::MobileProductControlLane>& lane,
    const std::shared_ptr<mobileProductConnectionEvents>& events, const mobileHostEnvironment& env,
    mobileServeWorkers workers) {
  if (ctx.Done() || !process || !lane) return ErrMobileProductUnavailable;
  serveLoop loop(ctx, process, lane, events, env, std::move(workers));
  return loop.run();
}

}  // namespace mobilehost
