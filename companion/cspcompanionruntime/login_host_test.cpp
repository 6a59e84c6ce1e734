// The Login application host: construction, runs and their ends, the
// post-join sequence, and one whole login of an enrolled controller over the
// vault login store whose channel then serves a call.
#include "companion/cspcompanionruntime/login_host.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "base/testing/manual_clock.h"
#include "companion/attachsupervisor/companion_supervisor.h"
#include "companion/cspapplication/envelope.h"
#include "companion/cspapplicationruntime/preparation.h"
#include "companion/cspcarrier/tcp.h"
#include "companion/cspcompanionrecords/bound_native_caller_testing.h"
#include "companion/cspcompanionrecords/product_failure.h"
#include "companion/cspjoinruntime/join.h"
#include "companion/cspsessionhosts/enrolled_hosts_testing.h"
#include "companion/cspsessionhosts/local_access_selection.h"
#include "companion/cspsupervisor/enrollment_errors.h"
#include "companion/cspsupervisor/vault_login_store.h"
#include "companion/cspsupervisor/vault_persistence_testing.h"
#include "companion/linkapi/call.h"
#include "testkit/application_controller.h"
#include "testkit/bootstrap_client.h"
#include "testkit/error_assert.h"
#include "testkit/fake_login_host_bindings.h"
#include "testkit/fake_native_caller.h"
#include "testkit/fake_post_join_owner.h"
#include "testkit/fake_session_host_runtime.h"
#include "testkit/login_driver.h"
#include "testkit/vault_enrollment.h"

namespace cspcompanionruntime {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kWaitingText =
    "Post-pairing connection stopped: the prepared Login endpoint could not be paired with the "
    "controller.";

// The local person allows the agent with interactive media.
cspsessionhosts::LocalLoginConsent Allow() {
  return [](const base::Context&, const cspsessionhosts::LoginConsentPrompt& p) {
    return std::tuple{true, p.Access ? p.Access->Select(true, "interactive") : base::Error()};
  };
}

// Reads until the host closes the connection.
void WaitClosed(cspcarrier::Conn& c) {
  std::uint8_t b[16];
  while (c.Read(b).n > 0) {
  }
}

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

class LoginHostTest : public cspsessionhosts::testing::EnrolledHostScene {
 protected:
  void SetUp() override {
    EnrolledHostScene::SetUp();
    ASSERT_NO_FATAL_FAILURE(StartRuntime());
    bindings = testkit::FakeLoginHostBindings::Counting();
    native = std::make_shared<testkit::FakeNativeCaller>("link-none");
    caller = std::make_shared<cspcompanionrecords::testing::BoundNativeCaller>(native);
  }
  base::WallTime At(std::int64_t offsetMS) const {
    return base::WallTime::FromUnixMillis(*e.now.UnixMillis() + offsetMS);
  }

  cspsessionhosts::LoginApplicationConfig Config() {
    return cspsessionhosts::testing::EnrolledLoginConfig(e, native, [this] { return At(2000); });
  }
  std::shared_ptr<LoginApplicationHost> Host(cspsessionhosts::LoginApplicationConfig c) {
    auto h = NewLoginApplicationHost(runtime, std::move(c), bindings);
    EXPECT_TRUE(h) << testkit::ErrorOf(h);
    return h ? *h : nullptr;
  }
  // The controller's enrollment in the vault at the supervisor's boot, with a
  // grant of the "exec" capability, and the OPAQUE setup its login uses (as
  // the Join host leaves them).
  void EnrollAtBoot() { cspsessionhosts::testing::EnrollAtBoot(e, *runtime, persistence.get()); }
  std::string LogInAndCall();
  // The native caller answers every call as completed.
  void AnswerCalls() {
    native->Reply = [](const base::Context&, const testkit::NativeCallSeen&) {
      return base::Result<std::string>(
          testkit::FakeNativeCaller::CompletedReply(R"({"lines":["hi"]})"));
    };
    native->Now = [this] {
      return linkapi::SystemTime(std::chrono::milliseconds(*At(2000).UnixMillis()));
    };
  }
  // A read call on the committed channel; its state as answered.
  std::string Call(testkit::ApplicationController& app, const std::string& id) {
    return Call(app, id,
                R"({"request_id":")" + id +
                    R"(","operation":"companion_exec_read","arguments":{"process_ref":"p-1"},)"
                    R"("deadline":{"kind":"controller_wait_until","unix_ms":)" +
                    std::to_string(*At(60000).UnixMillis()) + "}}");
  }
  // The controller's normal end of the session.
  std::string EndSession(testkit::ApplicationController& app) {
    return Call(
        app, "end",
        R"({"request_id":"end","operation":"session_end","arguments":{"reason":"done"},)"
        R"("idempotency_key":"key-session-end-0001","deadline":{"kind":"execute_by","unix_ms":)" +
            std::to_string(*At(60000).UnixMillis()) + "}}");
  }
  // One call document on the committed channel; its state as answered.
  std::string Call(testkit::ApplicationController& app, const std::string& id,
                   const std::string& call) {
    auto answer = app.Request(id, cspapplication::MethodCall, base::AsBytes(call));
    if (!answer) return "error: " + answer.error().Message();
    auto result = linkapi::ReadResult(base::AsString(answer->Payload));
    if (!result) return "unreadable: " + std::string(base::AsString(answer->Payload));
    return result->State + (result->Error ? " " + result->Error->Code : "");
  }
  std::shared_ptr<cspcompanionrecords::testing::BoundNativeCaller> caller;
  base::Error runResult;  // of LogInAndCall's run
  std::function<base::WallTime()> Clock() {
    return [this] { return At(2000); };
  }

  std::shared_ptr<testkit::FakeLoginHostBindings> bindings;
  std::shared_ptr<testkit::FakeNativeCaller> native;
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

