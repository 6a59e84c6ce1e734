// Owners used from several tasks at once, as the channel host, the agent call
// service, the renewal hook and the watchers use them: run under the thread
// sanitizer as well.
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>
#include <vector>

#include "base/sync.h"
#include "base/worker_pool.h"
#include "companion/cspcustomeraccess/owner.h"
#include "companion/cspcustomeraccess/owner_testing.h"
#include "testkit/error_assert.h"

namespace cspcustomeraccess {
namespace {

using namespace std::chrono_literals;

LocalSession Interactive() { return LocalSession{{true, "interactive"}, "ABCDE-23456", true}; }

// The watcher ends the contexts (the local reader starts refusing); what
// reacts to their end closes the owner at once, from a task waiting on the
// context and from an end callback handing the close to a worker. Neither
// may deadlock on the owner's lock or outlive the cancel functions.
TEST(OwnerConcurrency, CloseInReactionToAWatcherCancel) {
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    auto source = std::make_shared<FakeLifetimeSource>();
    LeaseFields f;
    f.source = source;
    auto refusing = std::make_shared<std::atomic<bool>>(false);
    LocalAccessReader reader = [refusing]() -> base::Result<LocalSession> {
      if (*refusing) return base::Fail(ErrLocalPolicyUnavailable);
      return Interactive();
    };
    auto owner = ASSERT_VALUE(NewOwner(VerifiedLeaseTestPeer::Make(f), Interactive(), reader));
    auto session = ASSERT_VALUE(owner->SessionContext(base::Context::Background()));
    auto agent = ASSERT_VALUE(owner->AgentContext(base::Context::Background()));
    auto general = ASSERT_VALUE(owner->Context(base::Context::Background()));

    base::Signal closedByCallback;
    auto onEnd = agent.ctx.OnEnd([owner, &closedByCallback] {
      base::SharedWorkers().Post([owner, &closedByCallback] {
        owner->Close();
        closedByCallback.Notify();
      });
    });
    std::jthread host([&] {
      session.ctx.WaitFor(30s);
      owner->Close();
      session.cancel();
    });
    refusing->store(true);
    host.join();
    ASSERT_TRUE(closedByCallback.Wait(base::Context::Background()).ok());
    agent.cancel();
    general.cancel();
    EXPECT_TRUE(owner->Done().Done());
    EXPECT_EQ(OwnerTestPeer::Scopes(*owner), 0u);
  }
}

// Renewals race the lease's end on the clock and the watchers' checks: each
// renewal is either taken or refused because its lease is over, and once
// the lease is over everything has ended with "lease ended".
TEST(OwnerConcurrency, RenewConcurrentWithExpiry) {
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    auto source = std::make_shared<FakeLifetimeSource>();
    LeaseFields f;
    f.source = source;
    auto owner = ASSERT_VALUE(NewOwner(VerifiedLeaseTestPeer::Make(f), Interactive(), nullptr));
    auto session = ASSERT_VALUE(owner->SessionContext(base::Context::Background()));
    auto agent = ASSERT_VALUE(owner->AgentContext(base::Context::Background()));
    std::latch start(3);
    std::atomic<int> refused{0};
    std::vector<std::jthread> tasks;
    tasks.emplace_back([&] {
      start.arrive_and_wait();
      for (std::uint64_t seq = 2; seq < 200; ++seq) {
        LeaseFields next = f;
        next.sequence = seq;
        next.policyRevision = seq;
        next.digestByte = static_cast<std::uint8_t>(seq);
        next.rights.Bitrate = 2500 - seq;  // narrower each time
        base::Error err = owner->Renew(VerifiedLeaseTestPeer::Make(next));
        // Refused: the owner had ended, or the clock moved between the
        // owner's check and the successor's own (then over as well).
        if (err) {
          EXPECT_TRUE(base::Is(err, ErrLeaseEnded) || base::Is(err, ErrProofRejected)) << err;
          ++refused;
        }
      }
    });
    tasks.emplace_back([&] {
      start.arrive_and_wait();
      for (int i = 0; i < 50; ++i) (void)owner->Snapshot();
    });
    tasks.emplace_back([&] {
      start.arrive_and_wait();
      source->Set(60s);  // every lease of this round is over now
    });
    tasks.clear();
    ASSERT_TRUE(session.ctx.WaitFor(30s));
    ASSERT_TRUE(agent.ctx.WaitFor(30s));
    EXPECT_RESULT_ERROR(owner->Snapshot(), ErrLeaseEnded);
    session.cancel();
    agent.cancel();
    EXPECT_EQ(OwnerTestPeer::Scopes(*owner), 0u);
  }
}

}  // namespace
}  // namespace cspcustomeraccess
