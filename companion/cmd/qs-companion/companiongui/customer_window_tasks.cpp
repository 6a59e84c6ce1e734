// The product window's tasks: the renderer pipes' workers, the opening task,
// the action worker, the account command task, the product session's end
// callback and the parked-yield answer.
#include "companion/cmd/qs-companion/companiongui/customer_window_tasks.h"

#include "companion/accountnative/errors.h"
#include "companion/cmd/qs-companion/commandbase/connection_lifecycle.h"
#include "companion/cmd/qs-companion/companiongui/companion_gui.h"
#include "companion/cmd/qs-companion/companiongui/customer_account.h"
#include "companion/cmd/qs-companion/companiongui/window_state_build.h"
#include "companion/companionwindow/frame_reader.h"
#include "companion/companionwindow/frame_writer.h"
#include "companion/cspcarrier/buffered_reader.h"

namespace companiongui {
namespace {

// The writer's ticks: the timer callback only marks the tick and wakes the
// writer; the writer re-arms it after each frame.
struct stateTick {
  std::shared_ptr<base::sync_internal::Waitable> w =
      std::make_shared<base::sync_internal::Waitable>();
  bool due = false;

  static base::Timer Arm(base::TimerService& timers, const std::shared_ptr<stateTick>& self) {
    return timers.After(kNativeStateInterval, [weak = std::weak_ptr<stateTick>(self)] {
      if (auto t = weak.lock()) {
        std::lock_guard lock(t->w->mu);
        t->due = true;
        t->w->cv.notify_all();
      }
    });
  }
  // Waits for the tick; false once ctx ended.
  bool Wait(const base::Context& ctx) {
    std::unique_lock lock(w->mu);
    if (base::sync_internal::WaitLocked(w, lock, ctx, [&] { return due; })) return false;
    due = false;
    return true;
  }
};

}  // namespace

// ---- nativeActionQueue -------------------------------------------------------

bool nativeActionQueue::Put(companionwindow::Action action, const base::Context& ctx) {
  std::unique_lock lock(w_->mu);
  if (base::sync_internal::WaitLocked(w_, lock, ctx,
                                      [&] { return items_.size() < kNativeQueueCapacity; }))
    return false;
  items_.push_back(std::move(action));
  w_->cv.notify_all();
  return true;
}

bool nativeActionQueue::TryPut(companionwindow::Action action) {
  std::lock_guard lock(w_->mu);
  if (items_.size() >= kNativeQueueCapacity) return false;
  items_.push_back(std::move(action));
  w_->cv.notify_all();
  return true;
}

std::optional<companionwindow::Action> nativeActionQueue::Take(const base::Context& ctx) {
  std::unique_lock lock(w_->mu);
  if (base::sync_internal::WaitLocked(w_, lock, ctx, [&] { return !items_.empty() || failure_; }))
    return std::nullopt;
  if (items_.empty()) return std::nullopt;
  companionwindow::Action action = std::move(items_.front());
  items_.pop_front();
  w_->cv.notify_all();
  return action;
}

void nativeActionQueue::Fail(base::Error err) {
  std::lock_guard lock(w_->mu);
  if (!failure_) failure_ = err ? std::move(err) : base::ErrEOF;
  w_->cv.notify_all();
}

base::Error nativeActionQueue::Failure() const {
  std::lock_guard lock(w_->mu);
  return failure_;
}

// ---- The pipe workers --------------------------------------------------------

void refreshNativeMediaPermissions(const base::Context&) {}

void runNativeFrameReader(base::Reader& output, nativeActionQueue& actions,
                          nativeActionQueue& errors, const base::Context& pipes) {
  cspcarrier::BufferedReader in(output, kNativeReaderBuffer);
  for (;;) {
    base::Result<companionwindow::Action> action = companionwindow::ReadAction(&in);
    if (!action) {
      errors.Fail(action.error());
      return;
    }
    if (!actions.Put(std::move(*action), pipes)) return;
  }
}

void runNativeStateWriter(base::Writer& input,
                          const std::function<companionwindow::State()>& snapshot,
                          base::TimerService& timers, nativeActionQueue& errors,
                          const base::Context& pipes) {
  auto tick = std::make_shared<stateTick>();
  base::Timer timer;
  for (;;) {
    timer = stateTick::Arm(timers, tick);
    if (base::Error err = companionwindow::WriteState(input, snapshot())) {
      errors.Fail(err);
      break;
    }
    if (!tick->Wait(pipes)) break;
  }
  timer.Stop();
}

void runNativeProcessWaiter(const std::function<base::Error()>& wait,
                            const base::OneSlot<base::Error>& exited) {
  (void)exited.Offer(wait ? wait() : base::Error());
}

// ---- The record's tasks ------------------------------------------------------

void companionGUI::runOpeningTask(const std::function<base::Error(const base::Context&)>& startup,
                                  const base::Context& window,
                                  const std::shared_ptr<base::Signal>& done) {
  base::Error err = startup ? startup(window) : base::Error();
  {
    std::lock_guard lock(mu_);
    opening_ = false;
    // The opening's failure is what the window shows from now, whatever
    // status text came before it (openCustomer stores the same).
    if (err) startupError_ = customerAccountError(err);
  }
  done->Notify();
}

void companionGUI::runActionWorker(nativeActionQueue& work, const base::Context& loop,
                                   base::Signal& finished) {
  while (auto action = work.Take(loop)) {
    if (nativeCustomerAction(*action)) {
      std::lock_guard lock(mu_);
      startupError_ = kNativeActionFailed;
    }
  }
  finished.Notify();
}

void companionGUI::runAccountTask(std::string path, bool remember, std::string token,
                                  std::string choice, base::Context ctx, base::CancelFunc cancel,
                                  std::shared_ptr<customerAccount> account) {
  base::Error err;
  if (!account) {
    auto prepared = prepareCustomerBase(ctx);
    if (prepared) {
      account = *prepared;
    } else {
      err = prepared.error();
    }
  }
  if (!err && !account) err = accountnative::ErrServiceUnavailable;
  if (!err) {
    if (path == kAccountLoginPath) {
      err = account->client().Login(
          ctx, [this](const std::string& url) { return openCustomerAccountBrowser(url); },
          remember);
      if (!err) err = account->refresh(ctx);
    } else if (path == kAccountRetryPath) {
      err = account->restore(ctx, false);
    } else if (path == kAccountLogoutPath) {
      err = account->client().Logout();
      if (!err) err = account->refresh(ctx);
    } else if (path == kAccountContextPath) {
      err = account->selectContext(ctx, token, choice);
    } else if (path == kAccountRestoreSavedPath) {
      err = account->restoreSaved(ctx);
    } else {
      err = accountnative::ErrServiceUnavailable;
    }
  }
  if (!err) err = ensureCustomerProduct(ctx);
  if (err && account) account->failed(err);
  {
    std::lock_guard lock(mu_);
    if (err) startupError_ = customerAccountError(err);
    // A failed command leaves admission parked; so does a closed window or
    // a cancelled command.
    if (!err && !customerClosed_ && !ctx.Done() && product_) product_->resumeAdmission();
    accountBusy_ = false;
    accountCancel_.reset();
  }
  cancel();
  account.reset();
  (void)customerWork_.Done();
}

std::function<void()> companionGUI::productEndCallback(
    const std::shared_ptr<commandbase::runningCompanion>& running) {
  // The session ends before the record (close closes it first); the weak
  // reference keeps a late callback from holding the companion open.
  std::weak_ptr<commandbase::runningCompanion> weak = running;
  return [this, weak] {
    if (auto r = weak.lock()) productSessionEnded(r);
  };
}

instancelease::ParkedYieldAnswer companionGUI::customerParkedYield() {
  std::lock_guard lock(mu_);
  if (!product_) return {};
  std::shared_ptr<commandbase::connectionLifecycle> lifecycle = product_->lifecycle();
  if (!lifecycle || !lifecycle->yieldIfParked()) return {};
  return instancelease::ParkedYieldAnswer{[this] { closeStop(); }, true};
}

}  // namespace companiongui
