// Join host runs that end early: the host's close, concurrent runs sharing
// its limit, the carrier's end and the refused or aborted reconciliations.
#include <gtest/gtest.h>

#include <atomic>
#include <optional>

#include "companion/attachsupervisor/attachsupervisor_testing.h"
#include "companion/cspjoinruntime/join.h"
#include "companion/cspsessionhosts/join_host_run_testing.h"
#include "companion/cspwire/frame.h"
#include "testkit/socketpair.h"

namespace cspsessionhosts {
namespace {

using testing::Answer;
using testing::carrierConn;
using testing::JoinHostRunTest;

// Closing the host while the person's prompt is open ends the run; a run
// after the close is refused at its connection, which is closed.
TEST_F(JoinHostRunTest, CloseEndsARunWaitingForThePromptAndRefusesLaterRuns) {
  Build();
  auto held = std::make_shared<HeldPrompts>(1);  // kept open past the join
  HoldPrompts(held);
  std::optional<base::Result<JoinEnrollmentResult>> result;
  std::jthread run([&] {
    result.emplace(Join(RunConfig(), [this](cspcarrier::Conn& s) {
      ASSERT_FALSE(joinAgent->RunToReadyAck(s, s));
    }));
  });
  held->prompted.wait();
  host->closeRuntime();
  run.join();
  ASSERT_TRUE(result && !*result);
  EXPECT_EQ(result->error().Message(), "Companion Join authentication failed");
  held->released.count_down();  // the late answer is dropped
  held->answered.wait();
  EXPECT_TRUE(runtime->Proposed().empty());

  auto [late, peer] = testkit::SocketPair();
  auto lateConn = std::shared_ptr<cspcarrier::Conn>(
      ASSERT_VALUE(cspcarrier::ConnFromSocket(platform::Fd(::dup(late->fd())))));
  late.reset();
  auto refused = host->Run(lateConn, RunConfig());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "Companion Join Host unavailable");
  std::uint8_t byte = 0;
  EXPECT_EQ(peer->Read(base::MutableByteView(&byte, 1)).n, 0) << "closed: the peer sees the end";
}

// Eight controllers join at once on one host with room for one attachment:
// one commits, the others are refused at the proposal. Then eight more wait
// at their prompts when the host closes: each run ends, no prompt task is
// left and nothing more was proposed.
TEST_F(JoinHostRunTest, ConcurrentJoinsShareTheAttachmentLimitAndEndWithTheHost) {
  constexpr int kRuns = 8;
  // A handed-over join keeps its place in the manager until its offer
  // expires: room for both rounds.
  auto config = HostConfig();
  config.MaximumPending = 2 * kRuns;
  host = ASSERT_VALUE(NewJoinHost(runtime, std::move(config), nullptr));
  auto intentOf = [this](int i) {
    cspwire::JoinIntentBody intent = e.fx.intent;
    intent.IntentID = base::NullableBytes(base::Bytes(32, static_cast<std::uint8_t>(0x40 + i)));
    return intent;
  };
  // Each run on its own accepted connection, closed by its caller after the
  // run as a protocol host does.
  auto serve = [this](int runs, std::vector<base::Result<JoinEnrollmentResult>>& results) {
    std::vector<std::jthread> tasks;
    std::mutex mu;
    for (int i = 0; i < runs; ++i) {
      auto accepted = listener->Accept(base::Context::Background());
      ASSERT_TRUE(accepted) << accepted.error();
      std::shared_ptr<cspcarrier::Conn> conn(std::move(*accepted));
      tasks.emplace_back([this, conn, &results, &mu] {
        auto result = host->Run(conn, RunConfig());
        (void)conn->Close();
        std::lock_guard lock(mu);
        results.push_back(std::move(result));
      });
    }
  };

  {
    std::vector<std::jthread> controllers;
    for (int i = 0; i < kRuns; ++i) {
      controllers.emplace_back([this, i, &intentOf] {
        testkit::JoinAgent agent(e.fx.agentKey.privateKey.view(), intentOf(i));
        auto s = ASSERT_VALUE(cspcarrier::DialTCP(base::Context::Background(), listener->Addr()));
        if (agent.RunToReadyAck(*s, *s)) return;  // refused
        testkit::EnrollAgent enroll(e.password, e.agent, e.companion, agent.TranscriptHash(),
                                    agent.Keys().AgentConfirmation.view());
        (void)enroll.RunOverStream(agent, *s, *s);
      });
    }
    std::vector<base::Result<JoinEnrollmentResult>> results;
    serve(kRuns, results);
    controllers.clear();
    int committed = 0;
    for (const auto& r : results) committed += r.has_value();
    EXPECT_EQ(committed, 1);
    EXPECT_EQ(results.size(), static_cast<std::size_t>(kRuns));
  }
  const auto proposedBefore = runtime->Proposed().size();

  auto held = std::make_shared<HeldPrompts>(kRuns);
  HoldPrompts(held);
  std::vector<base::Result<JoinEnrollmentResult>> results;
  {
    std::vector<std::jthread> controllers;
    for (int i = 0; i < kRuns; ++i) {
      controllers.emplace_back([this, i, &intentOf] {
        testkit::JoinAgent agent(e.fx.agentKey.privateKey.view(), intentOf(kRuns + i));
        auto s = ASSERT_VALUE(cspcarrier::DialTCP(base::Context::Background(), listener->Addr()));
        (void)agent.RunToReadyAck(*s, *s);
      });
    }
    std::jthread server([&] { serve(kRuns, results); });
    held->prompted.wait();
    host->closeRuntime();
  }
  ASSERT_EQ(results.size(), static_cast<std::size_t>(kRuns));
  for (const auto& r : results) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "Companion Join authentication failed");
  }
  held->released.count_down();
  held->answered.wait();  // every abandoned prompt task has its answer and ends
  EXPECT_EQ(runtime->Proposed().size(), proposedBefore);
  EXPECT_EQ(runtime->supervisor()->ActiveAttachmentOverviews().size(), 1u);
}

