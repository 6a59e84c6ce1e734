// A scripted product connection (tests only) behind the product GUI
// session's connection port: each prepare hands out a connection whose copy
// text names its number ("QS-LINK-JOIN-1:attempt-N"), and each run waits for
// the test's commands, which it carries out on the run's own task as the
// real run does: the route published, a Join or Login confirmation asked of
// the run configuration, the controller's Login committed (the ready
// observer), the run's end with an error. A run also ends when its context
// ends, with the context's error.
//
//   auto connection = std::make_shared<testkit::FakeGUIProductConnection>();
//   parts.connection = connection;  ... start the session ...
//   auto run = connection->AwaitRun(1);
//   run->Publish().get();
//   auto join = run->Join(prompt);         // waits for the page's answer
//   ... session->submitJoin(token, "JOIN", false, true) ...
//   EXPECT_TRUE(std::get<2>(join.get()));
//   run->End(base::Error());
//
// With FailRuns(err) every later run returns err at once. Safe for
// concurrent use.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "companion/cmd/qs-companion/companiongui/product_gui_session.h"
#include "companion/cspcompanionruntime/testing/maintenance_candidates.h"
#include "companion/cspsessionhosts/local_access_selection.h"
#include "companion/cspsessionhosts/product_run_config.h"
#include "companion/e2ee/process_dispatcher.h"

namespace testkit {

class ScriptedProductRun : public std::enable_shared_from_this<ScriptedProductRun> {
 public:
  using JoinAnswer = std::tuple<std::string, std::string, bool, base::Error>;
  using LoginAnswer = std::tuple<bool, base::Error>;

  std::future<base::Error> Publish() {
    return Post<base::Error>([](ScriptedProductRun& r) { return r.published_(); });
  }
  std::future<JoinAnswer> Join(cspsessionhosts::JoinConsentPrompt prompt) {
    return Post<JoinAnswer>([prompt = std::move(prompt)](ScriptedProductRun& r) {
      return r.config_.ConfirmJoin(r.ctx_, prompt);
    });
  }
  std::future<LoginAnswer> Login(cspsessionhosts::LoginConsentPrompt prompt) {
    return Post<LoginAnswer>([prompt = std::move(prompt)](ScriptedProductRun& r) {
      return r.config_.ConfirmLogin(r.ctx_, prompt);
    });
  }
  // The controller's Login committed: the session admits the connection.
  std::future<base::Error> Ready() {
    return Post<base::Error>([](ScriptedProductRun& r) { return r.ready_(); });
  }
  // The run returns `err` after the commands posted before.
  void End(base::Error err) {
    std::lock_guard lock(mu_);
    commands_.push_back([err](ScriptedProductRun& r) {
      r.endWith_ = err;
      r.ended_ = true;
    });
    cv_.notify_all();
  }
  // Waits until the run returned; what it returned.
  base::Error AwaitEnd() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return returned_; });
    return result_;
  }
  bool Returned() {
    std::lock_guard lock(mu_);
    return returned_;
  }
  // The window's start and end of the run's configuration.
  base::WallTime WindowStart() const { return start_; }
  base::WallTime WindowEnd() const { return end_; }

 private:
  friend class FakeGUIProductConnection;
  template <class T>
  std::future<T> Post(std::function<T(ScriptedProductRun&)> fn) {
    auto task = std::make_shared<std::packaged_task<T(ScriptedProductRun&)>>(std::move(fn));
    std::future<T> out = task->get_future();
    std::lock_guard lock(mu_);
    commands_.push_back([task](ScriptedProductRun& r) { (*task)(r); });
    cv_.notify_all();
    return out;
  }

  base::Error Serve() {
    // The wake-up may still run after Serve returned: it holds the run.
    base::ContextCallback wake = ctx_.OnEnd([self = shared_from_this()] {
      {
        std::lock_guard lock(self->mu_);
      }
      self->cv_.notify_all();
    });
    struct detach {
      base::ContextCallback& cb;
      ~detach() { cb.Detach(); }
    } detachAtEnd{wake};
    for (;;) {
      std::function<void(ScriptedProductRun&)> next;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return !commands_.empty() || ctx_.Done(); });
        if (commands_.empty()) break;
        next = std::move(commands_.front());
        commands_.pop_front();
      }
      next(*this);
      if (ended_) return endWith_;
    }
    return ctx_.Err();
  }
  void Returned(base::Error err) {
    // The configuration goes with the run, as the real run's does: its native
    // sessions hold the session's connection port, which holds this run.
    cspsessionhosts::ProductRunConfig config;
    std::deque<std::function<void(ScriptedProductRun&)>> left;
    {
      std::lock_guard lock(mu_);
      // Commands left behind are answered with a broken promise.
      left.swap(commands_);
      config = std::move(config_);
      config_ = {};
      returned_ = true;
      result_ = std::move(err);
    }
    cv_.notify_all();
  }

  base::Context ctx_;
  std::function<base::Error()> published_, ready_;
  cspsessionhosts::ProductRunConfig config_;
  base::WallTime start_, end_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void(ScriptedProductRun&)>> commands_;
  bool ended_ = false;
  base::Error endWith_;
  bool returned_ = false;
  base::Error result_;
};

class FakeGUIProductConnection final : public companiongui::guiProductConnectionPort {
 public:
  explicit FakeGUIProductConnection(base::WallTime registryNow,
                                    std::string runRoot = "/run/qs-companion-test")
      : now_(registryNow), runRoot_(std::move(runRoot)) {}

