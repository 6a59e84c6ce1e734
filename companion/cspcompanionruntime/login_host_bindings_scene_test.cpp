#include "companion/cspcompanionruntime/login_host_bindings_scene_test.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <tuple>
#include <utility>

#include "base/context.h"
#include "companion/attachsupervisor/attachsupervisor_testing.h"
#include "companion/attachsupervisor/companion_supervisor.h"
#include "companion/cspapplication/envelope.h"
#include "companion/cspcarrier/tcp.h"
#include "companion/cspcompanionrecords/bound_native_caller_testing.h"
#include "companion/cspcompanionruntime/login_host.h"
#include "companion/cspcompanionruntime/login_host_bindings.h"
#include "companion/cspconnectioninfo/ip_address.h"
#include "companion/cspsessionhosts/join_host.h"
#include "companion/cspsessionhosts/local_access_selection.h"
#include "companion/linkapi/call.h"
#include "testkit/application_controller.h"
#include "testkit/bootstrap_client.h"
#include "testkit/enroll_agent.h"
#include "testkit/error_assert.h"
#include "testkit/fake_join_run_callbacks.h"
#include "testkit/fake_login_host_bindings.h"
#include "testkit/fake_native_caller.h"
#include "testkit/fake_session_host_runtime.h"
#include "testkit/join_agent.h"
#include "testkit/login_driver.h"

