// The TCP protocol host serving a controller through to the Join host and
// the Login host: a direct enrolment, a login in password mode, and a
// controller that leaves while the person is asked.
#include "companion/cspcompanionruntime/tcp_protocol_host.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "companion/attachsupervisor/companion_supervisor.h"
#include "companion/cspsessionhosts/local_access_selection.h"
#include "companion/cspsessionhosts/protocol_classification.h"
#include "companion/cspsessionhosts/protocol_host.h"
#include "companion/cspsessionhosts/tcp_protocol_host_fixture_testing.h"
#include "companion/cspsupervisor/vault_login_store.h"
#include "testkit/enroll_agent.h"
#include "testkit/error_assert.h"
#include "testkit/join_agent.h"
#include "testkit/lan_controller_intents.h"
#include "testkit/login_driver.h"

namespace cspcompanionruntime {
namespace {

using namespace std::chrono_literals;
using cspsessionhosts::tcp_protocol_host_test::Answer;
using cspsessionhosts::tcp_protocol_host_test::Codes;
using cspsessionhosts::tcp_protocol_host_test::kChosen;
using cspsessionhosts::tcp_protocol_host_test::ReadsOnlyTheEnd;
using cspsessionhosts::tcp_protocol_host_test::TCPProtocolHostTest;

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

}  // namespace
}  // namespace cspcompanionruntime
