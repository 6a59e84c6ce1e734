// The Login application host: construction, runs refused and ended by its
// close, and the ends of the post-join sequence. Whole logins of the
// enrolled controller have a file of their own.
#include "companion/cspcompanionruntime/login_host.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "companion/attachsupervisor/companion_supervisor.h"
#include "companion/cspapplicationruntime/preparation.h"
#include "companion/cspcarrier/tcp.h"
#include "companion/cspcompanionrecords/product_failure.h"
#include "companion/cspcompanionruntime/login_host_scene_test.h"
#include "companion/cspsessionhosts/session_host_runtime.h"
#include "testkit/bootstrap_client.h"
#include "testkit/error_assert.h"
#include "testkit/fake_login_host_bindings.h"
#include "testkit/fake_post_join_owner.h"
#include "testkit/fake_session_host_runtime.h"

namespace cspcompanionruntime::login_host_test {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kWaitingText =
    "Post-pairing connection stopped: the prepared Login endpoint could not be paired with the "
    "controller.";

// The runtime as it is, but without vault persistence.
class persistenceless final : public cspsessionhosts::SessionHostRuntime {
 public:
  explicit persistenceless(std::shared_ptr<cspsessionhosts::SessionHostRuntime> r)
      : r_(std::move(r)) {}
  std::shared_ptr<attachsupervisor::CompanionSupervisor> supervisor() const override {
    return r_->supervisor();
  }
  cspsupervisor::VaultPersistence* persistence() const override { return nullptr; }
  cspsessionhosts::SessionHostSettings settings() const override { return r_->settings(); }
  std::shared_ptr<linkapi::OperationInterceptor> startLink() const override {
    return r_->startLink();
  }
  std::shared_ptr<cspsessionhosts::EndpointCatalogManager> endpointAPI() const override {
    return r_->endpointAPI();
  }
  base::WallTime currentTime() const override { return r_->currentTime(); }
  base::WallTime applicationTime(const cspapplication::BindingSnapshot& s) const override {
    return r_->applicationTime(s);
  }
  base::Error registerOwned(std::shared_ptr<cspsessionhosts::RuntimeOwned> owned) override {
    return r_->registerOwned(std::move(owned));
  }
  void unregisterOwned(const cspsessionhosts::RuntimeOwned* owned) override {
    r_->unregisterOwned(owned);
  }
  cspsessionhosts::CooperativeAdmissionOverview CooperativeAdmissionOverview() override {
    return r_->CooperativeAdmissionOverview();
  }
  base::Result<cspsessionhosts::CooperativeAdmissionPrompt> PrepareCooperativeAdmission(
      const cspsupervisor::EffectiveConsent* consent,
      const attachsupervisor::AttachmentProposal& proposal) override {
    return r_->PrepareCooperativeAdmission(consent, proposal);
  }
  base::Error ConfirmCooperativeAdmission(
      const std::shared_ptr<const cspsessionhosts::CooperativeAdmissionConfirmation>& c) override {
    return r_->ConfirmCooperativeAdmission(c);
  }
  base::Result<std::shared_ptr<attachsupervisor::AttachmentContext>> proposeJoinAttachment(
      const attachsupervisor::AttachmentProposal& proposal,
      const cspsupervisor::EffectiveConsent& consent) override {
    return r_->proposeJoinAttachment(proposal, consent);
  }
  base::Error revokePreparedReconciliationAttachments(
      std::vector<cspsupervisor::ReconcileID> attachments) override {
    return r_->revokePreparedReconciliationAttachments(std::move(attachments));
  }
  cspsessionhosts::joinApprovalTable& joinApprovals() override { return r_->joinApprovals(); }
  cspsessionhosts::localAccessTable& localAccess() override { return r_->localAccess(); }

