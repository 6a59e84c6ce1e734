// The opening attempt's end: aborting closes the carrier it holds.
#include "companion/csprelay/opening_attempt.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/timer_testing.h"
#include "companion/cspcarrier/tcp.h"
#include "companion/csprelay/post_join_testing.h"
#include "testkit/error_assert.h"
#include "testkit/gated_conn.h"

namespace csprelay {
namespace {

using namespace std::chrono_literals;

class OpeningAttemptTest : public PostJoinFixture {};

// A carrier's close may wait on a peer that takes no more bytes (its closing
// alert), so the abort runs off the timer thread, whether the attempt's
// context ended or its continuous clock ran past the budget.
TEST_F(OpeningAttemptTest, AbortClosesTheCarrierOffTheTimerThread) {
  PlainScene();
  for (bool clockRunsOut : {false, true}) {
    SCOPED_TRACE(clockRunsOut ? "the clock runs out" : "the context ends");
    JumpingClock clock;
    ClientConfig config{nullptr, nullptr, &clock, [] { return base::SystemWallClock().Now(); },
                        nullptr};
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    auto attempt = ASSERT_VALUE(OpeningAttempt::Begin(ctx, config, scene.Trust));
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    auto carrier = std::make_shared<testkit::GatedConn>(
        ASSERT_VALUE(cspcarrier::ConnFromSocket(platform::Fd(fds[0]))));
    carrier->HoldCloses();
    ASSERT_FALSE(attempt->Aborter().bind(carrier));

    if (clockRunsOut) {
      clock.offsetNanos = std::chrono::nanoseconds(11s).count();  // a suspend
    } else {
      cancel();
    }
    EXPECT_TRUE(carrier->CloseHeld());
    const bool timerFree = base::timer_testing::ServesWithin(base::SharedTimers(), 10s);
    carrier->Open();
    EXPECT_TRUE(timerFree) << "the close held the timer thread";
    EXPECT_TRUE(attempt->Ctx().Done());
    attempt.reset();
    cancel();
    ::close(fds[1]);
  }
}

}  // namespace
}  // namespace csprelay
