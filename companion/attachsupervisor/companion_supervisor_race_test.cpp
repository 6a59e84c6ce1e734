// Concurrency of the supervisor: every call below runs against the others on
// real threads, each bounded by a watchdog so that a deadlock fails instead of
// hanging. Run under ThreadSanitizer as well.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "companion/attachsupervisor/companion_supervisor.h"
#include "companion/attachsupervisor/companion_supervisor_testing.h"
#include "testkit/error_assert.h"

namespace attachsupervisor {
namespace {

using Peer = CompanionSupervisorTestPeer;
using namespace testing_util;

class SupervisorRaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = CompanionSupervisor::New(&gate, StartupOrigin("local_cli"), true, &consent, &journal,
                                      1, nullptr, &loader, {});
    ASSERT_TRUE(s) << testkit::ErrorOf(s);
    sup = *s;
    ASSERT_FALSE(sup->Start());
  }

  cspfeature::Gate gate{cspfeature::kMutationModeLocal};
  NullConsentPersistence consent;
  NullJournalPersistence journal;
  FakeStartupLoader loader;
  std::shared_ptr<CompanionSupervisor> sup;
};

// Resolvers take the supervisor lock shared, one after another without
// pause; so that they never keep an admission (a writer) out, a resolver that
// comes while a writer waits must queue behind it. A resolver is held inside
// the lock (on the handle registry's lock, which the test holds) while an
// admission waits; then a newcomer is refused the shared lock until the
// admission has had its turn. With a reader-preferring lock the newcomer gets
// in beside the held resolver, and a relay of such resolvers could keep the
// admission out for ever: the wait for the refusal never ends and the test
// fails at its bound.
TEST_F(SupervisorRaceTest, WritersAreNotStarvedByResolvers) {
  auto a = Peer::Serve(*sup, 1);
  auto handles = Peer::Handles(*sup);
  auto key = ASSERT_VALUE(handles->Install(a.Attachment->ID, a.Channel->ID, nullptr));
  auto& lock = Peer::Lock(*sup);

  std::unique_lock registry(handles->mu());
  auto resolver = std::async(std::launch::async, [&] {
    return handles->ResolveApplicationBinding(base::Context::Background(), key, Now()).has_value();
  });
  // The resolver holds the supervisor lock shared once no writer can take it.
  ASSERT_TRUE(EventuallyTrue([&] {
    if (!lock.try_lock()) return true;
    lock.unlock();
    return false;
  }));
  const OperationAdmissionBinding b{a.Attachment->ID, sup->BootGeneration(),
                                    EndpointDependency::kCommon, false};
  auto writer = std::async(std::launch::async, [&] {
    auto lease = sup->AcquireOperationAdmission(b);
    if (!lease) return false;
    (*lease)->Release();
    return true;
  });
  // Once the admission waits, a newcomer does not get the shared lock.
  const bool queued = EventuallyTrue([&] {
    if (!lock.try_lock_shared()) return true;
    lock.unlock_shared();
    return false;
  });
  EXPECT_TRUE(queued) << "a resolver got in ahead of a waiting admission";
  registry.unlock();
  EXPECT_TRUE(Watchdog(resolver, "the held resolver"));
  EXPECT_TRUE(Watchdog(writer, "the admission"));
}

TEST_F(SupervisorRaceTest, EmergencyStopAgainstTickFinishAndResolution) {
  auto a = Peer::Serve(*sup, 1);
  auto handles = Peer::Handles(*sup);
  auto key = ASSERT_VALUE(handles->Install(a.Attachment->ID, a.Channel->ID, nullptr));
  const BootGeneration boot = sup->BootGeneration();
  auto ledger = Peer::Ledger(*sup);
  std::vector<std::shared_ptr<CountingConnection>> conns;
  std::vector<std::shared_ptr<ApplicationConnectionLease>> leases;
  for (int i = 0; i < 8; ++i) {
    conns.push_back(std::make_shared<CountingConnection>());
    leases.push_back(ASSERT_VALUE(sup->AcquireApplicationConnection(boot, ledger, conns.back())));
  }

  std::atomic<bool> stop{false};
  auto ticker = std::async(std::launch::async, [&] {
    while (!stop.load()) {
      sup->Tick(Now());
      sup->TickMaintenance();
    }
  });
  auto resolver = std::async(std::launch::async, [&] {
    while (!stop.load())
      (void)handles->ResolveApplicationBinding(base::Context::Background(), key, Now());
  });
  auto finisher = std::async(std::launch::async, [&] {
    for (auto& l : leases) l->finish();
  });
  auto stopper =
      std::async(std::launch::async, [&] { return sup->EmergencyStop("local_runtime_stop"); });

  EXPECT_FALSE(Watchdog(stopper, "the emergency stop"));
  Watchdog(finisher, "the lease finishes");
  stop = true;
  Watchdog(ticker, "the ticks");
  Watchdog(resolver, "the resolutions");
  EXPECT_EQ(sup->State(), SupervisorState::kStopped);
  // Whichever removed a record first closed its connection; never both.
  for (auto& c : conns) EXPECT_EQ(c->closes, 1);
}

TEST_F(SupervisorRaceTest, TwoTicksAtOnce) {
  auto a = Peer::Serve(*sup, 1);
  auto b = Peer::Serve(*sup, 2);
  auto handles = Peer::Handles(*sup);
  auto key = ASSERT_VALUE(handles->Install(a.Attachment->ID, a.Channel->ID, nullptr));
  ASSERT_TRUE(handles->Install(b.Attachment->ID, b.Channel->ID, nullptr));
  auto lease = ASSERT_VALUE(Peer::AcquireFinalization(*sup, a, Now()));
  Peer::Channels(*sup)->Close(a.Channel->ID);
  ASSERT_FALSE(a.Attachment->detach(Now()));

  const base::WallTime due = At(1750000100000 + 120000);
  auto first = std::async(std::launch::async, [&] { sup->Tick(due); });
  auto second = std::async(std::launch::async, [&] { sup->Tick(due); });
  ASSERT_TRUE(EventuallyTrue([&] { return Peer::TerminalWaiters(*sup, key) >= 1; }));
  lease->Release();
  Watchdog(first, "the first tick");
  Watchdog(second, "the second tick");
  EXPECT_EQ(a.Attachment->State(), AttachmentState::kExpired);
  EXPECT_EQ(b.Attachment->State(), AttachmentState::kConnected);
  EXPECT_EQ(handles->waitingInventory(), 1u);
  EXPECT_EQ(Peer::TerminalWaiters(*sup, key), 0u);
}

}  // namespace
}  // namespace attachsupervisor