 private:
  std::shared_ptr<cspsessionhosts::SessionHostRuntime> r_;
};

TEST_F(LoginHostTest, ConstructionIsChecked) {
  struct row {
    const char* name;
    std::function<void(cspsessionhosts::LoginApplicationConfig&,
                       std::shared_ptr<cspsessionhosts::SessionHostRuntime>&,
                       std::shared_ptr<LoginHostBindings>&)>
        change;
    base::Error want;
  };
  const std::vector<row> rows = {
      {"no runtime", [](auto&, auto& r, auto&) { r = nullptr; }, ErrPersistentLoginHostUnavailable},
      {"no vault persistence",
       [](auto&, auto& r, auto&) { r = std::make_shared<persistenceless>(r); },
       ErrPersistentLoginHostUnavailable},
      {"a 32-byte key",
       [](auto& c, auto&, auto&) { c.CompanionPrivate = base::SecretBytes(base::Bytes(32, 1)); },
       ErrPersistentLoginHostUnavailable},
      {"an invalid binding", [](auto& c, auto&, auto&) { c.Companion.Kind = "nobody"; },
       ErrPersistentLoginHostUnavailable},
      {"no pending logins", [](auto& c, auto&, auto&) { c.MaximumPending = 0; },
       csploginflow::ErrConfiguration},
      {"17 connections", [](auto& c, auto&, auto&) { c.MaximumConnections = 17; },
       cspapplicationruntime::ErrHostConnectionLimit},
      {"no caller", [](auto& c, auto&, auto&) { c.Caller = nullptr; },
       cspapplicationruntime::ErrHostConfiguration},
  };
  for (const row& w : rows) {
    SCOPED_TRACE(w.name);
    auto c = Config();
    std::shared_ptr<cspsessionhosts::SessionHostRuntime> r = runtime;
    std::shared_ptr<LoginHostBindings> b = bindings;
    w.change(c, r, b);
    EXPECT_RESULT_ERROR(NewLoginApplicationHost(r, std::move(c), b), w.want);
  }
  // Without bindings the host takes the real ones.
  {
    auto c = Config();
    auto real = ASSERT_VALUE(NewLoginApplicationHost(runtime, std::move(c), nullptr));
    real->closeRuntime();
  }
  // Both routes build.
  auto direct = Host(Config());
  ASSERT_TRUE(direct);
  EXPECT_FALSE(direct->viaMobile());
  auto phone = ASSERT_VALUE(newLoginApplicationHost(runtime, true, Config(), bindings));
  EXPECT_TRUE(phone->viaMobile());
  EXPECT_EQ(phone->receiptPrivate().size(), 64u);
  ASSERT_TRUE(phone->Errors());
  runtime->Close();
  EXPECT_EQ(phone->receiptPrivate().size(), 0u) << "the runtime's close wiped the key copy";
}

TEST_F(LoginHostTest, ARunAfterCloseIsRefusedAndItsConnectionClosed) {
  auto host = Host(Config());
  ASSERT_TRUE(host);
  host->closeRuntime();
  auto [controller, companion] = testkit::ConnPair();
  std::shared_ptr<cspcarrier::Conn> conn(std::move(companion));
  EXPECT_ERROR(host->Run(base::Context::Background(), conn, Allow(), nullptr, 0s, Clock()),
               ErrLoginHostUnavailable);
  WaitClosed(*controller);
  auto listener = cspapplicationruntime::TCPHostListener(
      ASSERT_VALUE(cspcarrier::TCPListener::Listen(cspcarrier::LoopbackAddress())));
  EXPECT_ERROR(
      host->Serve(base::Context::Background(), listener.get(), Allow(), nullptr, 0s, Clock()),
      ErrLoginListenerUnavailable);
  EXPECT_EQ(bindings->Consents(), 0);
  host->closeRuntime();  // a second close returns at once
}

TEST_F(LoginHostTest, MissingPartsAreRefusedBeforeAnyWork) {
  auto owner = std::make_shared<testkit::FakePostJoinOwner>();
  auto c = Config();
  c.postJoin = owner;
  auto host = Host(std::move(c));
  ASSERT_TRUE(host);
  auto [controller, companion] = testkit::ConnPair();
  std::shared_ptr<cspcarrier::Conn> conn(std::move(companion));
  auto bg = base::Context::Background();
  EXPECT_ERROR(host->Run(bg, conn, nullptr, nullptr, 0s, Clock()), ErrLoginHostUnavailable);
  EXPECT_ERROR(host->runObserved(bg, conn, Allow(), nullptr, 0s, Clock(), nullptr),
               ErrLoginReadinessObserverRequired);
  EXPECT_ERROR(host->runPostJoinObserved(bg, Allow(), nullptr, 0s, Clock(),
                                         attachsupervisor::AttachmentID(e.attachment), nullptr),
               ErrPostJoinReadinessObserverRequired);

  auto ended = base::WithCancel(bg);
  ended.cancel();
  const attachsupervisor::AttachmentID id(e.attachment);
  struct row {
    const char* name;
    base::Context ctx;
    cspsessionhosts::LocalLoginConsent prompt;
    attachsupervisor::AttachmentID attachment;
  };
  const std::vector<row> rows = {
      {"a zero attachment", bg, Allow(), attachsupervisor::AttachmentID()},
      {"an ended context", ended.ctx, Allow(), id},
      {"no prompt", bg, nullptr, id},
  };
  for (const row& w : rows) {
    SCOPED_TRACE(w.name);
    owner->SetPrimary(id, conn);
    EXPECT_ERROR(host->RunPostJoin(w.ctx, w.prompt, nullptr, 0s, Clock(), w.attachment),
                 ErrPostJoinLoginUnavailable);
    EXPECT_TRUE(owner->Taken().empty()) << "nothing was waited for";
  }
  auto noOwner = Host(Config());
  ASSERT_TRUE(noOwner);
  EXPECT_ERROR(noOwner->RunPostJoin(bg, Allow(), nullptr, 0s, Clock(), id),
               ErrPostJoinLoginUnavailable);
  EXPECT_EQ(bindings->Consents(), 0);
}

// The post-join sequence's ends: which finish it makes and what it returns.
// The controller ends of the paired connections close at once, so each
// login fails at its intent.
TEST_F(LoginHostTest, PostJoinSequenceFinishesWithoutRetiringUnlessTheRetrySucceeds) {
  enum class Endpoint { kNone, kFailedWait, kConnection };
  struct row {
    const char* name;
    Endpoint primary, retry;
    std::vector<bool> finished;
    bool waitingStage;  // else the login's own error
    int logins;
  };
  const std::vector<row> rows = {
      {"no primary", Endpoint::kNone, Endpoint::kNone, {}, true, 0},
      {"the primary wait fails", Endpoint::kFailedWait, Endpoint::kNone, {false}, true, 0},
      {"no published retry", Endpoint::kConnection, Endpoint::kNone, {false}, false, 1},
      {"the retry wait fails", Endpoint::kConnection, Endpoint::kFailedWait, {false}, true, 1},
      {"a failed retry login", Endpoint::kConnection, Endpoint::kConnection, {false}, false, 2},
  };
  for (const row& w : rows) {
    SCOPED_TRACE(w.name);
    auto owner = std::make_shared<testkit::FakePostJoinOwner>();
    auto c = Config();
    c.postJoin = owner;
    auto host = Host(std::move(c));
    ASSERT_TRUE(host);
    const attachsupervisor::AttachmentID id(e.attachment);
    std::vector<std::unique_ptr<cspcarrier::Conn>> controllers;
    auto arrange = [&](Endpoint kind, bool primary) {
      if (kind == Endpoint::kNone) return;
      std::shared_ptr<cspcarrier::Conn> conn;
      if (kind == Endpoint::kConnection) {
        auto [controller, companion] = testkit::ConnPair();
        controller->CloseWrite();
        controllers.push_back(std::move(controller));
        conn = std::move(companion);
      }
      if (primary)
        owner->SetPrimary(id, conn);
      else
        owner->SetRetry(id, conn);
    };
    arrange(w.primary, true);
    arrange(w.retry, false);
    const int before = bindings->Consents();
    base::Error err =
        host->RunPostJoin(base::Context::Background(), Allow(), nullptr, 0s, Clock(), id);
    ASSERT_TRUE(err);
    EXPECT_EQ(owner->Finished(), w.finished);
    const auto* stage = base::As<cspcompanionrecords::ProductConnectionStageError>(err);
    EXPECT_EQ(stage != nullptr && stage->Stage == "post_join_waiting", w.waitingStage) << err;
    if (w.waitingStage) {
      EXPECT_EQ(err.Message(), kWaitingText);
    }
    EXPECT_EQ(bindings->Consents() - before, w.logins);
    for (const auto& taken : owner->Taken()) EXPECT_TRUE(taken->closed());
    for (auto& controller : controllers) WaitClosed(*controller);
    host->closeRuntime();
  }
}

// closeRuntime while a run waits for the controller's intent: the run's
// connection is closed and the run ends; close returns only after the run
// has given back its connection lease (the run's last step before its count
// is released).
TEST_F(LoginHostTest, CloseEndsActiveRunsAndWaitsForThem) {
  auto host = Host(Config());
  ASSERT_TRUE(host);
  auto [controller, companion] = testkit::ConnPair();
  std::shared_ptr<cspcarrier::Conn> conn(std::move(companion));
  auto sup = runtime->supervisor();
  base::Error err;
  std::jthread run(
      [&] { err = host->Run(base::Context::Background(), conn, Allow(), nullptr, 0s, Clock()); });
  // The run holds its lease and reads the intent.
  while (sup->PendingApplicationConnections() != 1) std::this_thread::yield();
  host->closeRuntime();
  EXPECT_EQ(sup->PendingApplicationConnections(), 0u) << "close returned before the run ended";
  run.join();
  EXPECT_TRUE(err) << "the closed connection ends the login";
  WaitClosed(*controller);
}

}  // namespace
}  // namespace cspcompanionruntime::login_host_test
