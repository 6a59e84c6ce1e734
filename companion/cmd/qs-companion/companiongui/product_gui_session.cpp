#include "companion/cmd/qs-companion/companiongui/product_gui_session.h"

#include <algorithm>
#include <condition_variable>
#include <deque>

#include "companion/cmd/qs-companion/commandbase/exit_action_queue.h"
#include "companion/cmd/qs-companion/productconsole/local_calibration.h"
#include "companion/cmd/qs-companion/producthost/product_connection_failure.h"
#include "companion/e2ee/process_dispatcher.h"

namespace companiongui {

using namespace std::chrono_literals;

// The run loop's wake-ups: worker events (at most four), the coalesced
// control wake-up and the other sources' nudges (an exit action, the
// session's end).
struct productGUISession::inbox {
  static constexpr std::size_t kEvents = 4;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<connectionEvent> events;
  bool control = false;
  std::uint64_t nudges = 0;

  void nudge() {
    {
      std::lock_guard lock(mu);
      ++nudges;
    }
    cv.notify_all();
  }
  // Waits for room until `ctx` ends; false when the event was dropped. The
  // wake-up at the context's end holds the inbox: it may run after the call.
  static bool put(const std::shared_ptr<inbox>& box, const base::Context& ctx, connectionEvent ev) {
    base::ContextCallback wake = ctx.OnEnd([box] { box->nudge(); });
    bool kept = false;
    {
      std::unique_lock lock(box->mu);
      box->cv.wait(lock, [&] { return box->events.size() < kEvents || ctx.Done(); });
      if (box->events.size() < kEvents) {
        box->events.push_back(std::move(ev));
        kept = true;
      }
    }
    wake.Detach();
    if (kept) box->cv.notify_all();
    return kept;
  }
};

std::shared_ptr<productGUISession::inbox> productGUISession::newInbox() {
  return std::make_shared<inbox>();
}

void productGUISession::nudge(const std::shared_ptr<inbox>& box) { box->nudge(); }

productGUISession::~productGUISession() {
  cancel_();
  if (!loop_.joinable()) return;
  // The close callback may drop the last reference on the loop's own task.
  if (loop_.get_id() == std::this_thread::get_id()) {
    loop_.detach();
  } else {
    loop_.join();
  }
}

base::Error productGUISession::Close() {
  cancel_();
  (void)done_.Wait(base::Context::Background());
  return cleanupError();
}

base::Error productGUISession::cleanupError() const {
  std::lock_guard lock(mu_);
  return cleanupErr_;
}

void productGUISession::recordCleanupError(const base::Error& err) {
  if (!err) return;
  std::lock_guard lock(mu_);
  cleanupErr_ = cleanupErr_ ? base::Join({cleanupErr_, err}) : err;
}

// --- the run loop ---

void productGUISession::run() {
  auto endWake = ctx_.OnEnd([box = inbox_] { box->nudge(); });
  while (!ctx_.Done()) {
    if (!lifecycle_->isParked() && !waiting_ && workersAlive_ < 2) startAttempt();

    std::optional<connectionEvent> event;
    std::optional<commandbase::connectionExitAction> action;
    bool control = false;
    {
      std::unique_lock lock(inbox_->mu);
      auto ready = [&] {
        return ctx_.Done() || !inbox_->events.empty() || inbox_->control ||
               (lifecycleActions_ && lifecycleActions_->Size() > 0);
      };
      inbox_->cv.wait(lock, ready);
      if (ctx_.Done()) break;
      if (!inbox_->events.empty()) {
        event = std::move(inbox_->events.front());
        inbox_->events.pop_front();
      } else if (inbox_->control) {
        control = std::exchange(inbox_->control, false);
      }
    }
    inbox_->cv.notify_all();  // room for a waiting sender
    if (!event && !control && lifecycleActions_) action = lifecycleActions_->Take(ctx_);

    if (action) {
      applyExitAction(*action);
    } else if (control) {
      if (lifecycle_->isParked()) {
        cancelPendingAdmission();
        setState(kGUIParkedActive, "", "");
      } else {
        setState(kGUIPreparing, "", "");
      }
    } else if (event) {
      handleEvent(std::move(*event));
    }
  }

  endWake.Detach();
  // Leaving: every worker finished, the calibration closed.
  for (auto& w : workers_)
    if (w.thread.joinable()) w.thread.join();
  workers_.clear();
  if (customer_ && calibration_) {
    if (base::Error err = calibration_->Close()) {
      recordCleanupError(err);
      output_->WriteText(std::string(kGUICalibrationCloseFailed) + "\n");
    }
  }
  // Nothing of the session is touched after the callback: it may drop the
  // last reference to it.
  std::function<void()> onClose = endFlag_ ? onClose_ : nullptr;
  done_.Notify();
  if (onClose) onClose();
}

void productGUISession::startAttempt() {
  // A finished worker's thread is joined before the next starts.
  std::erase_if(workers_, [](worker& w) {
    if (!w.finished->load()) return false;
    w.thread.join();
    return true;
  });
  auto attempt = std::make_shared<guiProductAdmissionAttempt>();
  attempt->generation = lifecycle_->admissionGeneration();
  base::CancelableContext actx = base::WithCancel(ctx_);
  auto authenticated = std::make_shared<std::atomic<bool>>(false);
  setPendingAdmission(actx.cancel, authenticated);
  waiting_ = true;
  waitingAttempt_ = attempt;
  ++workersAlive_;
  auto finished = std::make_shared<std::atomic<bool>>(false);
  workers_.push_back({finished, std::thread([this, actx, attempt, authenticated, finished] {
                        attemptWorker(actx, attempt, authenticated);
                        finished->store(true);
                      })});
}

void productGUISession::attemptWorker(base::CancelableContext actx,
                                      std::shared_ptr<guiProductAdmissionAttempt> attempt,
                                      std::shared_ptr<std::atomic<bool>> authenticated) {
  const std::uint64_t generation = attempt->generation;
  bool ready = false;
  auto routeReady = [&] {
    (void)inbox::put(inbox_, actx.ctx,
                     connectionEvent{false, false, true, generation, attempt, {}});
  };
  auto admitted = [&]() -> base::Error {
    if (actx.ctx.Done()) return actx.ctx.Err();
    if (base::Error err = lifecycle_->connectedInGeneration(authenticated.get(), generation))
      return err;
    ready = true;
    (void)inbox::put(inbox_, ctx_, connectionEvent{true, false, false, generation, nullptr, {}});
    return {};
  };
  base::Error err = runOnce(actx.ctx, routeReady, admitted);
  (void)inbox::put(inbox_, ctx_, connectionEvent{ready, true, false, generation, attempt, err});
  actx.cancel();
}

void productGUISession::handleEvent(connectionEvent ev) {
  if (ev.routeReady) {
    clearRecoveredPreparationError(ev.attempt, waitingAttempt_);
    return;
  }
  if (ev.ready && !ev.complete) {
    clearPendingAdmission();
    waiting_ = false;
    waitingAttempt_.reset();
    return;
  }
  if (ev.ready) {
    auto action = lifecycle_->disconnected();
    if (!action) {
      reportAttemptError(action.error().Message(), nullptr);
    } else {
      applyExitAction(*action);
    }
  } else if (waitingAttempt_ == ev.attempt) {
    clearPendingAdmission();
    waiting_ = false;
    waitingAttempt_.reset();
  }
  if (ctx_.Done()) return;
  --workersAlive_;
  if (!ev.ready && lifecycle_->admissionGeneration() != ev.generation) return;
  diagnose(ev);
}

void productGUISession::diagnose(const connectionEvent& ev) {
  if (producthost::productInvitationFailureNeedsDiagnostic(ev.err)) {
    const std::string text = producthost::productConnectionFailureMessage(ev.err);
    if (!written_.contains(text) && written_.size() < kGUIDiagnosticLines) {
      written_.insert(text);
      output_->WriteText("qs-companion: " + text + "\n");
    }
    reportAttemptError(text, ev.ready ? nullptr : ev.attempt);
    base::ContinuousClock& clock =
        parts_.pauseClock ? *parts_.pauseClock : base::SystemContinuousClock();
    (void)ctx_.WaitFor(1s, clock);
    return;
  }
  if (!waiting_) setState(lifecycle_->isParked() ? kGUIParkedClosed : kGUIPreparing, "", "");
}

bool productGUISession::applyExitAction(commandbase::connectionExitAction action) {
  switch (action) {
    case commandbase::connectionExitAction::kEnd:
      endFlag_ = true;
      cancel_();
      return true;
    case commandbase::connectionExitAction::kPark:
      cancelPendingAdmission();
      setState(kGUIParkedActive, "", "");
      return true;
    case commandbase::connectionExitAction::kNone:
      break;
  }
  return false;
}

// --- state ---

void productGUISession::setState(std::string_view status, std::string_view err,
                                 std::string_view copyText) {
  std::lock_guard lock(mu_);
  status_ = status;
  err_ = err;
  copyText_ = copyText;
  prepareError_.reset();
  join_.reset();
  login_.reset();
}

void productGUISession::reportAttemptError(std::string_view text,
                                           std::shared_ptr<guiProductAdmissionAttempt> attempt) {
  std::lock_guard lock(mu_);
  if (!join_ && !login_ && copyText_.empty()) status_ = kGUIRetrying;
  err_ = text;
  prepareError_ = std::move(attempt);
}

void productGUISession::clearRecoveredPreparationError(
    const std::shared_ptr<guiProductAdmissionAttempt>& event,
    const std::shared_ptr<guiProductAdmissionAttempt>& waiting) {
  if (!event || event != waiting || ctx_.Done() || lifecycle_->isParked() ||
      lifecycle_->admissionGeneration() != waiting->generation)
    return;
  std::lock_guard lock(mu_);
  if (prepareError_ && prepareError_->generation == waiting->generation) {
    err_.clear();
    prepareError_.reset();
  }
}

void productGUISession::clearPublishedConnection(std::string_view text) {
  std::lock_guard lock(mu_);
  if (copyText_ == text) copyText_.clear();
}

std::string productGUISession::copyTextValue() const {
  std::lock_guard lock(mu_);
  return copyText_;
}

void productGUISession::setPendingAdmission(base::CancelFunc cancel,
                                            std::shared_ptr<std::atomic<bool>> flag) {
  std::lock_guard lock(mu_);
  pendingCancel_ = std::move(cancel);
  pendingAuth_ = std::move(flag);
}

void productGUISession::clearPendingAdmission() {
  std::lock_guard lock(mu_);
  pendingCancel_.reset();
  pendingAuth_.reset();
}

void productGUISession::cancelPendingAdmission() {
  std::optional<base::CancelFunc> cancel;
  std::shared_ptr<std::atomic<bool>> flag;
  {
    std::lock_guard lock(mu_);
    cancel = pendingCancel_;
    flag = pendingAuth_;
  }
  if (cancel && !(flag && flag->load())) (*cancel)();
}

void productGUISession::wake() {
  {
    std::lock_guard lock(inbox_->mu);
    inbox_->control = true;
  }
  inbox_->cv.notify_all();
}

bool productGUISession::parkAdmission() {
  if (!lifecycle_ || !lifecycle_->park()) return false;
  cancelPendingAdmission();
  wake();
  return true;
}

bool productGUISession::resumeAdmission() {
  if (!lifecycle_ || !lifecycle_->resume()) return false;
  wake();
  return true;
}

}  // namespace companiongui
