#include "companion/cspcompanionruntime/login_host_scene_test.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <tuple>
#include <utility>

#include "base/context.h"
#include "companion/cspapplication/envelope.h"
#include "companion/cspcarrier/conn.h"
#include "companion/cspcompanionrecords/bound_native_caller_testing.h"
#include "companion/cspcompanionruntime/login_host.h"
#include "companion/cspsessionhosts/local_access_selection.h"
#include "companion/linkapi/call.h"
#include "testkit/application_controller.h"
#include "testkit/error_assert.h"
#include "testkit/fake_login_host_bindings.h"
#include "testkit/fake_native_caller.h"

namespace cspcompanionruntime::login_host_test {

cspsessionhosts::LocalLoginConsent Allow() {
  return [](const base::Context&, const cspsessionhosts::LoginConsentPrompt& p) {
    return std::tuple{true, p.Access ? p.Access->Select(true, "interactive") : base::Error()};
  };
}

void WaitClosed(cspcarrier::Conn& c) {
  std::uint8_t b[16];
  while (c.Read(b).n > 0) {
  }
}

void LoginHostTest::SetUp() {
  EnrolledHostScene::SetUp();
  ASSERT_NO_FATAL_FAILURE(StartRuntime());
  bindings = testkit::FakeLoginHostBindings::Counting();
  native = std::make_shared<testkit::FakeNativeCaller>("link-none");
  caller = std::make_shared<cspcompanionrecords::testing::BoundNativeCaller>(native);
}

base::WallTime LoginHostTest::At(std::int64_t offsetMS) const {
  return base::WallTime::FromUnixMillis(*e.now.UnixMillis() + offsetMS);
}

cspsessionhosts::LoginApplicationConfig LoginHostTest::Config() {
  return cspsessionhosts::testing::EnrolledLoginConfig(e, native, [this] { return At(2000); });
}

std::shared_ptr<LoginApplicationHost> LoginHostTest::Host(
    cspsessionhosts::LoginApplicationConfig c) {
  auto h = NewLoginApplicationHost(runtime, std::move(c), bindings);
  EXPECT_TRUE(h) << testkit::ErrorOf(h);
  return h ? *h : nullptr;
}

void LoginHostTest::AnswerCalls() {
  native->Reply = [](const base::Context&, const testkit::NativeCallSeen&) {
    return base::Result<std::string>(
        testkit::FakeNativeCaller::CompletedReply(R"({"lines":["hi"]})"));
  };
  native->Now = [this] {
    return linkapi::SystemTime(std::chrono::milliseconds(*At(2000).UnixMillis()));
  };
}

std::string LoginHostTest::Call(testkit::ApplicationController& app, const std::string& id) {
  return Call(app, id,
              R"({"request_id":")" + id +
                  R"(","operation":"companion_exec_read","arguments":{"process_ref":"p-1"},)"
                  R"("deadline":{"kind":"controller_wait_until","unix_ms":)" +
                  std::to_string(*At(60000).UnixMillis()) + "}}");
}

std::string LoginHostTest::EndSession(testkit::ApplicationController& app) {
  return Call(
      app, "end",
      R"({"request_id":"end","operation":"session_end","arguments":{"reason":"done"},)"
      R"("idempotency_key":"key-session-end-0001","deadline":{"kind":"execute_by","unix_ms":)" +
          std::to_string(*At(60000).UnixMillis()) + "}}");
}

std::string LoginHostTest::Call(testkit::ApplicationController& app, const std::string& id,
                                const std::string& call) {
  auto answer = app.Request(id, cspapplication::MethodCall, base::AsBytes(call));
  if (!answer) return "error: " + answer.error().Message();
  auto result = linkapi::ReadResult(base::AsString(answer->Payload));
  if (!result) return "unreadable: " + std::string(base::AsString(answer->Payload));
  return result->State + (result->Error ? " " + result->Error->Code : "");
}

}  // namespace cspcompanionruntime::login_host_test
