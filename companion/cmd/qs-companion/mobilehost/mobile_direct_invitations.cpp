#include "companion/cmd/qs-companion/mobilehost/mobile_direct_invitations.h"

#include <atomic>
#include <iostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "companion/cmd/qs-companion/producthost/product_connection_failure.h"
#include "companion/cmd/qs-companion/producthost/product_host_run.h"
#include "companion/cspcompanionrecords/product_failure.h"
#include "companion/cspwormhole/time.h"

namespace mobilehost {
namespace {

cspwormhole::Time wormholeTime(base::WallTime t) {
  auto ms = t.UnixMillis();
  if (!ms) return cspwormhole::Time();
  return cspwormhole::Time::FromUnixNanos(*ms * 1'000'000);
}

struct directEvent {
  bool ready = false;
  bool complete = false;
  base::Error err;
};

struct pendingRun {
  base::CancelFunc cancel;
  std::shared_ptr<std::atomic<bool>> admitted;
  bool ownerPresentAtStart = false;
  bool isAdmitted() const { return admitted && admitted->load(); }
};

class directWorker {
 public:
  directWorker(const base::Context& ctx, std::shared_ptr<mobileProductProcess> process,
               std::shared_ptr<mobilelane::MobileProductControlLane> lane,
               std::function<base::Error()> activate,
               std::shared_ptr<mobileProductConnectionEvents> events,
               std::optional<MobileProductConnectionGuide> prepared,
               const mobileHostEnvironment& env)
      : ctx_(ctx),
        process_(std::move(process)),
        lane_(std::move(lane)),
        activate_(std::move(activate)),
        events_(std::move(events)),
        lifecycle_(events_ ? events_->lifecycle : nullptr),
        env_(env) {
    if (prepared && prepared->usable()) initial_ = std::move(prepared);
    keepAfterOwner_ = lifecycle_ && lifecycle_->policy() != commandbase::kExitPolicyEnd;
  }

  ~directWorker() {
    offer_.cancel();
    for (auto& r : runs_) {
      if (r.task.joinable()) r.task.join();
    }
    process_->retireDirectLocalGuide();
    for (auto& cb : callbacks_) cb.Detach();
    directEvents_.setWake(nullptr);
    lane_->InvitationRequests().setWake(nullptr);
    if (events_) {
      events_->suspended.setWake(nullptr);
      events_->resumed.setWake(nullptr);
    }
  }

  base::Error run() {
    auto notify = [w = wake_] { w->Notify(); };
    directEvents_.setWake(notify);
    lane_->InvitationRequests().setWake(notify);
    if (events_) {
      events_->suspended.setWake(notify);
      events_->resumed.setWake(notify);
    }
    ownerClosed_ = lane_->MobileOwnerClosed();
    ownerWatched_ = true;
    offer_ = base::WithCancel(ctx_);
    callbacks_.push_back(ctx_.OnEnd(notify));
    // The watcher: the owner's close ends the offers unless they go on.
    callbacks_.push_back(
        ownerClosed_.OnEnd([cancel = offer_.cancel, keep = keepAfterOwner_, notify] {
          if (!keep) cancel();
          notify();
        }));

    while (!ctx_.Done()) {
      if (!pending_ && live_ < 2 && !offer_.ctx.Done() && !lifecycleParked(lifecycle_)) {
        if (!startRun()) continue;
      }
      bool nextPass = false;
      std::optional<base::Error> done = waitAndHandle(nextPass);
      if (done) return *done;
      if (nextPass) continue;
      // The worker's own end is reported as such, also when its runs ended
      // with it.
      if (ctx_.Done()) break;
      if (offer_.ctx.Done() && live_ == 0) return base::Error();
    }
    return ctx_.Err();
  }

