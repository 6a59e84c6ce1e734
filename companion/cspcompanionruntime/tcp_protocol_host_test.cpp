// The TCP protocol host on a real listener on 127.0.0.1, in front of a real
// Join host and Login host over the fake runtime and a scratch vault, driven
// by testkit's controller agents and by raw bytes.
#include "companion/cspcompanionruntime/tcp_protocol_host.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <latch>
#include <optional>
#include <thread>

#include "base/testing/manual_clock.h"
#include "companion/attachsupervisor/attachsupervisor_testing.h"
#include "companion/attachsupervisor/companion_supervisor.h"
#include "companion/cspbootstrap/direct.h"
#include "companion/cspbootstrap/registry_session.h"
#include "companion/cspcarrier/tcp.h"
#include "companion/cspcompanionrecords/protocol_host_error.h"
#include "companion/cspcompanionruntime/login_host.h"
#include "companion/cspconnectioninfo/ip_address.h"
#include "companion/cspjoinruntime/join.h"
#include "companion/cspsessionhosts/enrolled_hosts_testing.h"
#include "companion/cspsessionhosts/join_host.h"
#include "companion/cspsessionhosts/local_access_selection.h"
#include "companion/cspsessionhosts/protocol_classification.h"
#include "companion/cspsessionhosts/protocol_host.h"
#include "companion/cspsupervisor/credential_graph.h"
#include "companion/cspsupervisor/vault_login_store.h"
#include "companion/cspsupervisor/vault_persistence_testing.h"
#include "companion/cspwire/frame.h"
#include "companion/rawendpoint/hangup_watch.h"
#include "testkit/dial_from.h"
#include "testkit/enroll_agent.h"
#include "testkit/error_assert.h"
#include "testkit/fake_login_host_bindings.h"
#include "testkit/fake_native_caller.h"
#include "testkit/fake_session_host_runtime.h"
#include "testkit/lan_controller_intents.h"
#include "testkit/login_driver.h"
#include "testkit/vault_enrollment.h"

namespace cspcompanionruntime {
namespace {

using namespace std::chrono_literals;
using Answer = std::tuple<std::string, std::string, bool, base::Error>;

const csplocalaccess::Session kChosen{{true, "view"}, "ABCDE-23456", false};

// Reads until the far side closes; false when it sent anything first.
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

class TCPProtocolHostTest : public cspsessionhosts::testing::EnrolledHostScene {
 protected:
  void SetUp() override {
    EnrolledHostScene::SetUp();
    ASSERT_NO_FATAL_FAILURE(StartRuntime());
    cspsessionhosts::JoinHostConfig j = cspsessionhosts::testing::EnrolledJoinHostConfig(e, 8);
    j.AuthenticateIntent = [this, authenticate = std::move(j.AuthenticateIntent)](
                               const base::Context& ctx, base::ByteView intent,
                               cspjoinflow::Time at) {
      markedJoins += directBootstrapAuthenticated(ctx) ? 1 : 0;
      return authenticate(ctx, intent, at);
    };
    join = ASSERT_VALUE(cspsessionhosts::NewJoinHost(runtime, std::move(j), nullptr));

    cspsessionhosts::LoginApplicationConfig l = cspsessionhosts::testing::EnrolledLoginConfig(
        e, std::make_shared<testkit::FakeNativeCaller>("link-none"), [this] { return e.now; });
    login = ASSERT_VALUE(
        NewLoginApplicationHost(runtime, std::move(l), testkit::FakeLoginHostBindings::Counting()));
  }
  void TearDown() override {
    if (host) host->closeRuntime();
    EnrolledHostScene::TearDown();
  }

