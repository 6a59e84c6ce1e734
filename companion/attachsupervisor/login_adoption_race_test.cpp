// Concurrency of login adoption: adoptions of one slot race each other, the
// maintenance tick, resolutions and finalization lease holders on real
// threads, each bounded by a watchdog so that a deadlock fails instead of
// hanging. Run under ThreadSanitizer as well.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <mutex>
#include <thread>
#include <vector>

#include "companion/attachsupervisor/login_adoption.h"
#include "companion/attachsupervisor/login_adoption_testing.h"
#include "testkit/error_assert.h"

namespace attachsupervisor {
namespace {

using namespace std::chrono_literals;
using namespace testing_util;
using Peer = LoginAdoptionTestPeer;

class LoginAdoptionRaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = CompanionSupervisor::New(&gate, StartupOrigin("local_cli"), true, &consent, &journal,
                                      1, nullptr, &loader, {});
    ASSERT_TRUE(s) << testkit::ErrorOf(s);
    sup = *s;
    Peer::SetLoginClock(*sup, clock);
    ASSERT_FALSE(sup->Start());
  }

  base::Result<AdoptedLogin> Adopt(const LoginSpec& spec) {
    return sup->AdoptCommittedLogin(Handoff(LoginResult(sup->BootGeneration(), spec)), LoginNow(),
                                    nullptr);
  }

  std::shared_ptr<continuous::ManualClock> clock =
      std::make_shared<continuous::ManualClock>(1'000'000'000'000);
  cspfeature::Gate gate{cspfeature::kMutationModeLocal};
  NullConsentPersistence consent;
  NullJournalPersistence journal;
  FakeStartupLoader loader;
  std::shared_ptr<CompanionSupervisor> sup;
};

// Generation after generation, two rekey adoptions of the slot start
// together while the tick runs, a resolver reads the newest handle and a
// holder takes and releases finalization leases on the current generation
// (taking the supervisor's write side before it lets go). Exactly one
// rekey of each generation wins; the other finds the slot taken.
TEST_F(LoginAdoptionRaceTest, RekeysRaceTheTickResolversAndFinalizers) {
  auto first = ASSERT_VALUE(Adopt({}));
  const AttachmentID id = first.Binding.AttachmentID;
  const ChannelSlotID slot(Filled<32>(0xB1));

  std::mutex mu;
  ChannelKey newest = first.Binding.Handle;
  std::atomic<std::uint64_t> generation{1};
  std::atomic<bool> stop{false};

  auto ticker = std::async(std::launch::async, [&] {
    while (!stop.load()) sup->TickMaintenance();
  });
  auto resolver = std::async(std::launch::async, [&] {
    auto resolve = sup->ApplicationBindingResolver();
    while (!stop.load()) {
      ChannelKey key;
      {
        std::lock_guard lock(mu);
        key = newest;
      }
      // A handle may be superseded at any moment; only its answer's shape
      // matters here.
      auto r = resolve->ResolveApplicationBinding(base::Context::Background(), key, LoginNow());
      if (r && r->AttachmentID != id) ADD_FAILURE() << "resolved to another attachment";
    }
  });
  auto finalizer = std::async(std::launch::async, [&] {
    auto ledger = CompanionSupervisorTestPeer::Ledger(*sup);
    while (!stop.load()) {
      auto lease = Peer::Finalization(*sup, id, slot, generation.load(), LoginNow());
      if (!lease) continue;
      auto pending = sup->AcquireApplicationConnection(sup->BootGeneration(), ledger,
                                                       std::make_shared<CountingConnection>());
      (*lease)->Release();
      if (pending) (*pending)->finish();
    }
  });

  std::uint8_t channel = 0x50;
  for (std::uint64_t g = 2; g <= 6; ++g) {
    std::latch go(2);
    auto contend = [&](std::uint8_t c) {
      return std::async(std::launch::async, [&, c] {
        go.arrive_and_wait();
        return Adopt({.generation = g, .channel = c});
      });
    };
    auto a = contend(channel++);
    auto b = contend(channel++);
    auto ra = Watchdog(a, "first rekey");
    auto rb = Watchdog(b, "second rekey");
    ASSERT_NE(ra.has_value(), rb.has_value()) << "generation " << g;
    const base::Result<AdoptedLogin>& lost = ra ? rb : ra;
    EXPECT_RESULT_ERROR(lost, ErrLoginRekeyPublication) << "generation " << g;
    const AdoptedLogin& won = ra ? *ra : *rb;
    EXPECT_EQ(won.Binding.Snapshot.ChannelGeneration, g);
    {
      std::lock_guard lock(mu);
      newest = won.Binding.Handle;
    }
    generation.store(g);
    // The predecessor drains for 5 s of the attachment's clock; the ticker
    // then closes it and the slot holds one channel again.
    clock->Advance(5s);
    ASSERT_TRUE(
        EventuallyTrue([&] { return sup->ChannelLifecycleSnapshot(id).AttachmentLive == 1; }));
  }
  stop.store(true);
  Watchdog(ticker, "ticker");
  Watchdog(resolver, "resolver");
  Watchdog(finalizer, "finalizer");

  EXPECT_EQ(sup->Attachment(id)->State(), AttachmentState::kConnected);
  EXPECT_EQ(sup->WaitingInventory().ApplicationHandles, 1);
}

}  // namespace
}  // namespace attachsupervisor
