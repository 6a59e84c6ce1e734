// Whole logins of an enrolled controller through the Login application host
// over the vault login store: a post-join sequence whose retry commits, and
// a committed channel that serves a call (or fails its preparation, or is
// kept from the core by the bindings' local session). Serve and the host's
// close have a file of their own.
#include "companion/cspcompanionruntime/login_host.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "companion/cspcarrier/conn.h"
#include "companion/attachsupervisor/companion_supervisor.h"
#include "companion/cspcompanionrecords/bound_native_caller_testing.h"
#include "companion/cspcompanionrecords/product_failure.h"
#include "companion/cspcompanionruntime/login_host_scene_test.h"
#include "companion/cspcustomeraccess/local_session.h"
#include "testkit/application_controller.h"
#include "testkit/bootstrap_client.h"
#include "testkit/error_assert.h"
#include "testkit/fake_login_host_bindings.h"
#include "testkit/fake_native_caller.h"
#include "testkit/fake_post_join_owner.h"
#include "testkit/fake_session_host_runtime.h"
#include "testkit/login_driver.h"
#include "testkit/vault_enrollment.h"

namespace cspcompanionruntime::login_host_test {

using namespace std::chrono_literals;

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

namespace {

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

}  // namespace
}  // namespace cspcompanionruntime::login_host_test
