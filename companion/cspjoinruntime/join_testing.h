// Test support (tests only): a connection over a real socket pair whose
// deadlines are recorded, the other end for the agent peer, and the join
// configuration of the join fixture's companion.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "companion/cspcarrier/tcp.h"
#include "companion/cspjoinruntime/join.h"
#include "testkit/error_assert.h"
#include "testkit/join_agent.h"
#include "testkit/join_fixture.h"
#include "testkit/join_manager.h"
#include "testkit/recording_conn.h"
#include "testkit/socketpair.h"

namespace cspjoinruntime::testing_util {

using testkit::RecordingConn;

class JoinRuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    issued = static_cast<std::int64_t>(fx.intent.IssuedAtMS);
    now = cspjoinflow::Time::FromUnixNanos(issued * 1000000);
    FreshPair();
    manager = testkit::NewJoinManager(fx, boot);
  }
  void FreshPair() {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    conn = std::make_unique<RecordingConn>(
        ASSERT_VALUE(cspcarrier::ConnFromSocket(platform::Fd(fds[0]))));
    peer = std::make_unique<testkit::FdStream>(fds[1]);
  }

  // The fixture's agent, authenticated with `effect` (the commit at `now`
  // when none is given).
  CompanionJoinConfig Config() {
    CompanionJoinConfig c;
    c.Manager = manager.get();
    c.EffectiveGrantDigest = grant;
    c.Confirm = [this](const cspjoinflow::OfferSummary& s, const std::string& sas,
                       const std::array<std::uint8_t, 32>&) {
      summaries.push_back(s);
      if (OnConfirm) OnConfirm();
      return std::make_tuple(comparedSAS ? *comparedSAS : sas, mechanism, consent, consentError);
    };
    c.AuthenticateIntent = [this](base::ByteView, cspjoinflow::Time) {
      return NewAuthenticatedBinding(
          effect ? effect : [this](const CommitStep& step) { return step(now); },
          fx.AgentBinding());
    };
    c.Now = [this] { return now; };
    return c;
  }

  // Runs `companion` on its own task while `agent` plays the other end on
  // this one; the companion's end is shut for writing when it is done, so a
  // waiting agent sees the end.
  template <typename R>
  R Run(const std::function<R()>& companion, const std::function<void(testkit::FdStream&)>& agent) {
    std::optional<R> result;
    std::jthread task([&] {
      result.emplace(companion());
      conn->CloseWrite();
    });
    agent(*peer);
    task.join();
    return std::move(*result);
  }

  testkit::JoinFixture fx;
  std::int64_t issued = 0;
  cspjoinflow::Time now;
  std::array<std::uint8_t, 16> boot{7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7};
  base::Bytes grant = base::Bytes(32, 0x33);
  std::unique_ptr<cspjoinflow::Manager> manager;
  std::unique_ptr<RecordingConn> conn;
  std::unique_ptr<testkit::FdStream> peer;

  AuthorityEffect effect;
  std::optional<std::string> comparedSAS;  // none: the SAS shown
  std::string mechanism = "numeric_comparison";
  bool consent = true;
  base::Error consentError;
  std::function<void()> OnConfirm;
  std::vector<cspjoinflow::OfferSummary> summaries;
};

// A reconciliation join driven in-process: the companion's context and the
// agent whose transport is the other end of it.
struct ReconciliationPair {
  testkit::JoinFixture fx;
  std::unique_ptr<cspjoinflow::Manager> manager;
  std::unique_ptr<testkit::JoinAgent> agent;
  cspjoinflow::CompanionReconciliationContext ctx;

  ReconciliationPair() {
    const std::array<std::uint8_t, 16> boot{7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7};
    manager = testkit::NewJoinManager(fx, boot);
    cspwire::JoinIntentBody intent = fx.intent;
    intent.Mode = std::string(cspwire::kJoinModeReconcilePrepared);
    agent = std::make_unique<testkit::JoinAgent>(fx.agentKey.privateKey.view(), intent);
    const auto now =
        cspjoinflow::Time::FromUnixNanos(static_cast<std::int64_t>(fx.intent.IssuedAtMS) * 1000000);
    auto accepted = ASSERT_VALUE(manager->AcceptIntent(
        ASSERT_VALUE(agent->Intent()), fx.AgentBinding(), base::Bytes(32, 0x33), now));
    const auto id = accepted.Summary.OfferID;
    EXPECT_FALSE(agent->AcceptOffer(accepted.Offer));
    auto noise =
        ASSERT_VALUE(manager->ConsumeNoiseMessage1(id, ASSERT_VALUE(agent->NoiseMessage1()), now));
    EXPECT_FALSE(agent->ReadNoiseMessage2(noise.Message2));
    EXPECT_FALSE(agent->ReadCompanionBind(
        ASSERT_VALUE(manager->VerifyAgentBind(id, ASSERT_VALUE(agent->AgentBind()), now))));
    EXPECT_FALSE(agent->ReadCompanionReady(
        ASSERT_VALUE(manager->VerifyAgentFinished(id, ASSERT_VALUE(agent->AgentFinished()), now))));
    auto ack =
        ASSERT_VALUE(manager->VerifyAgentReadyAck(id, ASSERT_VALUE(agent->AgentReadyAck()), now));
    EXPECT_FALSE(manager->ConfirmSASAndLocalY(id, ack.SAS, "numeric_comparison", now));
    ctx = ASSERT_VALUE(manager->TakeReconciliationContext(id, now));
  }
};

}  // namespace cspjoinruntime::testing_util