// A post-join sequence whose primary and retry logins both commit and end
// their sessions normally retires the recovery record.
TEST_F(LoginHostTest, ASuccessfulRetryLoginRetiresTheRecoveryRecord) {
  ASSERT_NO_FATAL_FAILURE(EnrollAtBoot());
  AnswerCalls();
  auto owner = std::make_shared<testkit::FakePostJoinOwner>();
  auto c = Config();
  c.Caller = caller;
  c.postJoin = owner;
  auto host = Host(std::move(c));
  ASSERT_TRUE(host);
  const attachsupervisor::AttachmentID id(e.attachment);
  auto [primaryController, primary] = testkit::ConnPair();
  auto [retryController, retry] = testkit::ConnPair();
  owner->SetPrimary(id, std::move(primary));
  owner->SetRetry(id, std::move(retry));
  auto sequence = std::async(std::launch::async, [&] {
    return host->RunPostJoin(base::Context::Background(), Allow(), nullptr, 0s, Clock(), id);
  });
  std::uint8_t fresh = 0x40;  // each login carries an intent of its own
  for (auto* end : {&primaryController, &retryController}) {
    auto intent = e.LoginIntent();
    intent.LoginIntentID = base::NullableBytes(base::Bytes(32, fresh++));
    intent.AgentNonce = base::NullableBytes(base::Bytes(32, fresh++));
    testkit::LoginDriver driver(e.fx.agentKey.privateKey.view(), intent,
                                e.fx.companionKey.publicKey, e.enrollAgent->binding(), e.password);
    auto outcome = driver.RunToCommitted(**end, **end);
    ASSERT_TRUE(outcome) << outcome.error();
    ASSERT_TRUE(outcome->committed);
    testkit::ApplicationController app(std::move(*end), driver.TakeChannel());
    ASSERT_EQ(EndSession(app), "completed");
    app.CloseWrite();
    WaitClosed(app.Conn());
  }
  base::Error err = sequence.get();
  EXPECT_FALSE(err) << err;
  EXPECT_EQ(owner->Finished(), std::vector<bool>{true});
  EXPECT_EQ(bindings->Allowed(), 2);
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

// The enrolled controller logs in through the host (the vault login store
// resolves its credential), the channel commits and serves a call that the
// native caller answers; the bindings were asked once.
// The enrolled controller logs in through a host with `bindings` and, once
// committed, asks for one call; the call's state as answered.
std::string LoginHostTest::LogInAndCall() {
  EnrollAtBoot();
  if (HasFatalFailure()) return "";
  AnswerCalls();
  auto c = Config();
  c.Caller = caller;
  auto host = Host(std::move(c));
  if (!host) return "";

  auto [controllerEnd, companionEnd] = testkit::ConnPair();
  std::shared_ptr<cspcarrier::Conn> conn(std::move(companionEnd));
  // As the protocol host does, the connection is closed once its run ended.
  auto served = std::async(std::launch::async, [&] {
    base::Error err = host->Run(base::Context::Background(), conn, Allow(), nullptr, 0s, Clock());
    (void)conn->Close();
    return err;
  });
  testkit::LoginDriver driver(e.fx.agentKey.privateKey.view(), e.LoginIntent(),
                              e.fx.companionKey.publicKey, e.enrollAgent->binding(), e.password);
  auto outcome = driver.RunToCommitted(*controllerEnd, *controllerEnd);
  if (!outcome || !outcome->committed) {
    controllerEnd->CloseWrite();
    runResult = served.get();
    return "not committed";
  }
  EXPECT_EQ(bindings->Consents(), 1);

  testkit::ApplicationController app(std::move(controllerEnd), driver.TakeChannel());
  const std::string state = Call(app, "r1");
  app.CloseWrite();
  runResult = served.get();
  EXPECT_EQ(runtime->supervisor()->PendingApplicationConnections(), 0u);
  return state;
}

// With no local access restriction the call reaches the native caller.
TEST_F(LoginHostTest, AnEnrolledControllerLogsInAndItsChannelServesACall) {
  EXPECT_EQ(LogInAndCall(), "completed");
  std::lock_guard lock(native->Mu);
  for (const auto& r : native->Refused) ADD_FAILURE() << r;
  ASSERT_EQ(native->Seen.size(), 1u);
  EXPECT_EQ(native->Seen[0].Operation, "exec.read");
}

// A committed channel whose preparation fails at a stage ends the run with
// that stage's fixed sentence, nothing of the cause.
TEST_F(LoginHostTest, APreparationFailureEndsTheRunWithItsStageCategory) {
  caller->BindError = base::Error::New("core said something private");
  const std::string state = LogInAndCall();
  EXPECT_NE(state.substr(0, 9), "completed");
  const auto* stage = base::As<cspcompanionrecords::ProductConnectionStageError>(runResult);
  ASSERT_NE(stage, nullptr) << runResult;
  EXPECT_EQ(stage->Stage, "native_bind");
  EXPECT_EQ(runResult.Message(),
            "Application preparation failed: the native session could not be bound.");
  EXPECT_FALSE(base::Is(runResult, caller->BindError));
}

// The bindings' local session governs the committed channel: a session that
// allows neither the agent nor interactive media keeps the call from the core.
TEST_F(LoginHostTest, TheBindingsLocalSessionGovernsTheChannel) {
  cspcustomeraccess::LocalSession session;
  session.Policy.Agent = false;
  session.Policy.Media = "view";
  session.ConnectionLabel = "ABCDE-23456";
  ASSERT_TRUE(session.Valid());
  bindings = std::make_shared<testkit::FakeLoginHostBindings>(session);
  EXPECT_NE(LogInAndCall().substr(0, 9), "completed");
  std::lock_guard lock(native->Mu);
  EXPECT_TRUE(native->Seen.empty());
}

// Serve on a loopback TCP listener: the enrolled controller dials and logs
// in (one consent callback for the loop, one login allowed), and closing the
// host closes the listener, which ends the loop.
TEST_F(LoginHostTest, ServeLogsInOverLoopbackTCPUntilTheHostCloses) {
  ASSERT_NO_FATAL_FAILURE(EnrollAtBoot());
  auto host = Host(Config());
  ASSERT_TRUE(host);
  auto tcp = ASSERT_VALUE(cspcarrier::TCPListener::Listen(cspcarrier::LoopbackAddress()));
  const auto addr = tcp->Addr();
  auto listener = cspapplicationruntime::TCPHostListener(std::move(tcp));
  auto served = std::async(std::launch::async, [&] {
    return host->Serve(base::Context::Background(), listener.get(), Allow(), nullptr, 0s, Clock());
  });
  auto conn = ASSERT_VALUE(cspcarrier::DialTCP(base::Context::Background(), addr));
  testkit::LoginDriver driver(e.fx.agentKey.privateKey.view(), e.LoginIntent(),
                              e.fx.companionKey.publicKey, e.enrollAgent->binding(), e.password);
  auto outcome = driver.RunToCommitted(*conn, *conn);
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_TRUE(outcome->committed);
  EXPECT_EQ(bindings->Consents(), 1);
  EXPECT_EQ(bindings->Allowed(), 1);
  conn->CloseWrite();
  WaitClosed(*conn);
  host->closeRuntime();
  (void)served.get();
  EXPECT_EQ(runtime->supervisor()->PendingApplicationConnections(), 0u);
}

// Closing the host ends the channels its Serve loop accepted too: once close
// returns, the controller's open channel no longer serves calls.
TEST_F(LoginHostTest, CloseEndsTheChannelsServeAccepted) {
  ASSERT_NO_FATAL_FAILURE(EnrollAtBoot());
  AnswerCalls();
  auto c = Config();
  c.Caller = caller;
  auto host = Host(std::move(c));
  ASSERT_TRUE(host);
  auto tcp = ASSERT_VALUE(cspcarrier::TCPListener::Listen(cspcarrier::LoopbackAddress()));
  const auto addr = tcp->Addr();
  auto listener = cspapplicationruntime::TCPHostListener(std::move(tcp));
  auto served = std::async(std::launch::async, [&] {
    return host->Serve(base::Context::Background(), listener.get(), Allow(), nullptr, 0s, Clock());
  });
  std::unique_ptr<cspcarrier::Conn> conn =
      ASSERT_VALUE(cspcarrier::DialTCP(base::Context::Background(), addr));
  testkit::LoginDriver driver(e.fx.agentKey.privateKey.view(), e.LoginIntent(),
                              e.fx.companionKey.publicKey, e.enrollAgent->binding(), e.password);
  auto outcome = driver.RunToCommitted(*conn, *conn);
  ASSERT_TRUE(outcome) << outcome.error();
  ASSERT_TRUE(outcome->committed);
  testkit::ApplicationController app(std::move(conn), driver.TakeChannel());
  EXPECT_EQ(Call(app, "r1"), "completed");

  host->closeRuntime();
  EXPECT_EQ(Call(app, "r2").substr(0, 7), "error: ") << "the channel outlived the host's close";
  app.CloseWrite();
  (void)served.get();
  EXPECT_EQ(runtime->supervisor()->PendingApplicationConnections(), 0u);
}

// Eight logins of the enrolled controller at once on one host (the login
// manager and the supervisor refuse most), then the host closes mid-run:
// every run ends, close returns after them, and the supervisor holds no
// pending connection afterwards.
TEST_F(LoginHostTest, ConcurrentLoginsEndWhenTheHostClosesMidRun) {
  ASSERT_NO_FATAL_FAILURE(EnrollAtBoot());
  auto host = Host(Config());
  ASSERT_TRUE(host);
  constexpr int kLogins = 8;
  std::vector<std::jthread> runs;
  std::vector<std::jthread> controllers;
  std::atomic<int> ended{0};
  for (int i = 0; i < kLogins; ++i) {
    auto [controllerEnd, companionEnd] = testkit::ConnPair();
    std::shared_ptr<cspcarrier::Conn> conn(std::move(companionEnd));
    runs.emplace_back([&, conn] {
      (void)host->Run(base::Context::Background(), conn, Allow(), nullptr, 0s, Clock());
      ended.fetch_add(1);
    });
    controllers.emplace_back(
        [&, end = std::shared_ptr<cspcarrier::Conn>(std::move(controllerEnd))] {
          testkit::LoginDriver driver(e.fx.agentKey.privateKey.view(), e.LoginIntent(),
                                      e.fx.companionKey.publicKey, e.enrollAgent->binding(),
                                      e.password);
          (void)driver.RunToCommitted(*end, *end);
          WaitClosed(*end);
        });
  }
  while (bindings->Consents() != kLogins) std::this_thread::yield();  // every run has begun
  host->closeRuntime();
  // Each run gives back its connection lease before its count is released
  // (a run's own return comes after that and is seen once it is joined).
  EXPECT_EQ(runtime->supervisor()->PendingApplicationConnections(), 0u)
      << "close returned before every run ended";
  runs.clear();
  EXPECT_EQ(ended.load(), kLogins);
  controllers.clear();
  // A login adopted before the close leaves the enrolled controller's
  // attachment active and filed; nothing else may stay.
  const auto active =
      static_cast<std::int64_t>(runtime->supervisor()->ActiveAttachmentOverviews().size());
  EXPECT_LE(active, 1);
  auto left = runtime->supervisor()->WaitingInventory();
  left.ActiveAttachments -= active;
  left.RetainedAttachments -= active;
  EXPECT_EQ(left, attachsupervisor::WaitingInventory{});
}

}  // namespace
}  // namespace cspcompanionruntime
