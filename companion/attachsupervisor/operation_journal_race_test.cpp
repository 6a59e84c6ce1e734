// Concurrency of the operation journal, every call on real threads against
// the others and bounded by a watchdog. Run under ThreadSanitizer as well.
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <future>
#include <thread>
#include <vector>

#include "companion/attachsupervisor/companion_supervisor_testing.h"
#include "companion/attachsupervisor/operation_journal.h"
#include "companion/attachsupervisor/operation_journal_testing.h"
#include "companion/cspsupervisor/vault_persistence_testing.h"
#include "testkit/error_assert.h"

namespace attachsupervisor {
namespace {

using cspsupervisor::kStateCancelled;
using cspsupervisor::kStateCommitted;
using cspsupervisor::kStateCommitting;
using cspsupervisor::kStateQueued;
using cspsupervisor::kStateRunning;
using Peer = CompanionSupervisorTestPeer;
using testing_util::IDOf;
using testing_util::OwnerOf;
using testing_util::Request;
using testing_util::Watchdog;

const base::WallTime kNow = base::WallTime::FromUnixMillis(1750000000000);

// Runs `body(i)` on `n` threads that start together; waits for all.
template <typename F>
void OnThreads(int n, F body) {
  std::barrier start(n);
  std::vector<std::future<void>> done;
  for (int i = 0; i < n; ++i)
    done.push_back(std::async(std::launch::async, [&, i] {
      start.arrive_and_wait();
      body(i);
    }));
  for (auto& f : done) Watchdog(f, "journal thread");
}

class JournalRaceVault : public cspsupervisor::testing_util::VaultTest {
 protected:
  JournalRaceVault() { memoryRoot = std::make_shared<cspvault::MemoryRootIO>(); }
};

TEST_F(JournalRaceVault, ConcurrentReservationsOfOneKeyMakeOneOperation) {
  MemoryJournalPersistence memory;
  for (cspsupervisor::JournalPersistence* p :
       std::initializer_list<cspsupervisor::JournalPersistence*>{&memory, persistence.get()}) {
    auto journal = ASSERT_VALUE(NewOperationJournal(p));
    std::atomic<int> fresh{0}, duplicates{0};
    std::vector<std::shared_ptr<CountingLease>> leases;
    for (int i = 0; i < 8; ++i) leases.push_back(testing_util::LeaseFor(Request(1, 1)));
    OnThreads(8, [&](int i) {
      auto r = journal->ReserveWithAdmission(Request(1, 1), kNow, leases[i]);
      ASSERT_TRUE(r) << testkit::ErrorOf(r);
      ++(r->Duplicate ? duplicates : fresh);
    });
    EXPECT_EQ(fresh, 1);
    EXPECT_EQ(duplicates, 7);
    int released = 0;
    for (auto& l : leases) released += l->releases;
    EXPECT_EQ(released, 7);  // the first stays bound
  }
}

TEST(JournalRace, QuotaAdmitsExactlyItsCount) {
  MemoryJournalPersistence memory;
  auto journal = ASSERT_VALUE(NewOperationJournal(&memory));
  std::atomic<int> admitted{0}, refused{0};
  OnThreads(8, [&](int t) {
    for (int k = t; k < 200; k += 8) {
      auto r = journal->Reserve(Request(1, static_cast<std::uint16_t>(k + 1)), kNow);
      if (r) {
        ++admitted;
      } else {
        EXPECT_TRUE(base::Is(r.error(), cspsupervisor::ErrQuotaExceeded)) << r.error();
        ++refused;
      }
    }
  });
  EXPECT_EQ(admitted, 128);
  EXPECT_EQ(refused, 72);
  EXPECT_EQ(memory.Stored(), 128u);
}

TEST(JournalRace, TransitionRacesCancel) {
  MemoryJournalPersistence memory;
  auto journal = ASSERT_VALUE(NewOperationJournal(&memory));
  for (std::uint16_t k = 1; k <= 50; ++k) {
    const OperationRequest q = Request(1, k);
    auto lease = testing_util::LeaseFor(q);
    auto r = ASSERT_VALUE(journal->ReserveWithAdmission(q, kNow, lease)).Record;
    ASSERT_TRUE(journal->Transition(OwnerOf(r), IDOf(r), kStateQueued, {}, ""));
    std::atomic<int> wins{0};
    OnThreads(2, [&](int i) {
      if (i == 0) {
        if (journal->Transition(OwnerOf(r), IDOf(r), kStateRunning, {}, "")) ++wins;
      } else {
        if (!journal->Cancel(OwnerOf(r), IDOf(r)).Err) ++wins;
      }
    });
    EXPECT_EQ(wins, 1);
    auto now = ASSERT_VALUE(journal->Status(OwnerOf(r), IDOf(r)));
    EXPECT_EQ(now.Version, 3u);
    EXPECT_EQ(lease->releases, now.State == kStateCancelled ? 1 : 0) << now.State;
  }
}

// Admission leases through the real Mobile gate: whatever way each operation
// takes, every lease is released once and the gate's count returns to 0.
TEST(JournalRace, AdmissionCountReturnsToZero) {
  cspfeature::Gate gate{cspfeature::kMutationModeLocal};
  NullConsentPersistence consent;
  MemoryJournalPersistence memory;
  FakeStartupLoader loader;
  auto s = ASSERT_VALUE(CompanionSupervisor::New(&gate, StartupOrigin("local_cli"), true, &consent,
                                                 &memory, 1, nullptr, &loader, {}));
  ASSERT_FALSE(s->Start());
  auto a = Peer::Serve(*s, 1);
  OperationJournal& j = s->OperationJournal();
  const OperationAdmissionBinding binding{a.Attachment->ID, s->BootGeneration(),
                                          EndpointDependency::kCommon, true};
  OnThreads(8, [&](int t) {
    for (int n = 0; n < 20; ++n) {
      // Two threads share each key, so repeats and collisions both occur.
      const auto key = static_cast<std::uint16_t>((t / 2) * 100 + n + 1);
      auto lease = s->AcquireOperationAdmission(binding);
      ASSERT_TRUE(lease) << testkit::ErrorOf(lease);
      auto r = j.ReserveWithAdmission(Request(1, key, 1750000200000), testing_util::Now(), *lease);
      if (!r || r->Duplicate) continue;
      const auto& rec = r->Record;
      if (n % 3 == 0) {
        (void)j.Cancel(OwnerOf(rec), IDOf(rec));
        continue;
      }
      for (std::string_view state : {kStateQueued, kStateRunning, kStateCommitting})
        ASSERT_TRUE(j.Transition(OwnerOf(rec), IDOf(rec), state, {}, ""));
      ASSERT_TRUE(j.Transition(OwnerOf(rec), IDOf(rec), kStateCommitted, base::ToBytes("ok"), ""));
    }
  });
  EXPECT_EQ(s->WaitingInventory().MobileOperationAdmissions, 0);
  EXPECT_EQ(s->WaitingInventory().ReconciliationOperations, 0);
}

}  // namespace
}  // namespace attachsupervisor
