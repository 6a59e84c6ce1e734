// Logins that race on one manager: the repeated checks after resolution,
// the pending limit, Close against the OPAQUE steps, and the handoff's value
// going to exactly one side.
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <latch>
#include <thread>
#include <vector>

#include "companion/csploginflow/login_flow_testing.h"
#include "companion/csploginflow/manager.h"
#include "testkit/error_assert.h"

namespace csploginflow {
namespace {

using testing_util::ControllerSteps;
using testing_util::LoginFlowTest;

class ConcurrencyTest : public LoginFlowTest {};

TEST_F(ConcurrencyTest, TheSameIntentOnTwoTasksMakesOneSession) {
  auto m = NewManager(ManagerConfig());
  // Both resolve before either re-checks: the second is refused at the re-check.
  std::barrier bothResolving(2);
  cached->onResolve = [&] { bothResolving.arrive_and_wait(); };
  const base::Bytes intent = Signed(IntentAt(NowMS()));
  std::atomic<int> accepted{0};
  {
    std::vector<std::jthread> tasks;
    for (int i = 0; i < 2; ++i)
      tasks.emplace_back([&] {
        if (m->AcceptIntent(intent, now)) accepted.fetch_add(1);
      });
  }
  EXPECT_EQ(cached->resolves.load(), 2);
  EXPECT_EQ(accepted.load(), 1);
  EXPECT_EQ(ManagerTestPeer::Sessions(*m), 1u);
  EXPECT_EQ(ManagerTestPeer::Intents(*m), 1u);
}

TEST_F(ConcurrencyTest, ThePendingLimitHoldsUnderConcurrency) {
  Config c = ManagerConfig();
  c.MaximumPending = 3;
  auto m = NewManager(c);
  std::vector<base::Bytes> intents;
  for (int i = 0; i < 8; ++i) intents.push_back(Signed(IntentAt(NowMS(), std::uint8_t(0x80 + i))));
  std::latch start(8);
  std::atomic<int> accepted{0};
  {
    std::vector<std::jthread> tasks;
    for (int i = 0; i < 8; ++i)
      tasks.emplace_back([&, i] {
        start.arrive_and_wait();
        if (m->AcceptIntent(intents[i], now)) accepted.fetch_add(1);
      });
  }
  EXPECT_EQ(accepted.load(), 3);
  EXPECT_EQ(ManagerTestPeer::Sessions(*m), 3u);
}

TEST_F(ConcurrencyTest, CloseDuringTheOpaqueStepsEndsTheLogin) {
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    auto m = NewManager(ManagerConfig());
    ControllerSteps login(e, IntentAt(NowMS()));
    ASSERT_FALSE(login.Accept(*m, now));
    std::latch start(2);
    base::Error opaque;
    std::jthread steps([&] {
      start.arrive_and_wait();
      opaque = login.Opaque(*m, now);
    });
    std::jthread closer([&] {
      start.arrive_and_wait();
      EXPECT_FALSE(m->Close());
    });
    steps.join();
    closer.join();
    if (opaque) {
      EXPECT_TRUE(base::Is(opaque, ErrLoginUnavailable)) << opaque;
    }
    EXPECT_FALSE(m->State(login.offer).second);
    EXPECT_TRUE(
        base::Is(testkit::ErrorOf(m->ReceiveAgentBind(login.offer, base::Bytes(80, 1), now)),
                 ErrLoginUnavailable));
  }
}

// Consume races a session ending (expiry found by a lookup, or Close): the
// value goes either to the consumer, with its channel open, or to the
// disposal, which closes it; never both.
TEST_F(ConcurrencyTest, ConsumeAgainstExpiryAndCloseGivesTheValueToOneSide) {
  struct Row {
    const char* name;
    std::function<void(Manager&, const OfferID&, base::WallTime expiry)> end;
  } rows[] = {
      {"expiry",
       [](Manager& m, const OfferID& offer, base::WallTime expiry) {
         (void)m.TakeConnectedChannelResult(offer, *expiry.Add(std::chrono::milliseconds(1)));
       }},
      {"close", [](Manager& m, const OfferID&, base::WallTime) { m.Close(); }},
  };
  for (const Row& row : rows) {
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE(row.name);
      auto m = NewManager(ManagerConfig());
      ControllerSteps login(e, IntentAt(NowMS(), std::uint8_t(0x90 + round)));
      ASSERT_TRUE(login.ToCommitted(*m, now));
      auto handoff = ASSERT_VALUE(m->TakeConnectedChannelResult(login.offer, now));
      std::latch start(2);
      std::optional<ConnectedChannelResult> value;
      bool consumed = false;
      std::jthread consumer([&] {
        start.arrive_and_wait();
        auto [v, ok] = csploginhandoff::Consume(handoff, now);
        consumed = ok;
        value = std::move(v);
      });
      std::jthread ender([&] {
        start.arrive_and_wait();
        row.end(*m, login.offer, login.summary.ExpiresAt);
      });
      consumer.join();
      ender.join();
      EXPECT_FALSE(handoff->holds());
      if (consumed) {
        ASSERT_TRUE(value && value->Channel);
        EXPECT_FALSE(value->Channel->closed()) << "a consumed channel is the consumer's";
      } else {
        EXPECT_FALSE(value.has_value());
      }
    }
  }
}

}  // namespace
}  // namespace csploginflow
