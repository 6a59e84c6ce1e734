// Scripted stand-ins for the sessions the developer page shows (tests only):
// a product session whose view the test sets and whose end by its exit rule
// the test triggers, a curl session that ends when closed or when the test
// ends its host, and Join/Login decision handlers that record the forms they
// are handed.
//
//   auto product = std::make_shared<testkit::FakeGUIProductSession>();
//   product->SetView(view);                  // what the page shows
//   env.startProduct = product->Starter();   // hands out this one session
//   ...
//   product->EndByExitRule();                // the session's end callback runs
//
// Every fake is safe for concurrent use. None keeps the page alive: the end
// callback the page gives is dropped when the session is closed or has ended.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "base/sync.h"
#include "companion/cmd/qs-companion/developer_page_sessions.h"

namespace testkit {

class FakeGUIProductSession final : public qscompanion::guiProductSession,
                                    public std::enable_shared_from_this<FakeGUIProductSession> {
 public:
  void SetView(qscompanion::guiProductView view) {
    std::lock_guard lock(mu_);
    view_ = std::move(view);
  }
  // From the view after the `views`-th on, `later` is shown (a status that
  // only a later look, such as the status script's, can see).
  void SetViewAfter(int views, qscompanion::guiProductView later) {
    std::lock_guard lock(mu_);
    laterAfter_ = views;
    later_ = std::move(later);
  }
  // Waits until the view has been taken `n` times in all.
  void AwaitViews(int n) const {
    std::unique_lock lock(mu_);
    viewed_.wait(lock, [&] { return views_ >= n; });
  }
  qscompanion::guiProductView View() const override {
    std::lock_guard lock(mu_);
    viewed_.notify_all();
    qscompanion::guiProductView v = ++views_ > laterAfter_ ? later_ : view_;
    v.Parked = parked_;
    return v;
  }
  bool parkAdmission() override {
    std::lock_guard lock(mu_);
    if (parked_ || closed_) return false;
    parked_ = true;
    return true;
  }
  bool resumeAdmission() override {
    std::lock_guard lock(mu_);
    if (!parked_ || closed_) return false;
    parked_ = false;
    return true;
  }
  bool lifecycleReady() const override { return true; }
  bool lifecycleParked() const override {
    std::lock_guard lock(mu_);
    return parked_;
  }
  base::Error Close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
    ended_ = nullptr;
    return {};
  }
  bool Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  // The session ends by its exit rule: the page's end callback runs.
  void EndByExitRule() {
    std::function<void()> ended;
    {
      std::lock_guard lock(mu_);
      ended = std::exchange(ended_, nullptr);
    }
    if (ended) ended();
  }
  // A starter that hands out this session and records the start.
  qscompanion::startGUIProductSessionFunc Starter() {
    return [self = shared_from_this()](const qscompanion::guiProductStart& start)
               -> base::Result<std::shared_ptr<qscompanion::guiProductSession>> {
      std::lock_guard lock(self->mu_);
      self->ended_ = start.ended;
      self->exitPolicy_ = start.exitPolicy;
      ++self->starts_;
      return std::shared_ptr<qscompanion::guiProductSession>(self);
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
  mutable std::mutex mu_;
  qscompanion::guiProductView view_, later_;
  mutable int views_ = 0;
  mutable std::condition_variable viewed_;
  int laterAfter_ = 1 << 30;
  bool parked_ = false;
  bool closed_ = false;
  int starts_ = 0;
  std::string exitPolicy_;
  std::function<void()> ended_;
};

class FakeGUICurlSession final : public qscompanion::guiProductCurlSession {
 public:
  qscompanion::guiProductCurlView View() const override {
    qscompanion::guiProductCurlView v;
    v.Enabled = true;
    v.Active = !hostClosed_.Notified();
    v.Status = "Curl ready";
    return v;
  }
  bool issue() override { return false; }
  bool submitConsent(std::string_view, bool) override { return false; }
  bool submitCooperative(std::string_view, bool, bool) override { return false; }
  base::Error WaitClosed(const base::Context& ctx) override { return hostClosed_.Wait(ctx); }
  base::Error Close() override {
    closed = true;
    hostClosed_.Notify();
    return {};
  }
  // The curl host has closed by itself.
  void EndHost() { hostClosed_.Notify(); }
  std::atomic<bool> closed{false};

 private:
  base::Signal hostClosed_;
};

class FakeGUITemporarySession final : public qscompanion::guiTemporarySession {
 public:
  qscompanion::guiTemporaryView View() const override {
    qscompanion::guiTemporaryView v;
    v.Enabled = true;
    v.Active = !ended_.Notified();
    v.Status = "Waiting for an authenticated QS Link connection";
    v.RouteMode = "relay";
    return v;
  }
  base::Error WaitEnded(const base::Context& ctx) override { return ended_.Wait(ctx); }
  void Close() override {
    closed = true;
    ended_.Notify();
  }
  std::atomic<bool> closed{false};

 private:
  base::Signal ended_;
};

// Records each decision form it is handed and takes it when a decision of
// that kind is pending (Pending*).
class RecordingProductDecisions final : public qscompanion::guiProductDecisions {
 public:
  bool confirmProductJoin(const std::shared_ptr<qscompanion::guiProductSession>&,
                          const qscompanion::pageFormFields& form) override {
    return Record(joins_, form, pendingJoin);
  }
  bool confirmProductLogin(const std::shared_ptr<qscompanion::guiProductSession>&,
                           const qscompanion::pageFormFields& form) override {
    return Record(logins_, form, pendingLogin);
  }
  std::vector<qscompanion::pageFormFields> Joins() const {
    std::lock_guard lock(mu_);
    return joins_;
  }
  std::vector<qscompanion::pageFormFields> Logins() const {
    std::lock_guard lock(mu_);
    return logins_;
  }
  std::atomic<bool> pendingJoin{true};
  std::atomic<bool> pendingLogin{true};

 private:
  bool Record(std::vector<qscompanion::pageFormFields>& into, const qscompanion::pageFormFields& form,
              const std::atomic<bool>& pending) {
    std::lock_guard lock(mu_);
    into.push_back(form);
    return pending.load();
  }
  mutable std::mutex mu_;
  std::vector<qscompanion::pageFormFields> joins_, logins_;
};

}  // namespace testkit
