// A scripted product connection (tests only) behind the product GUI
// session's connection port: each prepare hands out a connection whose copy
// text names its number ("QS-LINK-JOIN-1:attempt-N"), and each run waits for
// the test's commands, which it carries out on the run's own task as the
// real run does: the route published, a Join or Login confirmation asked of
// the run configuration, the controller's Login committed (the ready
// observer), the run's end with an error. A run also ends when its context
// ends, with the context's error. It stands above the session hosts, so its
// bodies are compiled with the GUI package's test support
// (companiongui/fake_gui_product_connection_testing.cpp).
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
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include "companion/cmd/qs-companion/companiongui/product_gui_session.h"
#include "companion/cspsessionhosts/join_host_types.h"
#include "companion/cspsessionhosts/login_host_types.h"
#include "companion/cspsessionhosts/product_run_config.h"
#include "companion/e2ee/process_dispatcher.h"

namespace testkit {

class ScriptedProductRun : public std::enable_shared_from_this<ScriptedProductRun> {
 public:
  using JoinAnswer = std::tuple<std::string, std::string, bool, base::Error>;
  using LoginAnswer = std::tuple<bool, base::Error>;

  ScriptedProductRun();
  ~ScriptedProductRun();

  std::future<base::Error> Publish();
  std::future<JoinAnswer> Join(cspsessionhosts::JoinConsentPrompt prompt);
  std::future<LoginAnswer> Login(cspsessionhosts::LoginConsentPrompt prompt);
  // The controller's Login committed: the session admits the connection.
  std::future<base::Error> Ready();
  // The run returns `err` after the commands posted before.
  void End(base::Error err);
  // Waits until the run returned; what it returned.
  base::Error AwaitEnd();
  bool Returned();
  // The window's start and end of the run's configuration.
  base::WallTime WindowStart() const { return start_; }
  base::WallTime WindowEnd() const { return end_; }

 private:
  friend class FakeGUIProductConnection;
  template <class T>
  std::future<T> Post(std::function<T(ScriptedProductRun&)> fn);

  base::Error Serve();
  void Returned(base::Error err);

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
                                    std::string runRoot = "/run/qs-companion-test");
  ~FakeGUIProductConnection() override;

  base::Result<std::unique_ptr<companiongui::guiPreparedConnection>> Prepare(
      const base::Context&) override;
  base::Result<base::WallTime> RegistryTime() const override;
  std::string RunRoot() const override;
  base::Error Run(const base::Context& ctx, std::function<base::Error()>,
                  std::function<base::Error()> published, std::function<base::Error()> ready,
                  cspsessionhosts::ProductRunConfig config) override;

  // Every later run ends at once with `err`.
  void FailRuns(base::Error err);
  // Waits until the n-th run (from 1) has begun.
  std::shared_ptr<ScriptedProductRun> AwaitRun(std::size_t n);
  void AwaitAbandons(int n);
  int Prepares();
  std::size_t Runs();
  int Abandons();

 private:
  class prepared;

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
cspcompanionrecords::MaintenanceInstant ScriptedInstant(base::WallTime t);
cspsessionhosts::JoinConsentPrompt ScriptedJoinPrompt(const ScriptedProductRun& run,
                                                      bool cooperative = false,
                                                      std::string agent = "Maintenance Agent");
cspsessionhosts::JoinConsentPrompt ScriptedReconciliationPrompt(const ScriptedProductRun& run);
cspsessionhosts::LoginConsentPrompt ScriptedLoginPrompt(const ScriptedProductRun& run,
                                                        bool cooperative = false);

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