 private:
  // False when the next pass should start at once (after a failed prepare).
  bool startRun() {
    MobileProductConnectionGuide guide;
    if (initial_) {
      guide = std::move(*initial_);
      initial_.reset();
    } else {
      auto prepared = process_->prepareDirect(offer_.ctx);
      if (!prepared) {
        if (!offer_.ctx.Done()) (void)ctx_.WaitFor(kMobileDirectRetryPause, env_.continuous());
        return false;
      }
      guide = std::move(*prepared);
    }
    base::CancelableContext scope = base::WithCancel(ctx_);
    auto admitted = std::make_shared<std::atomic<bool>>(false);
    const bool ownerClosedAtStart = mobileProductOwnerHasClosed(lane_);
    pending_ = pendingRun{scope.cancel, admitted, !ownerClosedAtStart};
    ++live_;
    reapEndedRuns();
    auto ended = std::make_shared<std::atomic<bool>>(false);
    runs_.push_back(runTaskHandle{
        std::thread([this, scope, admitted, ended, guide = std::move(guide)]() mutable {
          runTask(scope, admitted, std::move(guide));
          ended->store(true);
        }),
        ended});
    return true;
  }

  // Joins the tasks of runs that have ended, so that an offer after offer
  // over a long run keeps no more than the live runs' tasks.
  void reapEndedRuns() {
    std::erase_if(runs_, [](runTaskHandle& r) {
      if (!r.ended->load()) return false;
      r.task.join();
      return true;
    });
  }

  void runTask(base::CancelableContext scope, std::shared_ptr<std::atomic<bool>> admitted,
               MobileProductConnectionGuide guide) {
    const bool ownerClosedAtStart = mobileProductOwnerHasClosed(lane_);
    auto ready = std::make_shared<std::atomic<bool>>(false);
    const base::Context runCtx = scope.ctx;
    auto lane = lane_;
    auto lifecycle = lifecycle_;
    mobileDirectPublishCallback publish = [runCtx, lane, lifecycle, ownerClosedAtStart,
                                           info = guide.ConnectionInfo,
                                           copy = guide.CopyText]() -> base::Error {
      if (runCtx.Done()) return runCtx.Err();
      const bool closed = mobileProductOwnerHasClosed(lane);
      if (!ownerClosedAtStart && closed) return base::ErrCanceled;
      if (lifecycleParked(lifecycle)) return base::ErrCanceled;
      if (!closed && lane->PublishConnectionInfo(runCtx, info, copy))
        return ErrMobilePublicationFailed;
      return base::Error();
    };
    mobileDirectConnectedCallback connected = [this, runCtx, lane, ownerClosedAtStart, admitted,
                                               ready]() -> base::Error {
      if (runCtx.Done()) return runCtx.Err();
      if (!ownerClosedAtStart && mobileProductOwnerHasClosed(lane)) return base::ErrCanceled;
      if (activate_) {
        if (base::Error err = activate_()) return err;
      }
      if (events_) {
        if (base::Error err = events_->connectedWithSignal(admitted.get())) return err;
      }
      ready->store(true);
      (void)directEvents_.TryPut(directEvent{true, false, base::Error()});
      return base::Error();
    };
    auto factory = mobileProductDirectConfirmationFactory(guide, lane_, runCtx, env_);
    base::Error err = process_->runDirect(runCtx, factory, publish, connected, guide);
    (void)process_->abandonPreparedDirect(guide);
    (void)directEvents_.TryPut(directEvent{ready->load(), true, err});
    scope.cancel();
  }

  // Waits for one source and handles it. A value: the worker returns it.
  std::optional<base::Error> waitAndHandle(bool& nextPass) {
    for (;;) {
      if (auto event = directEvents_.TryTake()) {
        if (!event->complete) {
          readyEvent();
          nextPass = true;
        } else {
          completion(*event);
        }
        return std::nullopt;
      }
      if (ctx_.Done()) return std::nullopt;
      if (auto id = lane_->InvitationRequests().TryTake()) {
        auto [code, expiry] = process_->currentDirectInvitation();
        (void)lane_->ReplyDirectInvitation(ctx_, *id, code, wormholeTime(expiry),
                                           wormholeTime(process_->currentTime()));
        return std::nullopt;
      }
      if (ownerWatched_ && ownerClosed_.Done()) {
        ownerWatched_ = false;
        if (!keepAfterOwner_) offer_.cancel();
        if (pending_ && pending_->ownerPresentAtStart && !pending_->isAdmitted())
          pending_->cancel();
        if ((pending_ && pending_->ownerPresentAtStart) || !keepAfterOwner_) {
          process_->retireDirectLocalGuide();
        }
        if (!keepAfterOwner_ && live_ == 0) return base::Error();
        return std::nullopt;
      }
      if (events_) {
        if (events_->suspended.TryTake()) {
          if (!lifecycle_ || !lifecycle_->isParked()) {
            nextPass = true;
          } else {
            if (pending_ && !pending_->isAdmitted()) pending_->cancel();
            process_->retireDirectLocalGuide();
          }
          return std::nullopt;
        }
        if (events_->resumed.TryTake()) return std::nullopt;
      }
      wake_->Wait(ctx_);
    }
  }

