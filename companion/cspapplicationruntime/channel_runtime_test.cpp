#include "companion/cspapplicationruntime/channel_runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/sync.h"
#include "base/timer.h"
#include "mediaworker/continuous/testing/manual_clock.h"

namespace cspapplicationruntime {
namespace {

class recordingServer : public channelServer {
 public:
  void BeginDrain(base::WallTime deadline) override {
    std::lock_guard lock(mu);
    drains.push_back(deadline);
  }
  void Close() override {
    if (ops && !ops->Done()) ++closesBeforeOps;
    ++closes;
  }
  std::mutex mu;
  std::vector<base::WallTime> drains;
  std::atomic<int> closes{0};
  const base::Context* ops = nullptr;  // the operations it serves
  std::atomic<int> closesBeforeOps{0};
};

const base::WallTime kEpoch = base::WallTime::FromUnixMillis(1'800'000'000'000);

base::WallTime at(std::int64_t ms) {
  return base::WallTime::FromUnixMillis(1'800'000'000'000 + ms);
}

struct Fixture {
  std::shared_ptr<continuous::ManualClock> clock = std::make_shared<continuous::ManualClock>(1'000);
  std::shared_ptr<recordingServer> server = std::make_shared<recordingServer>();
  base::CancelableContext ops = base::WithCancel(base::Context::Background());
  std::shared_ptr<base::Signal> opsEnded = std::make_shared<base::Signal>();
  std::atomic<int> bulkCloses{0};
  std::shared_ptr<channelRuntime> runtime;

  Fixture() {
    auto projection = cspcontinuous::newProjection(clock, [] { return kEpoch; });
    EXPECT_TRUE(projection) << projection.error();
    ops.ctx.OnEnd([s = opsEnded] { s->Notify(); });
    attachsupervisor::ChannelKey key;
    runtime = std::make_shared<channelRuntime>(
        channelRuntimeParts{key, server, ops.ctx, ops.cancel, [this] { ++bulkCloses; },
                            projection ? *projection : nullptr});
  }
  ~Fixture() { ops.cancel(); }
};

// Context end callbacks run on the shared timer thread in the order they
// were posted: once a later post has run, every earlier one has too.
void settle() {
  base::Signal ran;
  base::SharedTimers().Post([&] { ran.Notify(); });
  ASSERT_FALSE(ran.Wait(base::Context::Background()));
}

TEST(ChannelRuntime, PastDeadlineCancelsOperationsAtOnce) {
  Fixture f;
  f.runtime->BeginDrain(kEpoch);
  EXPECT_TRUE(f.ops.ctx.Done());
  std::lock_guard lock(f.server->mu);
  EXPECT_EQ(f.server->drains, std::vector<base::WallTime>{kEpoch});
}

TEST(ChannelRuntime, DrainCancelsOperationsAtTheDeadlineOnce) {
  Fixture f;
  f.runtime->BeginDrain(at(5'000));
  f.runtime->BeginDrain(at(9'000));  // passed on, no second drain
  f.clock->Advance(std::chrono::milliseconds(4'999));
  settle();
  EXPECT_FALSE(f.ops.ctx.Done());
  f.clock->Advance(std::chrono::milliseconds(1));
  ASSERT_FALSE(f.opsEnded->Wait(base::Context::Background()));
  std::lock_guard lock(f.server->mu);
  EXPECT_EQ(f.server->drains, (std::vector<base::WallTime>{at(5'000), at(9'000)}));
  EXPECT_EQ(f.server->closes.load(), 0);
}

// Only the first deadline arms the drain: an earlier one given later reaches
// the server but does not cancel the operations sooner.
TEST(ChannelRuntime, LaterBeginDrainArmsNoSecondDrain) {
  Fixture f;
  f.runtime->BeginDrain(at(9'000));
  f.runtime->BeginDrain(at(5'000));
  f.clock->Advance(std::chrono::milliseconds(8'999));
  settle();
  EXPECT_FALSE(f.ops.ctx.Done());
  f.clock->Advance(std::chrono::milliseconds(1));
  ASSERT_FALSE(f.opsEnded->Wait(base::Context::Background()));
  std::lock_guard lock(f.server->mu);
  EXPECT_EQ(f.server->drains, (std::vector<base::WallTime>{at(9'000), at(5'000)}));
}

TEST(ChannelRuntime, ZeroDeadlineDoesNothingAndEndedOperationsStayEnded) {
  Fixture f;
  f.runtime->BeginDrain(base::WallTime());
  EXPECT_FALSE(f.ops.ctx.Done());
  {
    std::lock_guard lock(f.server->mu);
    EXPECT_TRUE(f.server->drains.empty());
  }
  f.ops.cancel();
  f.runtime->BeginDrain(at(5'000));
  std::lock_guard lock(f.server->mu);
  EXPECT_EQ(f.server->drains.size(), 1u);
}

TEST(ChannelRuntime, FailedClockCancelsOperationsAtOnce) {
  Fixture f;
  f.clock->SetFailing(true);
  f.runtime->BeginDrain(at(5'000));
  EXPECT_TRUE(f.ops.ctx.Done());
}

TEST(ChannelRuntime, CloseRunsOnceFromManyTasks) {
  Fixture f;
  {
    std::vector<std::jthread> tasks;
    for (int i = 0; i < 8; ++i) tasks.emplace_back([&] { f.runtime->Close(); });
  }
  EXPECT_TRUE(f.ops.ctx.Done());
  EXPECT_EQ(f.server->closes.load(), 1);
  EXPECT_EQ(f.bulkCloses.load(), 1);
}

// The server watches its operations context and fails with its end; closed
// first, it records the local close as the channel's failure.
TEST(ChannelRuntime, CloseEndsTheServerBeforeItsOperations) {
  Fixture f;
  f.server->ops = &f.ops.ctx;
  f.runtime->Close();
  EXPECT_EQ(f.server->closesBeforeOps.load(), 1);
  EXPECT_TRUE(f.ops.ctx.Done());
}

TEST(ChannelRuntime, CloseDuringDrain) {
  Fixture f;
  f.runtime->BeginDrain(at(5'000));
  f.runtime->Close();
  EXPECT_TRUE(f.ops.ctx.Done());
  // The drain's watcher ends with the operations; nothing is left armed.
  f.clock->Advance(std::chrono::milliseconds(10'000));
  EXPECT_EQ(f.server->closes.load(), 1);
}

}  // namespace
}  // namespace cspapplicationruntime