  cspsessionhosts::ProtocolHostConfig Config() {
    cspsessionhosts::ProtocolHostConfig c;
    c.Listener = TESTKIT_MUST(
        cspcarrier::TCPListener::Listen({*cspconnectioninfo::ParseIPAddress("127.0.0.1"), 0}));
    address = c.Listener->Addr();
    c.Join = join;
    c.Login = login;
    c.JoinEnrollment = [this](const base::Context&) {
      cspsessionhosts::JoinEnrollmentConfig r;
      r.Consent = Request();
      r.Confirm = [](const base::Context&,
                     const cspsessionhosts::JoinConsentPrompt& prompt) -> Answer {
        if (prompt.Access) (void)prompt.Access->Select(kChosen.Policy.Agent, kChosen.Policy.Media);
        return {prompt.SAS, "numeric_comparison", true, base::Error()};
      };
      r.Now = [this] { return e.now; };
      return r;
    };
    c.LoginConsent = [](const base::Context&, const cspsessionhosts::LoginConsentPrompt& p) {
      return std::tuple{true, p.Access->Select(true, "interactive")};
    };
    c.Timeout = 30s;
    c.Now = [this] { return e.now; };
    return c;
  }
  void Start(cspsessionhosts::ProtocolHostConfig c) {
    host = ASSERT_VALUE(NewProtocolHost(runtime, std::move(c)));
  }

  cspsupervisor::ConsentRequest Request() {
    return cspsessionhosts::testing::EnrolledConsentRequest(e);
  }

  std::unique_ptr<cspcarrier::Conn> Dial() {
    return TESTKIT_MUST(cspcarrier::DialTCP(base::Context::Background(), address));
  }
  // A connection that sends `bytes` and then waits.
  std::unique_ptr<cspcarrier::Conn> Send(base::ByteView bytes) {
    auto c = Dial();
    EXPECT_FALSE(base::WriteAll(*c, bytes));
    return c;
  }
  cspcompanionrecords::ProtocolHostError NextReport() {
    auto r = host->Errors().Receive();
    EXPECT_TRUE(r) << "the report channel closed";
    return r ? *r : cspcompanionrecords::ProtocolHostError{};
  }
  // Closes the host and collects what its channel still held.
  std::vector<cspcompanionrecords::ProtocolHostError> CloseAndDrain() {
    host->closeRuntime();
    std::vector<cspcompanionrecords::ProtocolHostError> out;
    while (auto r = host->Errors().Receive()) out.push_back(*r);
    return out;
  }

  // The controller through the whole enrolment on `s`.
  void Enrol(cspcarrier::Conn& s) {
    testkit::JoinAgent agent(e.fx.agentKey.privateKey.view(), e.fx.intent);
    ASSERT_FALSE(agent.RunToReadyAck(s, s));
    testkit::EnrollAgent enroll(e.password, e.agent, e.companion, agent.TranscriptHash(),
                                agent.Keys().AgentConfirmation.view());
    ASSERT_FALSE(enroll.RunOverStream(agent, s, s));
  }
  bool Enrolled() {
    auto head = cspsupervisor::loadCompanionCredentialHead(
        store, e.fx.intent.Realm, e.agent.Fingerprint, e.companion.Fingerprint);
    return head && head->Head.Pending.Generation == 1;
  }
  base::Bytes JoinFrame(std::string mode = std::string(cspwire::kJoinModeEnroll)) {
    testkit::JoinAgent agent(e.fx.agentKey.privateKey.view(), e.fx.intent);
    agent.intent().Mode = std::move(mode);
    auto intent = TESTKIT_MUST(agent.Intent());
    return TESTKIT_MUST(cspwire::EncodeFrame(cspwire::KindJoinIntent, intent));
  }