  bool offering() { return !offer_.ctx.Done() && !mobileProductOwnerHasClosed(lane_); }

  void readyEvent() {
    process_->retireDirectLocalGuide();
    if (offering()) (void)lane_->RetireConnectionInfo(ctx_);
    ++connected_;
    if (connected_ == 1 && offering()) (void)lane_->PublishAgentState(ctx_, true);
    pending_.reset();
  }

  void completion(const directEvent& event) {
    if (event.ready) {
      mobileEventsDisconnected(events_);
      if (lifecycleParked(lifecycle_) && pending_ && !pending_->isAdmitted()) {
        pending_->cancel();
        process_->retireDirectLocalGuide();
      }
      --connected_;
    }
    if (offering() &&
        (event.ready ||
         (event.err && !base::Is(event.err, cspcompanionrecords::ErrProductInvitationExpired) &&
          !base::Is(event.err, cspcompanionrecords::ErrProductUnpairedRouteClosed)))) {
      base::CancelableContext limited =
          base::WithTimeout(ctx_, kMobileDirectInvalidateWait, env_.continuous());
      (void)process_->invalidatePreparedDirectDetach(limited.ctx);
      limited.cancel();
    }
    if (event.ready) {
      if (connected_ == 0 && offering()) (void)lane_->PublishAgentState(ctx_, false);
    } else {
      process_->retireDirectLocalGuide();
      (void)lane_->RetireConnectionInfo(ctx_);
      pending_.reset();
    }
    if (!ctx_.Done() && producthost::productInvitationFailureNeedsDiagnostic(event.err)) {
      (void)ctx_.WaitFor(kMobileDirectRetryPause, env_.continuous());
    }
    --live_;
  }

  const base::Context ctx_;
  const std::shared_ptr<mobileProductProcess> process_;
  const std::shared_ptr<mobilelane::MobileProductControlLane> lane_;
  const std::function<base::Error()> activate_;
  const std::shared_ptr<mobileProductConnectionEvents> events_;
  const std::shared_ptr<commandbase::connectionLifecycle> lifecycle_;
  const mobileHostEnvironment env_;

  std::shared_ptr<producthost::productHostWake> wake_ =
      std::make_shared<producthost::productHostWake>();
  mobilelane::LaneQueue<directEvent> directEvents_{4};
  struct runTaskHandle {
    std::thread task;
    std::shared_ptr<std::atomic<bool>> ended;  // set as the task's last step
  };
  std::vector<runTaskHandle> runs_;
  std::vector<base::ContextCallback> callbacks_;
  base::CancelableContext offer_;
  base::Context ownerClosed_;
  bool ownerWatched_ = false;
  bool keepAfterOwner_ = false;
  std::optional<MobileProductConnectionGuide> initial_;
  std::optional<pendingRun> pending_;
  int live_ = 0;
  int connected_ = 0;
};

}  // namespace

bool mobileProductOwnerHasClosed(
    const std::shared_ptr<mobilelane::MobileProductControlLane>& lane) {
  return lane && lane->MobileOwnerClosed().Done();
}

base::Error serveMobileDirectInvitations(
    const base::Context& ctx, const std::shared_ptr<mobileProductProcess>& process,
    const std::shared_ptr<mobilelane::MobileProductControlLane>& lane,
    std::function<base::Error()> activate,
    const std::shared_ptr<mobileProductConnectionEvents>& events,
    std::optional<MobileProductConnectionGuide> prepared, const mobileHostEnvironment& env) {
  directWorker worker(ctx, process, lane, std::move(activate), events, std::move(prepared), env);
  return worker.run();
}

}  // namespace mobilehost
