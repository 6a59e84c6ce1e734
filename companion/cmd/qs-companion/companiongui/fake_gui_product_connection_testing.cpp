#include "testkit/fake_gui_product_connection.h"

#include <chrono>

#include "companion/cspcompanionruntime/testing/maintenance_candidates.h"
#include "companion/cspsessionhosts/local_access_selection.h"

namespace testkit {

ScriptedProductRun::ScriptedProductRun() = default;
ScriptedProductRun::~ScriptedProductRun() = default;

std::future<base::Error> ScriptedProductRun::Publish() {
  return Post<base::Error>([](ScriptedProductRun& r) { return r.published_(); });
}
std::future<ScriptedProductRun::JoinAnswer> ScriptedProductRun::Join(
    cspsessionhosts::JoinConsentPrompt prompt) {
  return Post<JoinAnswer>([prompt = std::move(prompt)](ScriptedProductRun& r) {
    return r.config_.ConfirmJoin(r.ctx_, prompt);
  });
}
std::future<ScriptedProductRun::LoginAnswer> ScriptedProductRun::Login(
    cspsessionhosts::LoginConsentPrompt prompt) {
  return Post<LoginAnswer>([prompt = std::move(prompt)](ScriptedProductRun& r) {
    return r.config_.ConfirmLogin(r.ctx_, prompt);
  });
}
std::future<base::Error> ScriptedProductRun::Ready() {
  return Post<base::Error>([](ScriptedProductRun& r) { return r.ready_(); });
}
void ScriptedProductRun::End(base::Error err) {
  std::lock_guard lock(mu_);
  commands_.push_back([err](ScriptedProductRun& r) {
    r.endWith_ = err;
    r.ended_ = true;
  });
  cv_.notify_all();
}
base::Error ScriptedProductRun::AwaitEnd() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return returned_; });
  return result_;
}
bool ScriptedProductRun::Returned() {
  std::lock_guard lock(mu_);
  return returned_;
}

template <class T>
std::future<T> ScriptedProductRun::Post(std::function<T(ScriptedProductRun&)> fn) {
  auto task = std::make_shared<std::packaged_task<T(ScriptedProductRun&)>>(std::move(fn));
  std::future<T> out = task->get_future();
  std::lock_guard lock(mu_);
  commands_.push_back([task](ScriptedProductRun& r) { (*task)(r); });
  cv_.notify_all();
  return out;
}

base::Error ScriptedProductRun::Serve() {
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
void ScriptedProductRun::Returned(base::Error err) {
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

class FakeGUIProductConnection::prepared final : public companiongui::guiPreparedConnection {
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

FakeGUIProductConnection::FakeGUIProductConnection(base::WallTime registryNow, std::string runRoot)
    : now_(registryNow), runRoot_(std::move(runRoot)) {}
FakeGUIProductConnection::~FakeGUIProductConnection() = default;

base::Result<std::unique_ptr<companiongui::guiPreparedConnection>>
FakeGUIProductConnection::Prepare(const base::Context&) {
  std::lock_guard lock(mu_);
  ++prepares_;
  cv_.notify_all();
  return std::unique_ptr<companiongui::guiPreparedConnection>(
      std::make_unique<prepared>(this, "QS-LINK-JOIN-1:attempt-" + std::to_string(prepares_)));
}
base::Result<base::WallTime> FakeGUIProductConnection::RegistryTime() const { return now_; }
std::string FakeGUIProductConnection::RunRoot() const { return runRoot_; }
base::Error FakeGUIProductConnection::Run(const base::Context& ctx, std::function<base::Error()>,
                                          std::function<base::Error()> published,
                                          std::function<base::Error()> ready,
                                          cspsessionhosts::ProductRunConfig config) {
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

void FakeGUIProductConnection::FailRuns(base::Error err) {
  std::lock_guard lock(mu_);
  failRuns_ = std::move(err);
}
std::shared_ptr<ScriptedProductRun> FakeGUIProductConnection::AwaitRun(std::size_t n) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return runs_.size() >= n; });
  return runs_[n - 1];
}
void FakeGUIProductConnection::AwaitAbandons(int n) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return abandons_ >= n; });
}
int FakeGUIProductConnection::Prepares() {
  std::lock_guard lock(mu_);
  return prepares_;
}
std::size_t FakeGUIProductConnection::Runs() {
  std::lock_guard lock(mu_);
  return runs_.size();
}
int FakeGUIProductConnection::Abandons() {
  std::lock_guard lock(mu_);
  return abandons_;
}

cspcompanionrecords::MaintenanceInstant ScriptedInstant(base::WallTime t) {
  return cspcompanionrecords::MaintenanceInstant(
      std::chrono::milliseconds(t.UnixMillis().value_or(0)));
}
cspsessionhosts::JoinConsentPrompt ScriptedJoinPrompt(const ScriptedProductRun& run,
                                                      bool cooperative, std::string agent) {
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
cspsessionhosts::JoinConsentPrompt ScriptedReconciliationPrompt(const ScriptedProductRun& run) {
  cspsessionhosts::JoinConsentPrompt p;
  p.Reconciliation = true;
  p.Offer = cspcompanionruntime::testing::maintenanceReconciliationOffer(
      ScriptedInstant(run.WindowStart()));
  p.SAS = "7KQ2-MX4P";
  p.Access = cspsessionhosts::NewLocalAccessSelection("QSLNK-AAAAA");
  return p;
}
cspsessionhosts::LoginConsentPrompt ScriptedLoginPrompt(const ScriptedProductRun& run,
                                                        bool cooperative) {
  cspsessionhosts::LoginConsentPrompt p;
  p.Candidate = cspcompanionruntime::testing::maintenanceLoginCandidate(
      ScriptedInstant(run.WindowStart()), ScriptedInstant(run.WindowEnd()));
  p.Access = cspsessionhosts::NewLocalAccessSelection("QSLNK-AAAAA");
  if (cooperative)
    p.Cooperative = cspcompanionruntime::testing::maintenanceCooperativePrompt(p.Candidate);
  return p;
}

}  // namespace testkit
