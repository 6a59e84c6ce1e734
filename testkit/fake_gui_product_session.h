// A scripted GUI product session (tests only) for the product window, its
// account panel and the developer page: it records parks, resumes and its
// close, shows the view the test sets (a later view from the n-th look on),
// hands out what a test gives it (a console, a connection lifecycle, a direct
// LAN control), records the page's Join and Login answers (taken while the
// matching Pending* flag is set) and ends by its exit rule when the test says
// so. With a
// lifecycle, parking and resuming go through it, as the real session's do.
//
//   auto product = std::make_shared<testkit::FakeGUIProductSession>();
//   product->SetView(view);                          // what the GUI shows
//   env.startProduct = product->Starter();           // the page's start
//   env.startCustomerProduct = product->CustomerStarter();  // the window's
//   ...
//   product->EndByExitRule();                        // the end callback runs
//
// Safe for concurrent use. It does not keep the record alive: the end
// callback it was given is dropped when the session is closed or has ended.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "companion/cmd/qs-companion/commandbase/connection_lifecycle.h"
#include "companion/cmd/qs-companion/companiongui/companion_gui.h"

namespace testkit {

class FakeGUIProductSession final : public companiongui::guiProductSession,
                                    public std::enable_shared_from_this<FakeGUIProductSession> {
 public:
  void SetView(companiongui::guiProductView view) {
    std::lock_guard lock(mu_);
    view_ = std::move(view);
  }
  // From the view after the `views`-th on, `later` is shown (a status that
  // only a later look, such as the status script's, can see).
  void SetViewAfter(int views, companiongui::guiProductView later) {
    std::lock_guard lock(mu_);
    laterAfter_ = views;
    later_ = std::move(later);
  }
  // Waits until the view has been taken `n` times in all.
  void AwaitViews(int n) const {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return views_ >= n; });
  }
  // What the session hands out; set before the GUI runs.
  void SetConsole(std::shared_ptr<productconsole::productConsole> console,
                  std::shared_ptr<commandbase::connectionLifecycle> lifecycle,
                  std::shared_ptr<productconsole::productLANControl> lan = nullptr) {
    std::lock_guard lock(mu_);
    console_ = std::move(console);
    lifecycle_ = std::move(lifecycle);
    lan_ = std::move(lan);
  }

  companiongui::guiProductView View() const override {
    std::shared_ptr<commandbase::connectionLifecycle> lifecycle;
    companiongui::guiProductView v;
    {
      std::lock_guard lock(mu_);
      cv_.notify_all();
      v = ++views_ > laterAfter_ ? later_ : view_;
      v.Enabled = true;  // as every existing session's view
      v.Parked = parked_;
      lifecycle = lifecycle_;
    }
    if (lifecycle) v.Parked = lifecycle->isParked();
    return v;
  }
  bool parkAdmission() override { return SetParked(true); }
  bool resumeAdmission() override { return SetParked(false); }
  bool lifecycleReady() const override { return true; }
  bool lifecycleParked() const override { return Parked(); }
  base::Error Close() override {
    base::Error err;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      ended_ = nullptr;
      err = closeError_;
    }
    cv_.notify_all();
    return err;
  }
  // What Close answers from now on.
  void SetCloseError(base::Error err) {
    std::lock_guard lock(mu_);
    closeError_ = std::move(err);
  }
  std::shared_ptr<productconsole::productConsole> console() const override {
    std::lock_guard lock(mu_);
    return console_;
  }
  std::shared_ptr<commandbase::connectionLifecycle> lifecycle() const override {
    std::lock_guard lock(mu_);
    return lifecycle_;
  }
  std::shared_ptr<productconsole::productLANControl> lanControl() const override {
    std::lock_guard lock(mu_);
    return lan_;
  }

  // One answer the page submitted.
  struct Submission {
    std::string token, action;  // action: "LOGIN" for a Login
    bool cooperative = false;
    bool receipt = false;
  };
  bool submitJoin(std::string_view token, std::string_view action, bool cooperative,
                  bool receipt) override {
    return Record(joins_, {std::string(token), std::string(action), cooperative, receipt},
                  pendingJoin);
  }
  bool submitLogin(std::string_view token, bool cooperative, bool receipt) override {
    return Record(logins_, {std::string(token), "LOGIN", cooperative, receipt}, pendingLogin);
  }
  std::vector<Submission> Joins() const {
    std::lock_guard lock(mu_);
    return joins_;
  }
  std::vector<Submission> Logins() const {
    std::lock_guard lock(mu_);
    return logins_;
  }
  std::atomic<bool> pendingJoin{true};
  std::atomic<bool> pendingLogin{true};
  // From now on an answer waits in its submit until Release; AwaitHeld
  // returns once one waits there (a request in flight).
  void Hold() {
    std::lock_guard lock(mu_);
    hold_ = true;
  }
  void AwaitHeld() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return held_ > 0; });
  }
  void Release() {
    {
      std::lock_guard lock(mu_);
      hold_ = false;
    }
    cv_.notify_all();
  }

  bool Parked() const {
    std::shared_ptr<commandbase::connectionLifecycle> lifecycle;
    {
      std::lock_guard lock(mu_);
      if (!lifecycle_) return parked_;
      lifecycle = lifecycle_;
    }
    return lifecycle->isParked();
  }
  bool Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  // The session is handed out afresh (a test that runs several GUIs in turn).
  void Reopen() {
    std::lock_guard lock(mu_);
    closed_ = false;
  }
  // Blocks until admission was parked or resumed `n` times in all (each
  // account command parks it first and a successful one resumes it last).
  void AwaitParks(int n) const {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return parks_ >= n; });
  }
  void AwaitResumes(int n) const {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return resumes_ >= n; });
  }

  // The session ends by its exit rule: the end callback runs.
  void EndByExitRule() {
    std::function<void()> ended;
    {
      std::lock_guard lock(mu_);
      ended = std::exchange(ended_, nullptr);
    }
    if (ended) ended();
  }
  // Starters that hand out this session and record the start.
  companiongui::startGUIProductSessionFunc Starter() {
    return [self = shared_from_this()](const companiongui::guiProductStart& start)
               -> base::Result<std::shared_ptr<companiongui::guiProductSession>> {
      return self->Started(start.ended, start.exitPolicy);
    };
  }
  companiongui::startCustomerGUIProductSessionFunc CustomerStarter() {
    return [self = shared_from_this()](const companiongui::customerProductStart& start)
               -> base::Result<std::shared_ptr<companiongui::guiProductSession>> {
      return self->Started(start.ended, "wait");
    };
  }
  int Starts() const {
    std::lock_guard lock(mu_);
    return starts_;
  }
  std::string ExitPolicy() const {
    std::lock_guard lock(mu_);
    return exitPolicy_;
  }

 private:
  bool Record(std::vector<Submission>& into, Submission s, const std::atomic<bool>& pending) {
    std::unique_lock lock(mu_);
    into.push_back(std::move(s));
    if (hold_) ++held_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return !hold_; });
    return pending.load();
  }
  base::Error closeError_;
  bool SetParked(bool park) {
    std::shared_ptr<commandbase::connectionLifecycle> lifecycle;
    {
      std::lock_guard lock(mu_);
      if (closed_) return false;
      lifecycle = lifecycle_;
    }
    bool changed = false;
    if (lifecycle) changed = park ? lifecycle->park() : lifecycle->resume();
    {
      std::lock_guard lock(mu_);
      if (!lifecycle) changed = parked_ != park;
      parked_ = park;
      ++(park ? parks_ : resumes_);
    }
    cv_.notify_all();
    return changed;
  }
  std::shared_ptr<companiongui::guiProductSession> Started(std::function<void()> ended,
                                                           std::string policy) {
    std::lock_guard lock(mu_);
    ended_ = std::move(ended);
    exitPolicy_ = std::move(policy);
    ++starts_;
    return shared_from_this();
  }

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  companiongui::guiProductView view_, later_;
  mutable int views_ = 0;
  int laterAfter_ = 1 << 30;
  bool parked_ = false;
  bool closed_ = false;
  int parks_ = 0;
  int resumes_ = 0;
  int starts_ = 0;
  std::string exitPolicy_;
  bool hold_ = false;
  int held_ = 0;
  std::vector<Submission> joins_, logins_;
  std::function<void()> ended_;
  std::shared_ptr<productconsole::productConsole> console_;
  std::shared_ptr<commandbase::connectionLifecycle> lifecycle_;
  std::shared_ptr<productconsole::productLANControl> lan_;
};

}  // namespace testkit
