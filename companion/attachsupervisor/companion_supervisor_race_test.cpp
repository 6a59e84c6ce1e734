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

// Readers resolving handles without pause must not keep an admission (a
// writer) out: 100 acquire-and-release rounds among 8 looping readers finish
// within the watchdog's 30 s, where a reader-preferring lock may never let
// the writer in.
TEST_F(SupervisorRaceTest, WritersAreNotStarvedByResolvers) {
  auto a = Peer::Serve(*sup, 1);
  auto handles = Peer::Handles(*sup);
  auto key = ASSERT_VALUE(handles->Install(a.Attachment->ID, a.Channel->ID, nullptr));
  std::atomic<bool> stop{false};
  std::atomic<int> started{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 8; ++i)
    readers.emplace_back([&] {
      ++started;
      while (!stop.load()) {
        auto r = handles->ResolveApplicationBinding(base::Context::Background(), key, Now());
        if (!r) ADD_FAILURE() << r.error();
      }
    });
  ASSERT_TRUE(EventuallyTrue([&] { return started.load() == 8; }));
  const OperationAdmissionBinding b{a.Attachment->ID, sup->BootGeneration(),
                                    EndpointDependency::kCommon, false};
  auto writer = std::async(std::launch::async, [&] {
    for (int i = 0; i < 100; ++i) {
      auto lease = sup->AcquireOperationAdmission(b);
      if (!lease) return false;
      (*lease)->Release();
    }
    return true;
  });
  EXPECT_TRUE(Watchdog(writer, "100 admissions among 8 resolvers", std::chrono::seconds(30)));
  stop = true;
  for (auto& t : readers) t.join();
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
  auto stopper = std::async(std::launch::async, [&] { return sup->EmergencyStop("local_runtime_stop"); });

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
