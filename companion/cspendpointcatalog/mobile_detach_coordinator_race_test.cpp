// The coordinator's detach on real threads against a channel ending and the
// supervisor's tick, each wait bounded by a watchdog so that a deadlock
// fails instead of hanging. Run under ThreadSanitizer as well.
#include <gtest/gtest.h>

#include <future>
#include <latch>

#include "companion/cspendpointcatalog/mobile_detach_coordinator_testing.h"
#include "testkit/error_assert.h"

namespace cspendpointcatalog {
namespace {

using namespace testing_util;
using attachsupervisor::testing_util::Watchdog;

const base::Context kBackground = base::Context::Background();

// The detach holds finalization leases on the channels and the stream locks
// across the supervisor's lease entry while the channel of one attachment
// ends and the tick runs. Whatever wins, the gate and the records agree:
// either the detach rolled back before its commit (OPEN, nothing written) or
// it went all the way (DETACHED).
TEST(MobileCoordinatorRace, DetachAgainstAChannelEndingAndTheTick) {
  int detached = 0;
  for (int round = 0; round < 24; ++round) {
    SCOPED_TRACE(round);
    auto io = std::make_shared<cspvault::MemoryRootIO>();
    auto store = ASSERT_VALUE(CreateVault("/memory/vault", io));
    {
      CoordinatorRun r(store);
      ASSERT_FALSE(r.startError);
      r.Serve(0xA1);
      r.Serve(0xA2);
      const std::uint64_t generation = r.GateGeneration();
      const auto& ending = r.served[round % 2];
      std::latch go(3);
      auto detach = std::async(std::launch::async, [&] {
        go.arrive_and_wait();
        return r.DetachNow(&kBackground);
      });
      auto end = std::async(std::launch::async, [&] {
        go.arrive_and_wait();
        return r.sup->EndChannelSession(ending.Attachment->ID, ending.Channel->ID, r.Time());
      });
      auto tick = std::async(std::launch::async, [&] {
        go.arrive_and_wait();
        for (int i = 0; i < 8; ++i) r.sup->Tick(r.Time());
      });
      const base::Error result = Watchdog(detach, "the detach");
      (void)Watchdog(end, "the channel end");
      Watchdog(tick, "the tick");

      const std::string gate = r.Gate();
      const std::string persistent = PersistentState(store);
      if (!result) {
        ++detached;
        EXPECT_EQ(gate, "DETACHED");
        EXPECT_EQ(persistent, "DETACHED 15");
      } else {
        EXPECT_EQ(gate, "OPEN") << result;
        EXPECT_EQ(r.GateGeneration(), generation + 1);
        EXPECT_EQ(persistent, "none") << result;
      }
    }
    ASSERT_FALSE(store.Close());
  }
  // Not asserted: which side wins depends on the scheduler.
  RecordProperty("detached_rounds", detached);
}

}  // namespace
}  // namespace cspendpointcatalog