// The carrier's end ends the join: the open prompt is cancelled.
TEST_F(JoinHostRunTest, TheCarriersEndEndsTheJoin) {
  Build();
  std::shared_ptr<carrierConn> wrapped;
  Wrap = [&](std::shared_ptr<cspcarrier::Conn> inner) {
    wrapped = std::make_shared<carrierConn>(std::move(inner));
    return std::static_pointer_cast<cspcarrier::Conn>(wrapped);
  };
  base::Context prompt;
  auto held = std::make_shared<HeldPrompts>(1);
  HoldPrompts(held, [&](const base::Context& ctx) {  // runs while the join waits
    prompt = ctx;
    wrapped->EndCarrier();
  });
  auto result = Join(RunConfig(),
                     [this](cspcarrier::Conn& s) { ASSERT_FALSE(joinAgent->RunToReadyAck(s, s)); });
  held->released.count_down();
  held->answered.wait();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Message(), "Companion Join authentication failed");
  // Ended by the carrier, not by the run's limit.
  EXPECT_TRUE(base::Is(prompt.Err(), base::ErrCanceled)) << prompt.Err();
  EXPECT_TRUE(runtime->Proposed().empty());
}

// A reconciliation ends with its carrier as a join does: the open prompt's
// context has ended by the time the carrier's end returns.
TEST_F(JoinHostRunTest, TheCarriersEndEndsAReconciliation) {
  Build();
  cspwire::JoinIntentBody intent = e.fx.intent;
  intent.Mode = std::string(cspwire::kJoinModeReconcilePrepared);
  joinAgent = std::make_unique<testkit::JoinAgent>(e.fx.agentKey.privateKey.view(), intent);
  std::shared_ptr<carrierConn> wrapped;
  std::atomic<bool> endedWithCarrier{false};
  auto held = std::make_shared<HeldPrompts>(1);
  HoldPrompts(held, [&](const base::Context& ctx) {
    wrapped->EndCarrier();
    endedWithCarrier = ctx.Done();
  });
  std::jthread controller([&] {
    auto s = ASSERT_VALUE(cspcarrier::DialTCP(base::Context::Background(), listener->Addr()));
    (void)joinAgent->RunToReadyAck(*s, *s);
  });
  auto accepted = ASSERT_VALUE(listener->Accept(base::Context::Background()));
  wrapped = std::make_shared<carrierConn>(std::shared_ptr<cspcarrier::Conn>(std::move(accepted)));
  base::Error err;
  std::jthread run([&] { err = host->RunPreparedReconciliation(wrapped, RunConfig()); });
  held->prompted.wait();
  EXPECT_TRUE(endedWithCarrier.load());
  held->released.count_down();
  held->answered.wait();
  (void)wrapped->Close();  // a run that went on past the prompt ends here
  run.join();
  controller.join();
  EXPECT_EQ(err.Message(), "Companion prepared reconciliation authentication failed");
}