namespace cspcompanionruntime::login_host_bindings_test {

using namespace std::chrono_literals;

cspsessionhosts::LocalLoginConsent person::Consent() {
  return [this](const base::Context&,
                const cspsessionhosts::LoginConsentPrompt& p) -> std::tuple<bool, base::Error> {
    {
      std::lock_guard lock(mu_);
      seen_.push_back(
          {p.Offer, p.Candidate, p.Cooperative, p.OtherConnections, ConnectionLabel(p.Access)});
    }
    if (!allow_) return {false, base::Error()};
    return {true, p.Access->SelectWithReceipt(agent_, media_, receipt_)};
  };
}

std::vector<shown> person::Seen() {
  std::lock_guard lock(mu_);
  return seen_;
}

void WaitClosed(cspcarrier::Conn& c) {
  std::uint8_t b[16];
  while (c.Read(b).n > 0) {
  }
}

LoginHostBindingsTest::LoginHostBindingsTest() = default;
LoginHostBindingsTest::~LoginHostBindingsTest() = default;

void LoginHostBindingsTest::SetUp() {
  EnrolledHostScene::SetUp();
  native = std::make_shared<testkit::FakeNativeCaller>("link-none");
  native->Reply = [](const base::Context&, const testkit::NativeCallSeen&) {
    return base::Result<std::string>(testkit::FakeNativeCaller::CompletedReply());
  };
  native->Now = [this] {
    return linkapi::SystemTime(std::chrono::milliseconds(*At(2000).UnixMillis()));
  };
}

void LoginHostBindingsTest::TearDown() {
  EndKept();
  if (joinHost) joinHost->closeRuntime();
  EnrolledHostScene::TearDown();
}

void LoginHostBindingsTest::Start(int maximumAttachments) {
  ASSERT_NO_FATAL_FAILURE(StartRuntime(
      {.MaximumAttachments = maximumAttachments, .CooperativePilot = true, .Revision = 7}));
  cspsessionhosts::testing::EnrollAtBoot(e, *runtime, persistence.get());
}

void LoginHostBindingsTest::JoinThroughTheJoinHost(
    const csplocalaccess::Session& chosen, std::optional<csplocalaccess::PresentationCard> card,
    std::shared_ptr<cspsessionhosts::maintenanceJoinAdmission> maintenance) {
  ASSERT_NO_FATAL_FAILURE(StartRuntime());
  cspsessionhosts::JoinHostConfig c = cspsessionhosts::testing::EnrolledJoinHostConfig(e, 4);
  joinHost = ASSERT_VALUE(cspsessionhosts::NewJoinHost(
      runtime, std::move(c),
      std::make_shared<testkit::FakeJoinRunCallbacks>(chosen, true, std::move(card))));

  cspsessionhosts::JoinEnrollmentConfig run;
  auto r = cspsessionhosts::testing::EnrolledConsentRequest(e);
  // The Login's authorisation keeps its windows in whole milliseconds, so
  // a Join asking for less exact ones is compared unequal and prompts.
  for (auto* w : {&r.IdleWindow, &r.ReconnectWindow, &r.ResumptionWindow})
    *w = std::chrono::duration_cast<std::chrono::milliseconds>(*w);
  if (shapeRequest) shapeRequest(r);
  run.Consent = std::move(r);
  run.Confirm = [](const base::Context&, const cspsessionhosts::JoinConsentPrompt& p)
      -> std::tuple<std::string, std::string, bool, base::Error> {
    return {p.SAS, "numeric_comparison", true, base::Error()};
  };
  run.Now = [now = e.now] { return now; };
  run.maintenance = std::move(maintenance);

  auto listener = ASSERT_VALUE(
      cspcarrier::TCPListener::Listen({*cspconnectioninfo::ParseIPAddress("127.0.0.1"), 0}));
  testkit::JoinAgent agent(e.fx.agentKey.privateKey.view(), e.fx.intent);
  std::jthread controller([&] {
    auto s = cspcarrier::DialTCP(base::Context::Background(), listener->Addr());
    ASSERT_TRUE(s) << s.error();
    ASSERT_FALSE(agent.RunToReadyAck(**s, **s));
    e.enrollAgent = std::make_unique<testkit::EnrollAgent>(e.password, e.agent, e.companion,
                                                           agent.TranscriptHash(),
                                                           agent.Keys().AgentConfirmation.view());
    ASSERT_FALSE(e.enrollAgent->RunOverStream(agent, **s, **s));
  });
  std::shared_ptr<cspcarrier::Conn> conn(
      ASSERT_VALUE(listener->Accept(base::Context::Background())));
  auto joined = joinHost->Run(conn, std::move(run));
  (void)conn->CloseWrite();
  controller.join();
  listener->Close();
  ASSERT_TRUE(joined) << joined.error();
  std::copy_n(joined->AttachmentID.view().begin(), 32, e.attachment.begin());
}

base::WallTime LoginHostBindingsTest::At(std::int64_t offsetMS) const {
  return base::WallTime::FromUnixMillis(*e.now.UnixMillis() + offsetMS);
}

std::function<base::WallTime()> LoginHostBindingsTest::Clock() const {
  return [at = At(2000)] { return at; };
}

cspsessionhosts::LoginApplicationConfig LoginHostBindingsTest::Config() {
  return cspsessionhosts::testing::EnrolledLoginConfig(
      e, std::make_shared<cspcompanionrecords::testing::BoundNativeCaller>(native), Clock());
}

std::shared_ptr<LoginApplicationHost> LoginHostBindingsTest::Host(
    cspsessionhosts::LoginApplicationConfig c, std::shared_ptr<LoginHostMaintenance> maintenance) {
  bindings = testkit::FakeLoginHostBindings::Counting(
      NewLoginHostBindings({std::move(maintenance), nullptr}));
  auto h = NewLoginApplicationHost(runtime, std::move(c), bindings);
  EXPECT_TRUE(h) << testkit::ErrorOf(h);
  return h ? *h : nullptr;
}

void LoginHostBindingsTest::AttachAnother(std::uint8_t fill) {
  auto p = attachsupervisor::testing_util::SampleProposal();
  p.ControllerIdentity.fill(fill);
  p.ControllerPublicID = cspidentity::PublicID(100000000 + fill);
  if (runtime->CooperativeAdmissionOverview().SecondControllerWarningRequired) {
    auto prompt = ASSERT_VALUE(runtime->PrepareCooperativeAdmission(nullptr, p));
    ASSERT_FALSE(runtime->ConfirmCooperativeAdmission(prompt.Confirmation));
  }
  ASSERT_TRUE(runtime->supervisor()->Propose(p));
}

LoginHostBindingsTest::login LoginHostBindingsTest::LogIn(
    LoginApplicationHost& host, cspsessionhosts::LocalLoginConsent consent, std::uint8_t n,
    std::optional<csploginflow::Bytes32> slot, bool keep, bool recovery) {
  auto [controllerEnd, companionEnd] = testkit::ConnPair();
  std::shared_ptr<cspcarrier::Conn> conn(std::move(companionEnd));
  auto served = std::async(std::launch::async, [host = host.shared_from_this(), conn, consent,
                                                clock = Clock()] {
    base::Error err = host->Run(base::Context::Background(), conn, consent, nullptr, 0s, clock);
    (void)conn->Close();
    return err;
  });
  auto intent = recovery ? e.RecoveryIntent() : e.LoginIntent();
  intent.LoginIntentID = base::NullableBytes(base::Bytes(32, n));
  intent.AgentNonce = base::NullableBytes(base::Bytes(32, static_cast<std::uint8_t>(n + 0x80)));
  if (slot) {
    intent.AttachmentHint = base::NullableBytes(base::ByteView(e.attachment));
    intent.ChannelSlotHint = base::NullableBytes(base::ByteView(*slot));
  }
  testkit::LoginDriver driver(e.fx.agentKey.privateKey.view(), intent,
                              e.fx.companionKey.publicKey, e.enrollAgent->binding(), e.password);
  login out;
  auto outcome = driver.RunToCommitted(*controllerEnd, *controllerEnd);
  if (outcome && outcome->committed && keep) {
    out.committed = true;
    auto app = std::make_unique<testkit::ApplicationController>(std::move(controllerEnd),
                                                                driver.TakeChannel());
    // The controller learns of the commit before the companion adopts the
    // attachment and binds the channel's local access; the host answers
    // calls only after both, so an answer is the sign that the next Login
    // can find them.
    auto answer = app->Request(
        "ready", cspapplication::MethodCall,
        base::AsBytes(
            std::string(R"({"request_id":"ready","operation":"companion_exec_read",)") +
            R"("arguments":{"process_ref":"p-1"},"deadline":{"kind":"controller_wait_until","unix_ms":)" +
            std::to_string(*At(60000).UnixMillis()) + "}}"));
    EXPECT_TRUE(answer) << "login " << int(n) << ": " << answer.error();
    kept.push_back({std::move(app), std::move(served)});
    return out;
  }
  if (outcome && outcome->committed) {
    out.committed = true;
    testkit::ApplicationController app(std::move(controllerEnd), driver.TakeChannel());
    auto answer = app.Request(
        "end", cspapplication::MethodCall,
        base::AsBytes(
            std::string(
                R"({"request_id":"end","operation":"session_end","arguments":{"reason":"done"},)") +
            R"("idempotency_key":"key-session-end-0001","deadline":{"kind":"execute_by","unix_ms":)" +
            std::to_string(*At(60000).UnixMillis()) + "}}"));
    EXPECT_TRUE(answer) << "login " << int(n) << ": " << answer.error();
    if (answer) {
      auto result = linkapi::ReadResult(base::AsString(answer->Payload));
      EXPECT_TRUE(result && result->State == "completed")
          << "login " << int(n) << ": " << base::AsString(answer->Payload);
    }
    app.CloseWrite();
    WaitClosed(app.Conn());
  } else {
    controllerEnd->CloseWrite();
    WaitClosed(*controllerEnd);
  }
  out.run = served.get();
  return out;
}

std::vector<base::Error> LoginHostBindingsTest::EndKept() {
  std::vector<base::Error> out;
  for (auto& k : kept) {
    k.app->CloseWrite();
    WaitClosed(k.app->Conn());
    out.push_back(k.served.get());
  }
  kept.clear();
  return out;
}

}  // namespace cspcompanionruntime::login_host_bindings_test