  std::shared_ptr<cspsessionhosts::JoinHost> join;
  std::shared_ptr<LoginApplicationHost> login;
  std::shared_ptr<cspsessionhosts::ProtocolHost> host;
  cspcarrier::NetAddress address;
  std::atomic<int> markedJoins{0};
};

TEST_F(TCPProtocolHostTest, ConstructionIsChecked) {
  auto other = ASSERT_VALUE(testkit::FakeSessionHostRuntime::New({.MaximumAttachments = 1},
                                                                 persistence.get(), clock, wall));
  struct row {
    const char* name;
    std::function<void(cspsessionhosts::ProtocolHostConfig&,
                       std::shared_ptr<cspsessionhosts::SessionHostRuntime>&)>
        change;
    base::Error want;
  };
  const std::vector<row> rows = {
      {"no runtime", [](auto&, auto& r) { r = nullptr; }, cspsessionhosts::ErrProtocolHostConfig},
      {"no listener", [](auto& c, auto&) { c.Listener->Close(), c.Listener.reset(); },
       cspsessionhosts::ErrProtocolHostConfig},
      {"no Join host", [](auto& c, auto&) { c.Join = nullptr; },
       cspsessionhosts::ErrProtocolHostConfig},
      {"no Login host", [](auto& c, auto&) { c.Login = nullptr; },
       cspsessionhosts::ErrProtocolHostConfig},
      {"no enrolment factory", [](auto& c, auto&) { c.JoinEnrollment = nullptr; },
       cspsessionhosts::ErrProtocolHostConfig},
      {"no login consent", [](auto& c, auto&) { c.LoginConsent = nullptr; },
       cspsessionhosts::ErrProtocolHostConfig},
      {"hosts of another runtime", [&](auto&, auto& r) { r = other; },
       cspsessionhosts::ErrProtocolHostConfig},
      {"17 runs", [](auto& c, auto&) { c.MaximumActiveRuns = 17; },
       cspsessionhosts::ErrProtocolHostRunLimit},
      {"-1 runs", [](auto& c, auto&) { c.MaximumActiveRuns = -1; },
       cspsessionhosts::ErrProtocolHostRunLimit},
      {"16 runs", [](auto& c, auto&) { c.MaximumActiveRuns = 16; }, base::Error()},
      {"30 s to classify", [](auto& c, auto&) { c.ClassificationTimeout = 30s; }, base::Error()},
      {"30 s + 1 ns", [](auto& c, auto&) { c.ClassificationTimeout = 30s + 1ns; },
       cspsessionhosts::ErrProtocolClassificationTimeout},
      {"-1 ns", [](auto& c, auto&) { c.ClassificationTimeout = -1ns; },
       cspsessionhosts::ErrProtocolClassificationTimeout},
  };
  for (const row& w : rows) {
    SCOPED_TRACE(w.name);
    auto c = Config();
    std::shared_ptr<cspsessionhosts::SessionHostRuntime> r = runtime;
    w.change(c, r);
    auto made = NewProtocolHost(r, std::move(c));
    if (!w.want) {
      ASSERT_TRUE(made) << made.error();
      (*made)->closeRuntime();
      runtime->unregisterOwned(made->get());
      continue;
    }
    ASSERT_FALSE(made);
    EXPECT_ERROR(made.error(), w.want);
    // A refused host closed its listener.
    if (w.name != std::string_view("no listener")) {
      EXPECT_FALSE(cspcarrier::DialTCP(base::Context::Background(), address));
    }
  }
  other->Close();
}

// A join's intent frame, read whole to learn its mode, reaches the Join
// host from its first byte: the enrolment commits.
TEST_F(TCPProtocolHostTest, ADirectJoinEnrolsThroughTheJoinHost) {
  Start(Config());
  auto c = Dial();
  Enrol(*c);
  (void)c->Close();
  auto reports = CloseAndDrain();
  EXPECT_TRUE(Enrolled());
  EXPECT_EQ(Codes(reports), "");
  EXPECT_EQ(markedJoins.load(), 0) << "a direct join carries no bootstrap mark";
}

// In password mode a direct join is refused, while a login (its 0x31
// replayed) is served through to a committed channel.
TEST_F(TCPProtocolHostTest, PasswordModeRefusesADirectJoinAndServesALogin) {
  auto boot = runtime->supervisor()->BootGeneration().bytes();
  std::copy(boot.begin(), boot.end(), e.boot.begin());
  ASSERT_FALSE(e.Enroll(*persistence));
  auto loginStore = ASSERT_VALUE(cspsupervisor::NewVaultLoginStore(
      std::shared_ptr<cspsupervisor::VaultPersistence>(std::shared_ptr<void>(), persistence.get()),
      e.fx.companionKey.privateKey.view()));
  ASSERT_FALSE(loginStore.PersistOpaqueServerSetup(e.now, e.setup));

  auto c = Config();
  std::atomic<int> bootstraps{0}, authenticated{0}, disconnected{0};
  c.DirectBootstrap =
      [&](const base::Context&,
          std::unique_ptr<cspcarrier::Conn>) -> base::Result<std::unique_ptr<cspcarrier::Conn>> {
    ++bootstraps;
    return base::Fail("unused");
  };
  c.OnAuthenticated = [&] {
    ++authenticated;
    return base::Error();
  };
  c.OnDisconnected = [&] { ++disconnected; };
  Start(std::move(c));

  auto direct = Send(JoinFrame());
  auto report = NextReport();
  EXPECT_EQ(report.Protocol, cspsessionhosts::kProtocolJoin);
  EXPECT_EQ(report.Code, "PASSWORD_REQUIRED");
  EXPECT_TRUE(ReadsOnlyTheEnd(*direct));

  auto l = Dial();
  testkit::LoginDriver driver(e.fx.agentKey.privateKey.view(), e.LoginIntent(),
                              e.fx.companionKey.publicKey, e.enrollAgent->binding(), e.password);
  auto outcome = driver.RunToCommitted(*l, *l);
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_TRUE(outcome->committed);
  (void)l->CloseWrite();
  EXPECT_TRUE(ReadsOnlyTheEnd(*l));
  (void)CloseAndDrain();
  EXPECT_EQ(authenticated.load(), 1);
  EXPECT_EQ(disconnected.load(), 1);
  EXPECT_EQ(bootstraps.load(), 0);
}

TEST_F(TCPProtocolHostTest, UnknownFirstBytesAndModesAreRefused) {
  Start(Config());
  struct row {
    const char* name;
    base::Bytes bytes;
    std::string protocol, code;
  };
  const std::vector<row> rows = {
      {"first byte 0x02", {0x02, 0, 0, 0, 1, 0}, "", "PROTOCOL_REJECTED"},
      {"mode \"enroll\"", JoinFrame("enroll"), "", "PROTOCOL_REJECTED"},
      {"a join frame of 8193 bytes", {0x01, 0, 0, 0x20, 0x01}, "", "PROTOCOL_REJECTED"},
      {"a bootstrap without one",
       {0xF0},
       std::string(cspsessionhosts::kProtocolLANBootstrap),
       "LAN_DISABLED"},
  };
  for (const row& w : rows) {
    SCOPED_TRACE(w.name);
    auto c = Send(w.bytes);
    auto report = NextReport();
    EXPECT_EQ(report.Protocol, w.protocol);
    EXPECT_EQ(report.Code, w.code);
    EXPECT_TRUE(ReadsOnlyTheEnd(*c));
  }
}

// The bootstrap reads the stream after its 0xF0; a registry setup on it
// ends silently, a failed one is reported, and a join inside a passed one
// runs with the bootstrap mark.
TEST_F(TCPProtocolHostTest, TheBootstrapPathClassifiesItsInnerJoin) {
  auto c = Config();
  std::mutex mu;
  std::vector<int> firstBytes;
  c.DirectBootstrap = [&](const base::Context&, std::unique_ptr<cspcarrier::Conn> conn)
      -> base::Result<std::unique_ptr<cspcarrier::Conn>> {
    std::uint8_t b[1];
    if (base::ReadFull(*conn, b).err) return base::Fail("no byte");
    {
      std::lock_guard lock(mu);
      firstBytes.push_back(b[0]);
    }
    if (b[0] == 'S') return base::Fail(cspbootstrap::ErrDirectRegistrySetupCompleted);
    if (b[0] == 'J') return conn;  // the inner channel is the stream itself
    return base::Fail("wrong password");
  };
  Start(std::move(c));

  auto setup = Send(base::Bytes{0xF0, 'S'});
  EXPECT_TRUE(ReadsOnlyTheEnd(*setup));
  auto wrong = Send(base::Bytes{0xF0, 'x'});
  auto report = NextReport();  // the registry setup before it reported nothing
  EXPECT_EQ(report.Protocol, cspsessionhosts::kProtocolLANBootstrap);
  EXPECT_EQ(report.Code, "PASSWORD_REJECTED");
  EXPECT_TRUE(ReadsOnlyTheEnd(*wrong));

  auto inner = Send(base::Bytes{0xF0, 'J', 0x31});  // a login is no join
  report = NextReport();
  EXPECT_EQ(report.Protocol, cspsessionhosts::kProtocolLANBootstrap);
  EXPECT_EQ(report.Code, "PROTOCOL_REJECTED");

  auto joined = Send(base::Bytes{0xF0, 'J'});
  Enrol(*joined);
  (void)joined->Close();
  EXPECT_EQ(Codes(CloseAndDrain()), "");
  EXPECT_TRUE(Enrolled());
  EXPECT_EQ(markedJoins.load(), 1);
  std::lock_guard lock(mu);
  EXPECT_EQ(firstBytes, (std::vector<int>{'S', 'x', 'J', 'J'}));
}

// A controller that leaves inside the bootstrap while the person is asked
// ends its join at once: the prompt's context is cancelled (the join's time
// limit is not what ends it), the join is reported, and the same
// controller's next Join is asked afresh and enrols.
TEST_F(TCPProtocolHostTest, AControllerThatLeavesWhileAskedEndsItsJoinAndItsPrompt) {
  auto c = Config();
  c.DirectBootstrap = [](const base::Context&, std::unique_ptr<cspcarrier::Conn> conn)
      -> base::Result<std::unique_ptr<cspcarrier::Conn>> {
    std::uint8_t b[1];
    if (base::ReadFull(*conn, b).err) return base::Fail("no byte");
    return conn;  // the inner channel is the stream itself
  };
  std::mutex mu;
  std::condition_variable asked;
  int prompts = 0;
  base::Error firstEnd;
  bool firstEnded = false;
  c.JoinEnrollment = [&, this](const base::Context&) {
    cspsessionhosts::JoinEnrollmentConfig r;
    r.Consent = Request();
    r.Confirm = [&](const base::Context& ctx,
                    const cspsessionhosts::JoinConsentPrompt& prompt) -> Answer {
      int n = 0;
      {
        std::lock_guard lock(mu);
        n = ++prompts;
      }
      asked.notify_all();
      if (n == 1) {
        // Nobody answers: the prompt stays until the join ends it.
        (void)ctx.WaitFor(120s);
        std::lock_guard lock(mu);
        firstEnd = ctx.Err();
        firstEnded = true;
        asked.notify_all();
        return {"", "", false, base::Error()};
      }
      if (prompt.Access) (void)prompt.Access->Select(kChosen.Policy.Agent, kChosen.Policy.Media);
      return {prompt.SAS, "numeric_comparison", true, base::Error()};
    };
    r.Now = [this] { return e.now; };
    return r;
  };
  Start(std::move(c));

  auto left = Send(base::Bytes{0xF0, 'J'});
  testkit::JoinAgent first(e.fx.agentKey.privateKey.view(), e.fx.intent);
  ASSERT_FALSE(first.RunToReadyAck(*left, *left));
  {
    std::unique_lock lock(mu);
    asked.wait(lock, [&] { return prompts == 1; });
  }
  (void)left->Close();
  {
    std::unique_lock lock(mu);
    asked.wait(lock, [&] { return firstEnded; });
    EXPECT_TRUE(base::Is(firstEnd, base::ErrCanceled)) << firstEnd.Message();
  }
  auto report = NextReport();
  EXPECT_EQ(report.Protocol, cspsessionhosts::kProtocolLANBootstrap);
  EXPECT_EQ(report.Code, "JOIN_FAILED");

  // The same controller again, with the fresh intent a controller draws.
  auto intent = e.fx.intent;
  testkit::FreshJoinIntentIdentifiers(intent);
  auto again = Send(base::Bytes{0xF0, 'J'});
  testkit::JoinAgent agent(e.fx.agentKey.privateKey.view(), intent);
  ASSERT_FALSE(agent.RunToReadyAck(*again, *again));
  testkit::EnrollAgent enroll(e.password, e.agent, e.companion, agent.TranscriptHash(),
                              agent.Keys().AgentConfirmation.view());
  ASSERT_FALSE(enroll.RunOverStream(agent, *again, *again));
  (void)again->Close();
  EXPECT_EQ(Codes(CloseAndDrain()), "");
  EXPECT_TRUE(Enrolled());
  std::lock_guard lock(mu);
  EXPECT_EQ(prompts, 2);
}

// Sixteen idle connections from two hosts hold every slot: the seventeenth
// is closed at once and reported.
TEST_F(TCPProtocolHostTest, AConnectionBeyondTheRunLimitIsClosedAtOnce) {
  auto c = Config();
  c.ClassificationTimeout = 30s;
  Start(std::move(c));
  std::vector<std::unique_ptr<cspcarrier::Conn>> idle;
  for (int i = 0; i < cspsessionhosts::kProtocolHostRunLimit / 2; ++i) {
    idle.push_back(Dial());
    idle.push_back(ASSERT_VALUE(testkit::DialFrom("127.0.0.2", address)));
  }
  auto extra = ASSERT_VALUE(testkit::DialFrom("127.0.0.3", address));
  auto report = NextReport();
  EXPECT_EQ(report.Protocol, "");
  EXPECT_EQ(report.Code, "PRELOGIN_CAPACITY_REACHED");
  EXPECT_TRUE(ReadsOnlyTheEnd(*extra));
  (void)CloseAndDrain();
  for (auto& i : idle) EXPECT_TRUE(ReadsOnlyTheEnd(*i));
}

// Every flow's first frame is read under the classification deadline: a
// peer that stalls before it has sent one whole frame, whatever its first
// byte, is closed when the deadline passes (a login's is not left to the
// Login host's much longer time limit).
TEST_F(TCPProtocolHostTest, APeerThatStallsBeforeItsFirstFrameEndsAtTheClassificationDeadline) {
  auto c = Config();
  c.ClassificationTimeout = 200ms;
  Start(std::move(c));
  struct row {
    const char* name;
    base::Bytes bytes;
  };
  const std::vector<row> rows = {
      {"nothing", {}},
      {"a join's first byte", {0x01}},
      {"half a join frame", {0x01, 0, 0, 0, 100, 1, 2, 3}},
      {"a login's first byte", {0x31}},
      {"a login frame's header", {0x31, 0, 0, 0, 100}},
      {"half a login frame", {0x31, 0, 0, 0, 100, 1, 2, 3}},
  };
  for (const row& w : rows) {
    SCOPED_TRACE(w.name);
    auto peer = Send(w.bytes);
    auto report = NextReport();
    EXPECT_EQ(report.Protocol, "");
    EXPECT_EQ(report.Code, "PROTOCOL_REJECTED");
    EXPECT_TRUE(ReadsOnlyTheEnd(*peer));
  }
}

// The bootstrap gets the classification timeout for its first message (from
// its offer on), and a peer that hangs up ends it (and the enrolment it may
// wait for) at once.
TEST_F(TCPProtocolHostTest, ABootstrapHoldsTheClassificationTimeoutAndEndsWithItsPeer) {
  auto c = Config();
  c.ClassificationTimeout = 20s;
  std::optional<std::chrono::nanoseconds> handed;
  bool told = false;
  base::Error ended;
  c.DirectBootstrap =
      [&](const base::Context& ctx,
          std::unique_ptr<cspcarrier::Conn>) -> base::Result<std::unique_ptr<cspcarrier::Conn>> {
    if (const auto* first = ctx.Value(cspbootstrap::kFirstMessage)) {
      handed = first->within;
      told = bool(first->arrived);
    }
    // Bounded only for a broken run: the hang-up ends the context at once.
    ended = ctx.WaitFor(60s) ? ctx.Cause() : base::Error::Fixed("still running");
    return base::Fail(ended);
  };
  Start(std::move(c));
  auto peer = Send(base::Bytes{0xF0});
  (void)peer->Close();
  auto report = NextReport();
  EXPECT_EQ(report.Protocol, cspsessionhosts::kProtocolLANBootstrap);
  EXPECT_EQ(report.Code, "PASSWORD_REJECTED");
  EXPECT_ERROR(ended, rawendpoint::ErrPeerHungUp);
  ASSERT_TRUE(handed.has_value());
  EXPECT_EQ(*handed, 20s);
  EXPECT_TRUE(told);
}

// A bootstrap whose first message has arrived is in its exchange: a newcomer
// from the same host at its share does not replace it but is refused.
TEST_F(TCPProtocolHostTest, ABootstrapPastItsFirstMessageIsNotReplaced) {
  auto c = Config();
  c.MaximumActiveRuns = 2;  // a share of one
  std::latch spoken(1);
  std::atomic<bool> running{false};
  c.DirectBootstrap =
      [&](const base::Context& ctx,
          std::unique_ptr<cspcarrier::Conn>) -> base::Result<std::unique_ptr<cspcarrier::Conn>> {
    running = true;
    if (const auto* first = ctx.Value(cspbootstrap::kFirstMessage)) first->arrived();
    spoken.count_down();
    // Bounded only for a broken run: the peer's hang-up ends it.
    base::Error end = ctx.WaitFor(60s) ? ctx.Cause() : base::Error::Fixed("still running");
    running = false;
    return base::Fail(end);
  };
  Start(std::move(c));
  auto first = TESTKIT_MUST(testkit::DialFrom("127.0.0.2", address));
  ASSERT_FALSE(base::WriteAll(*first, base::Bytes{0xF0}));
  spoken.wait();
  auto newcomer = TESTKIT_MUST(testkit::DialFrom("127.0.0.2", address));
  EXPECT_TRUE(ReadsOnlyTheEnd(*newcomer));
  EXPECT_EQ(NextReport().Code, "PRELOGIN_CAPACITY_REACHED");
  EXPECT_TRUE(running.load());
  (void)first->Close();
  EXPECT_EQ(NextReport().Code, "PASSWORD_REJECTED");
}

// Sixteen idle connections from one host take only its half of the slots:
// each past the eighth replaces the one of that host that has waited
// longest, and a controller on another host logs in meanwhile.
TEST_F(TCPProtocolHostTest, OneHostsIdleConnectionsLeaveTheOtherHalfToOthers) {
  auto boot = runtime->supervisor()->BootGeneration().bytes();
  std::copy(boot.begin(), boot.end(), e.boot.begin());
  ASSERT_FALSE(e.Enroll(*persistence));
  auto loginStore = ASSERT_VALUE(cspsupervisor::NewVaultLoginStore(
      std::shared_ptr<cspsupervisor::VaultPersistence>(std::shared_ptr<void>(), persistence.get()),
      e.fx.companionKey.privateKey.view()));
  ASSERT_FALSE(loginStore.PersistOpaqueServerSetup(e.now, e.setup));
  auto c = Config();
  c.ClassificationTimeout = 30s;
  Start(std::move(c));

  // Each sends a login's first byte and no more. The host accepts in the
  // order of the dials, so all sixteen are in before the controller.
  std::vector<std::unique_ptr<cspcarrier::Conn>> idle;
  for (int i = 0; i < cspsessionhosts::kProtocolHostRunLimit; ++i) {
    idle.push_back(ASSERT_VALUE(testkit::DialFrom("127.0.0.2", address)));
    ASSERT_FALSE(base::WriteAll(*idle.back(), base::Bytes{0x31}));
  }
  auto l = Dial();
  testkit::LoginDriver driver(e.fx.agentKey.privateKey.view(), e.LoginIntent(),
                              e.fx.companionKey.publicKey, e.enrollAgent->binding(), e.password);
  auto outcome = driver.RunToCommitted(*l, *l);
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_TRUE(outcome->committed);
  (void)l->CloseWrite();
  EXPECT_TRUE(ReadsOnlyTheEnd(*l));
  for (int i = 0; i < cspsessionhosts::kProtocolHostRunLimit / 2; ++i)
    EXPECT_TRUE(ReadsOnlyTheEnd(*idle[std::size_t(i)])) << "the idle connection " << i;
  auto reports = CloseAndDrain();
  EXPECT_EQ(Codes(reports).find("PRELOGIN_CAPACITY_REACHED"), std::string::npos) << Codes(reports);
}

// An idle connection is closed when classification times out, and its slot
// serves the next one.
TEST_F(TCPProtocolHostTest, AnIdleConnectionEndsAtTheClassificationTimeoutAndFreesItsSlot) {
  auto c = Config();
  c.MaximumActiveRuns = 1;
  c.ClassificationTimeout = 200ms;
  Start(std::move(c));
  auto idle = Dial();
  EXPECT_TRUE(ReadsOnlyTheEnd(*idle));
  EXPECT_EQ(NextReport().Code, "PROTOCOL_REJECTED");
  // The slot comes back just after the close the client has seen, so a dial
  // at once may still find it taken, and is refused at once.
  cspcompanionrecords::ProtocolHostError report;
  for (int attempt = 0; attempt < 1000; ++attempt) {
    auto next = Send(base::Bytes{0xF0});
    report = NextReport();
    if (report.Code != "PRELOGIN_CAPACITY_REACHED") break;
  }
  EXPECT_EQ(report.Code, "LAN_DISABLED");
}

// After the listener is retired a session in progress finishes, then Done;
// a retired listener is no failure.
TEST_F(TCPProtocolHostTest, ARetiredListenerLetsTheRunningSessionFinish) {
  auto c = Config();
  std::latch entered(1), release(1);
  c.DirectBootstrap =
      [&](const base::Context&,
          std::unique_ptr<cspcarrier::Conn>) -> base::Result<std::unique_ptr<cspcarrier::Conn>> {
    entered.count_down();
    release.wait();
    return base::Fail(cspbootstrap::ErrDirectRegistrySetupCompleted);
  };
  Start(std::move(c));
  auto running = Send(base::Bytes{0xF0});
  entered.wait();
  host->retireListener();
  EXPECT_FALSE(cspcarrier::DialTCP(base::Context::Background(), address));
  EXPECT_FALSE(host->Done().Notified());
  release.count_down();
  ASSERT_FALSE(host->Done().Wait(base::Context::Background()));
  std::vector<cspcompanionrecords::ProtocolHostError> left;
  while (auto r = host->Errors().Receive()) left.push_back(*r);
  EXPECT_EQ(Codes(left), "");
  EXPECT_TRUE(ReadsOnlyTheEnd(*running));
}

// A listener whose accept fails at once while the socket beneath still
// listens.
class FailingAcceptListener final : public cspcarrier::TCPListener {
 public:
  explicit FailingAcceptListener(std::unique_ptr<cspcarrier::TCPListener> inner)
      : inner_(std::move(inner)) {}
  base::Result<std::unique_ptr<cspcarrier::Conn>> Accept(const base::Context&) override {
    return base::Fail(base::Error::Fixed("accept failed"));
  }
  cspcarrier::NetAddress Addr() const override { return inner_->Addr(); }
  void Close() override { inner_->Close(); }