TEST_F(JoinHostRunTest, APreparedReconciliationIsRefusedBeforeAnyFrame) {
  Build();
  auto [a, peer] = testkit::SocketPair();
  auto conn = std::shared_ptr<cspcarrier::Conn>(
      ASSERT_VALUE(cspcarrier::ConnFromSocket(platform::Fd(::dup(a->fd())))));
  a.reset();
  auto config = RunConfig();
  config.Consent.CompanionName = "Another";
  EXPECT_EQ(host->RunPreparedReconciliation(conn, std::move(config)).Message(),
            "Companion reconciliation consent target rejected");
  config = RunConfig();
  config.Confirm = nullptr;
  EXPECT_EQ(host->RunPreparedReconciliation(conn, std::move(config)).Message(),
            "Companion prepared reconciliation Host unavailable");
  host->closeRuntime();
  EXPECT_EQ(host->RunPreparedReconciliation(conn, RunConfig()).Message(),
            "Companion prepared reconciliation Host unavailable");
}

// A reconciliation run whose controller asks for a new enrolment is refused
// in its consent step: the person is never asked.
TEST_F(JoinHostRunTest, AReconciliationOfAnEnrolmentOfferIsRefusedWithoutAPrompt) {
  auto callbacks = std::make_shared<testkit::RecordingJoinRunCallbacks>();
  Build(callbacks);
  int prompted = 0;
  Confirm = [&](const base::Context&, const JoinConsentPrompt& p) -> Answer {
    ++prompted;
    return {p.SAS, "numeric_comparison", true, base::Error()};
  };
  std::jthread controller([&] {
    auto s = ASSERT_VALUE(cspcarrier::DialTCP(base::Context::Background(), listener->Addr()));
    (void)joinAgent->RunToReadyAck(*s, *s);
  });
  auto accepted = ASSERT_VALUE(listener->Accept(base::Context::Background()));
  std::shared_ptr<cspcarrier::Conn> conn(std::move(accepted));
  base::Error err = host->RunPreparedReconciliation(conn, RunConfig());
  (void)conn->CloseWrite();
  controller.join();
  EXPECT_EQ(err.Message(), "Companion prepared reconciliation authentication failed");
  auto answers = callbacks->Answers();
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(std::get<3>(answers[0]).Message(), "Companion reconciliation Join mode rejected");
  EXPECT_FALSE(std::get<2>(answers[0]));
  EXPECT_EQ(prompted, 0);
}

// A join on the post-join path opens its enrolment after the generation; a
// failure past that point aborts it (never completes it), revokes the
// attachment, and the host's close closes the owner.
TEST_F(JoinHostRunTest, AFailureAfterThePostJoinEnrolmentOpenedAbortsIt) {
  auto owner = std::make_shared<testkit::FakePostJoinOwner>();
  Build(nullptr, owner);
  // The owner's empty record is refused by the enrolment exchange it opens.
  auto result = Join(RunConfig(),
                     [this](cspcarrier::Conn& s) { ASSERT_FALSE(joinAgent->RunToReadyAck(s, s)); });
  ASSERT_FALSE(result);
  EXPECT_EQ(owner->Enrollments(), 1);
  EXPECT_EQ(owner->Aborts(), 1);
  EXPECT_EQ(owner->Completions(), 0);
  auto proposed = runtime->Proposed();
  ASSERT_EQ(proposed.size(), 1u);
  EXPECT_EQ(proposed.back()->State(), attachsupervisor::AttachmentState::kRevoked);
  EXPECT_FALSE(owner->Closed());
  host->closeRuntime();
  EXPECT_TRUE(owner->Closed());
}

}  // namespace
}  // namespace cspsessionhosts