  base::Result<std::unique_ptr<companiongui::guiPreparedConnection>> Prepare(
      const base::Context&) override {
    std::lock_guard lock(mu_);
    ++prepares_;
    cv_.notify_all();
    return std::unique_ptr<companiongui::guiPreparedConnection>(
        std::make_unique<prepared>(this, "QS-LINK-JOIN-1:attempt-" + std::to_string(prepares_)));
  }
  base::Result<base::WallTime> RegistryTime() const override { return now_; }
  std::string RunRoot() const override { return runRoot_; }
  base::Error Run(const base::Context& ctx, std::function<base::Error()>,
                  std::function<base::Error()> published, std::function<base::Error()> ready,
                  cspsessionhosts::ProductRunConfig config) override {
    auto run = std::make_shared<ScriptedProductRun>();
    run->ctx_ = ctx;
    run->published_ = std::move(published);
    run->ready_ = std::move(ready);
    run->start_ = config.Consent.AuthorizedAt;
    run->end_ = config.Consent.AuthorizationExpiry;
    run->config_ = std::move(config);
    base::Error fail;
    {
      std::lock_guard lock(mu_);
      runs_.push_back(run);
      fail = failRuns_;
      cv_.notify_all();
    }
    base::Error err = fail ? fail : run->Serve();
    run->Returned(err);
    return err;
  }

  // Every later run ends at once with `err`.
  void FailRuns(base::Error err) {
    std::lock_guard lock(mu_);
    failRuns_ = std::move(err);
  }
  // Waits until the n-th run (from 1) has begun.
  std::shared_ptr<ScriptedProductRun> AwaitRun(std::size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return runs_.size() >= n; });
    return runs_[n - 1];
  }
  void AwaitAbandons(int n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return abandons_ >= n; });
  }
  int Prepares() {
    std::lock_guard lock(mu_);
    return prepares_;
  }
  std::size_t Runs() {
    std::lock_guard lock(mu_);
    return runs_.size();
  }
  int Abandons() {
    std::lock_guard lock(mu_);
    return abandons_;
  }

 private:
  class prepared final : public companiongui::guiPreparedConnection {
   public:
    prepared(FakeGUIProductConnection* owner, std::string text)
        : owner_(owner), text_(std::move(text)) {}
    base::Result<std::string> CopyText() const override { return text_; }
    void Abandon() override {
      std::lock_guard lock(owner_->mu_);
      ++owner_->abandons_;
      owner_->cv_.notify_all();
    }

   private:
    FakeGUIProductConnection* owner_;
    std::string text_;
  };

  const base::WallTime now_;
  const std::string runRoot_;
  std::mutex mu_;
  std::condition_variable cv_;
  int prepares_ = 0;
  int abandons_ = 0;
  base::Error failRuns_;
  std::vector<std::shared_ptr<ScriptedProductRun>> runs_;
};

// Prompts of exactly a run's grant, as its Join and Login hosts would show
// them: a fresh Join of agent `agent` (with a second-controller prompt when
// asked), a prepared reconciliation, a Login; each with its own access
// selection.
inline cspcompanionrecords::MaintenanceInstant ScriptedInstant(base::WallTime t) {
  return cspcompanionrecords::MaintenanceInstant(
      std::chrono::milliseconds(t.UnixMillis().value_or(0)));
}
inline cspsessionhosts::JoinConsentPrompt ScriptedJoinPrompt(
    const ScriptedProductRun& run, bool cooperative = false,
    std::string agent = "Maintenance Agent") {
  cspsessionhosts::JoinConsentPrompt p;
  p.Candidate = cspcompanionruntime::testing::maintenanceJoinCandidate(
      ScriptedInstant(run.WindowStart()), ScriptedInstant(run.WindowEnd()));
  p.Offer.AgentDisplayName = std::move(agent);
  p.SAS = "7KQ2-MX4P";
  p.Access = cspsessionhosts::NewLocalAccessSelection("QSLNK-AAAAA");
  if (cooperative)
    p.Cooperative = cspcompanionruntime::testing::maintenanceCooperativePrompt(p.Candidate);
  return p;
}
inline cspsessionhosts::JoinConsentPrompt ScriptedReconciliationPrompt(
    const ScriptedProductRun& run) {
  cspsessionhosts::JoinConsentPrompt p;
  p.Reconciliation = true;
  p.Offer = cspcompanionruntime::testing::maintenanceReconciliationOffer(
      ScriptedInstant(run.WindowStart()));
  p.SAS = "7KQ2-MX4P";
  p.Access = cspsessionhosts::NewLocalAccessSelection("QSLNK-AAAAA");
  return p;
}
inline cspsessionhosts::LoginConsentPrompt ScriptedLoginPrompt(const ScriptedProductRun& run,
                                                               bool cooperative = false) {
  cspsessionhosts::LoginConsentPrompt p;
  p.Candidate = cspcompanionruntime::testing::maintenanceLoginCandidate(
      ScriptedInstant(run.WindowStart()), ScriptedInstant(run.WindowEnd()));
  p.Access = cspsessionhosts::NewLocalAccessSelection("QSLNK-AAAAA");
  if (cooperative)
    p.Cooperative = cspcompanionruntime::testing::maintenanceCooperativePrompt(p.Candidate);
  return p;
}

// Collects all the session writes to its output, in one text.
class CapturedText final : public e2ee::LocalTextWriter {
 public:
  void WriteText(std::string_view text) override {
    std::lock_guard lock(mu_);
    text_.append(text);
  }
  std::string Text() {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

// Waits until `ready` holds of the session's view; that view.
template <class F>
companiongui::guiProductView AwaitProductView(const companiongui::guiProductSession& s, F ready) {
  for (;;) {
    companiongui::guiProductView v = s.View();
    if (ready(v)) return v;
    std::this_thread::yield();
  }
}

}  // namespace testkit
