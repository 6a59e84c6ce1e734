#include "companion/cspsessionhosts/tcp_protocol_host_fixture_testing.h"

#include <chrono>
#include <utility>

#include "companion/cspcarrier/tcp.h"
#include "companion/cspcompanionruntime/login_host.h"
#include "companion/cspcompanionruntime/tcp_protocol_host.h"
#include "companion/cspconnectioninfo/ip_address.h"
#include "companion/cspsessionhosts/join_host.h"
#include "companion/cspsessionhosts/local_access_selection.h"
#include "companion/cspsessionhosts/protocol_host.h"
#include "companion/cspsupervisor/credential_graph.h"
#include "companion/cspwire/frame.h"
#include "testkit/enroll_agent.h"
#include "testkit/error_assert.h"
#include "testkit/fake_login_host_bindings.h"
#include "testkit/fake_native_caller.h"
#include "testkit/join_agent.h"

namespace cspsessionhosts {
namespace tcp_protocol_host_test {

using namespace std::chrono_literals;

bool ReadsOnlyTheEnd(cspcarrier::Conn& c) {
  std::uint8_t b[64];
  auto r = c.Read(b);
  while (r.n == 0 && !r.err) r = c.Read(b);
  return r.n == 0;
}

std::string Codes(const std::vector<cspcompanionrecords::ProtocolHostError>& reports) {
  std::string out;
  for (const auto& r : reports) out += (out.empty() ? "" : " ") + r.Protocol + "/" + r.Code;
  return out;
}

TCPProtocolHostTest::TCPProtocolHostTest() = default;
TCPProtocolHostTest::~TCPProtocolHostTest() = default;

void TCPProtocolHostTest::SetUp() {
  EnrolledHostScene::SetUp();
  ASSERT_NO_FATAL_FAILURE(StartRuntime());
  JoinHostConfig j = testing::EnrolledJoinHostConfig(e, 8);
  j.AuthenticateIntent = [this, authenticate = std::move(j.AuthenticateIntent)](
                             const base::Context& ctx, base::ByteView intent,
                             cspjoinflow::Time at) {
    markedJoins += cspcompanionruntime::directBootstrapAuthenticated(ctx) ? 1 : 0;
    return authenticate(ctx, intent, at);
  };
  join = ASSERT_VALUE(NewJoinHost(runtime, std::move(j), nullptr));

  LoginApplicationConfig l = testing::EnrolledLoginConfig(
      e, std::make_shared<testkit::FakeNativeCaller>("link-none"), [this] { return e.now; });
  login = ASSERT_VALUE(cspcompanionruntime::NewLoginApplicationHost(
      runtime, std::move(l), testkit::FakeLoginHostBindings::Counting()));
}

void TCPProtocolHostTest::TearDown() {
  if (host) host->closeRuntime();
  EnrolledHostScene::TearDown();
}

ProtocolHostConfig TCPProtocolHostTest::Config() {
  ProtocolHostConfig c;
  c.Listener = TESTKIT_MUST(
      cspcarrier::TCPListener::Listen({*cspconnectioninfo::ParseIPAddress("127.0.0.1"), 0}));
  address = c.Listener->Addr();
  c.Join = join;
  c.Login = login;
  c.JoinEnrollment = [this](const base::Context&) {
    JoinEnrollmentConfig r;
    r.Consent = Request();
    r.Confirm = [](const base::Context&, const JoinConsentPrompt& prompt) -> Answer {
      if (prompt.Access) (void)prompt.Access->Select(kChosen.Policy.Agent, kChosen.Policy.Media);
      return {prompt.SAS, "numeric_comparison", true, base::Error()};
    };
    r.Now = [this] { return e.now; };
    return r;
  };
  c.LoginConsent = [](const base::Context&, const LoginConsentPrompt& p) {
    return std::tuple{true, p.Access->Select(true, "interactive")};
  };
  c.Timeout = 30s;
  c.Now = [this] { return e.now; };
  return c;
}

void TCPProtocolHostTest::Start(ProtocolHostConfig c) {
  host = ASSERT_VALUE(cspcompanionruntime::NewProtocolHost(runtime, std::move(c)));
}

cspsupervisor::ConsentRequest TCPProtocolHostTest::Request() {
  return testing::EnrolledConsentRequest(e);
}

std::unique_ptr<cspcarrier::Conn> TCPProtocolHostTest::Dial() {
  return TESTKIT_MUST(cspcarrier::DialTCP(base::Context::Background(), address));
}

std::unique_ptr<cspcarrier::Conn> TCPProtocolHostTest::Send(base::ByteView bytes) {
  auto c = Dial();
  EXPECT_FALSE(base::WriteAll(*c, bytes));
  return c;
}

cspcompanionrecords::ProtocolHostError TCPProtocolHostTest::NextReport() {
  auto r = host->Errors().Receive();
  EXPECT_TRUE(r) << "the report channel closed";
  return r ? *r : cspcompanionrecords::ProtocolHostError{};
}

std::vector<cspcompanionrecords::ProtocolHostError> TCPProtocolHostTest::CloseAndDrain() {
  host->closeRuntime();
  std::vector<cspcompanionrecords::ProtocolHostError> out;
  while (auto r = host->Errors().Receive()) out.push_back(*r);
  return out;
}

void TCPProtocolHostTest::Enrol(cspcarrier::Conn& s) {
  testkit::JoinAgent agent(e.fx.agentKey.privateKey.view(), e.fx.intent);
  ASSERT_FALSE(agent.RunToReadyAck(s, s));
  testkit::EnrollAgent enroll(e.password, e.agent, e.companion, agent.TranscriptHash(),
                              agent.Keys().AgentConfirmation.view());
  ASSERT_FALSE(enroll.RunOverStream(agent, s, s));
}

bool TCPProtocolHostTest::Enrolled() {
  auto head = cspsupervisor::loadCompanionCredentialHead(
      store, e.fx.intent.Realm, e.agent.Fingerprint, e.companion.Fingerprint);
  return head && head->Head.Pending.Generation == 1;
}

base::Bytes TCPProtocolHostTest::JoinFrame(std::string mode) {
  testkit::JoinAgent agent(e.fx.agentKey.privateKey.view(), e.fx.intent);
  agent.intent().Mode = std::move(mode);
  auto intent = TESTKIT_MUST(agent.Intent());
  return TESTKIT_MUST(cspwire::EncodeFrame(cspwire::KindJoinIntent, intent));
}

}  // namespace tcp_protocol_host_test
}  // namespace cspsessionhosts
