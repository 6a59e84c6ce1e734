// The TCP protocol host's limits on a real listener on 127.0.0.1: the run
// limit and each host's share of it, the classification deadline, the
// bootstrap's first message, and how the host ends when its listener is
// retired, its accept loop ends or nobody reads its reports.
#include "companion/cspcompanionruntime/tcp_protocol_host.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <optional>
#include <string>
#include <vector>

#include "companion/attachsupervisor/companion_supervisor.h"
#include "companion/cspbootstrap/direct.h"
#include "companion/cspbootstrap/registry_session.h"
#include "companion/cspcarrier/tcp.h"
#include "companion/cspsessionhosts/protocol_classification.h"
#include "companion/cspsessionhosts/protocol_host.h"
#include "companion/cspsessionhosts/tcp_protocol_host_fixture_testing.h"
#include "companion/cspsupervisor/vault_login_store.h"
#include "companion/rawendpoint/hangup_watch.h"
#include "testkit/dial_from.h"
#include "testkit/error_assert.h"
#include "testkit/login_driver.h"

namespace cspcompanionruntime {
namespace {

using namespace std::chrono_literals;
using cspsessionhosts::tcp_protocol_host_test::Answer;
using cspsessionhosts::tcp_protocol_host_test::Codes;
using cspsessionhosts::tcp_protocol_host_test::kChosen;
using cspsessionhosts::tcp_protocol_host_test::ReadsOnlyTheEnd;
using cspsessionhosts::tcp_protocol_host_test::TCPProtocolHostTest;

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

}  // namespace
}  // namespace cspcompanionruntime