 private:
  std::unique_ptr<cspcarrier::TCPListener> inner_;
};

// An accept loop that ended before the close no longer has its listener
// closed by it: it closes the listener itself, so the port refuses.
TEST_F(TCPProtocolHostTest, AnEndedAcceptLoopStopsListening) {
  auto c = Config();
  c.Listener = std::make_unique<FailingAcceptListener>(std::move(c.Listener));
  Start(std::move(c));
  ASSERT_FALSE(host->Done().Wait(base::Context::Background()));
  host->closeRuntime();
  EXPECT_FALSE(cspcarrier::DialTCP(base::Context::Background(), address));
}

// Reports nobody reads are dropped once the channel is full; no connection
// task waits for a reader.
TEST_F(TCPProtocolHostTest, UnreadReportsAreDroppedAndNoTaskBlocks) {
  Start(Config());
  for (int i = 0; i < 40; ++i) {
    auto c = Send(base::Bytes{0x02});
    EXPECT_TRUE(ReadsOnlyTheEnd(*c)) << "connection " << i;
  }
  auto held = CloseAndDrain();
  EXPECT_EQ(held.size(), static_cast<std::size_t>(cspsessionhosts::kProtocolHostRunLimit));
}

TEST(DirectBootstrapMark, OnlyTheTrueMarkCounts) {
  const auto background = base::Context::Background();
  EXPECT_FALSE(directBootstrapAuthenticated(background));
  EXPECT_FALSE(
      directBootstrapAuthenticated(base::WithValue(background, directBootstrapContextKey, false)));
  auto marked = base::WithValue(background, directBootstrapContextKey, true);
  EXPECT_TRUE(directBootstrapAuthenticated(marked));
  EXPECT_TRUE(directBootstrapAuthenticated(base::WithCancel(marked).ctx));
}

}  // namespace
}  // namespace cspcompanionruntime
