// The record's end: the once-only close sequence, the stop signal and the
// three ways the page closes it (a finished pending product exit, the stop
// handler at once after a failed close and 150 ms after its answer), and the
// end watchers of the page's diagnostic sessions.
//
// stop is closed through the one once-guard, whichever comes first; the
// delayed stop's timer callback only closes it (it takes no lock).
#include <unistd.h>

#include <cerrno>

#include "companion/cmd/qs-companion/companiongui/companion_gui.h"
#include "companion/cmd/qs-companion/companiongui/customer_account.h"
#include "companion/cmd/qs-companion/companiongui/customer_console_output.h"

namespace companiongui {
namespace {

void closeStopSignal(companionGUI::stopSignal& stop) {
  std::call_once(*stop.once, [&stop] { stop.cancel(); });
}

}  // namespace

void companionGUI::closeStop() {
  closeStopSignal(stop_);
  std::optional<base::CancelFunc> wake;
  {
    std::lock_guard lock(mu_);
    wake = stopWake_;
  }
  if (wake) (*wake)();
}

void companionGUI::closeStopAfter(std::chrono::milliseconds delay) {
  std::lock_guard lock(mu_);
  // A later press neither postpones nor repeats the first one's stop.
  if (stopTimer_.Pending() || stop_.ctx.Done()) return;
  stopTimer_ = clock().Timers().After(delay, [stop = stop_] mutable { closeStopSignal(stop); });
}

base::Error companionGUI::close() {
  std::call_once(closeOnce_, [this] { closeErr_ = closeOnce(); });
  return closeErr_;
}

base::Error companionGUI::closeOnce() {
  std::shared_ptr<base::Signal> startupDone;
  {
    // An unlock or a preparation still opening its package sees this when it
    // writes back and closes what it opened, so nothing stays open behind the
    // close.
    std::lock_guard lock(mu_);
    customerClosed_ = true;
    if (customerCancel_) (*customerCancel_)();
    startupDone = startupDone_;
  }
  if (startupDone) (void)startupDone->Wait(base::Context::Background());
  (void)customerWork_.Wait(base::Context::Background());
  {
    std::lock_guard taskLock(taskMu_);
    if (task_.joinable()) task_.join();
  }
  (void)closeRunning();
  base::Error closeErr;
  std::string launcher;
  std::shared_ptr<customerAccount> account;
  std::unique_ptr<customerSessionState> session;
  {
    std::lock_guard lock(mu_);
    account = customerAccount_;
    session = std::move(sessionState_);
    closeErr = runningCloseErr_;
    launcher = std::exchange(launcher_, std::string());
  }
  auto join = [&closeErr](base::Error err) {
    if (!err) return;
    closeErr = closeErr ? base::Join({closeErr, err}) : err;
  };
  if (account) join(account->client().Close());
  // After an earlier failure the session identity, with its package and its
  // owned root, stays as it is.
  if (session && !closeErr) join(session->Close());
  clearCustomerConsoleOutput(consoleOutput_.get());
  if (!launcher.empty() && ::unlink(launcher.c_str()) != 0 && errno != ENOENT) {
    join(base::Error::Fixed("local GUI launcher removal failed"));
  }
  // Nothing is left to watch: the page's end watchers see the stop and return.
  closeStop();
  {
    std::vector<watcher> watchers;
    {
      std::lock_guard watchLock(watchMu_);
      watchers.swap(watchers_);
    }
    watchers.clear();
  }
  return closeErr;
}

void companionGUI::finishPendingProductExit() {
  {
    std::lock_guard lock(mu_);
    if (!productExitPending_ || product_ || curl_ || temporary_ || curlStarting_ ||
        temporaryStarting_)
      return;
    productExitPending_ = false;
  }
  closeStop();
}

void companionGUI::watchDiagnosticEnd(bool temporary, std::shared_ptr<void> session) {
  auto curl = temporary ? nullptr : std::static_pointer_cast<guiProductCurlSession>(session);
  auto temp = temporary ? std::static_pointer_cast<guiTemporarySession>(session) : nullptr;
  auto finished = std::make_shared<std::atomic<bool>>(false);
  std::vector<watcher> done;
  std::lock_guard watchLock(watchMu_);
  for (auto it = watchers_.begin(); it != watchers_.end();) {
    if (it->finished->load()) {
      done.push_back(std::move(*it));
      it = watchers_.erase(it);
    } else {
      ++it;
    }
  }
  watchers_.push_back(watcher{finished, std::jthread([this, curl, temp, finished](std::stop_token) {
                                watchEnd(curl, temp);
                                finished->store(true);
                              })});
  // `done` joins the finished ones as it goes, after the lock; they have
  // returned already.
}

void companionGUI::watchEnd(const std::shared_ptr<guiProductCurlSession>& curl,
                            const std::shared_ptr<guiTemporarySession>& temp) {
  base::Error err = temp ? temp->WaitEnded(stop_.ctx) : curl->WaitClosed(stop_.ctx);
  if (err) return;  // the page is ending; close takes the session
  {
    std::lock_guard lock(mu_);
    if (!productExitPending_) return;
    if (temp && temporary_ == temp) temporary_.reset();
    if (curl && curl_ == curl) curl_.reset();
  }
  finishPendingProductExit();
}

}  // namespace companiongui
