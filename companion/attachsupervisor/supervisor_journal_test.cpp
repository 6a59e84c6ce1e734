// The supervisor's journal: built, given back and recovered by New, counted
// by the return to waiting, and kept across boots on the real vault for
// weeks of simulated operations.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>

#include "base/testing/manual_clock.h"
#include "companion/attachsupervisor/companion_supervisor_testing.h"
#include "companion/attachsupervisor/operation_journal.h"
#include "companion/attachsupervisor/operation_journal_testing.h"
#include "companion/cspsupervisor/credential_graph.h"
#include "companion/cspsupervisor/enrollment_testing.h"
#include "companion/cspsupervisor/vault_persistence_testing.h"
#include "testkit/error_assert.h"
#include "testkit/killed_child.h"

namespace attachsupervisor {
namespace {

using namespace std::chrono_literals;
using cspsupervisor::kStateCommitted;
using cspsupervisor::kStateCommitting;
using cspsupervisor::kStateOutcomeUnknown;
using cspsupervisor::kStateQueued;
using cspsupervisor::kStateRunning;
using Peer = CompanionSupervisorTestPeer;
using VaultPeer = cspsupervisor::VaultPersistenceTestPeer;
using testing_util::IDOf;
using testing_util::Now;
using testing_util::OwnerOf;
using testing_util::Request;

constexpr const char* kChildEnv = "QS_JOURNAL_KILLED_CHILD_VAULT";
const base::WallTime kStart = base::WallTime::FromUnixMillis(1750000000000);

class FailingLoader final : public cspsupervisor::JournalPersistence,
                            public cspsupervisor::operationJournalLoader {
 public:
  base::Error CompareAndSwap(std::uint64_t, const cspsupervisor::OperationRecord&) override {
    return base::Error();
  }
  base::Result<cspsupervisor::OperationReservation> ReserveOperation(
      const cspsupervisor::OperationRecord& r, std::int64_t, bool) override {
    return cspsupervisor::OperationReservation{r, false};
  }
  base::Result<std::vector<cspsupervisor::OperationRecord>> LoadOperationRecords() override {
    if (fail) return base::Fail(fail);
    return records;
  }
  base::Error fail;
  std::vector<cspsupervisor::OperationRecord> records;
};

// Moves a record through `path`; the last state of a failure path gets a code.
void Settle(OperationJournal& j, const cspsupervisor::OperationRecord& r,
            std::initializer_list<std::string_view> path) {
  for (std::string_view s : path) {
    const base::Bytes receipt = base::ToBytes(s == kStateCommitted ? "done" : "");
    auto moved =
        j.Transition(OwnerOf(r), IDOf(r), s, receipt, s == kStateOutcomeUnknown ? "E_LOST" : "");
    ASSERT_TRUE(moved) << s << ": " << testkit::ErrorOf(moved);
  }
}

class SupervisorJournal : public ::testing::Test {
 protected:
  std::shared_ptr<CompanionSupervisor> Make(cspsupervisor::JournalPersistence* journal) {
    auto s = CompanionSupervisor::New(&gate, StartupOrigin("local_cli"), true, &consent, journal, 1,
                                      nullptr, &loader, {});
    EXPECT_TRUE(s) << testkit::ErrorOf(s);
    return s ? *s : nullptr;
  }
  cspfeature::Gate gate{cspfeature::kMutationModeLocal};
  NullConsentPersistence consent;
  FakeStartupLoader loader;
};

TEST_F(SupervisorJournal, NewLoadsAndRecoversOrFails) {
  // Without a loader the journal starts empty.
  NullJournalPersistence bare;
  auto s = Make(&bare);
  auto r = ASSERT_VALUE(s->OperationJournal().Reserve(Request(1, 1), kStart));
  EXPECT_FALSE(r.Duplicate);

  FailingLoader failing;
  failing.fail = base::Error::Fixed("injected load failure");
  auto refused = CompanionSupervisor::New(&gate, StartupOrigin("local_cli"), true, &consent,
                                          &failing, 1, nullptr, &loader, {});
  EXPECT_RESULT_ERROR(refused, failing.fail);

  // Recover's refusal stops New too.
  failing.fail = base::Error();
  failing.records = {r.Record, r.Record};
  refused = CompanionSupervisor::New(&gate, StartupOrigin("local_cli"), true, &consent, &failing, 1,
                                     nullptr, &loader, {});
  EXPECT_RESULT_ERROR(refused, ErrDuplicateRecoveredKey);

  // The gate still fails first, before anything is loaded.
  cspfeature::Gate off{1};
  EXPECT_RESULT_ERROR(CompanionSupervisor::New(&off, StartupOrigin("local_cli"), true, &consent,
                                               &failing, 1, nullptr, &loader, {}),
                      ErrSupervisorGate);

  // A mutating record caught running is settled at construction.
  cspsupervisor::OperationRecord running = r.Record;
  running.State = std::string(kStateRunning);
  running.Version = 3;
  failing.records = {running};
  auto recovered = Make(&failing);
  auto now = ASSERT_VALUE(recovered->OperationJournal().Status(OwnerOf(running), IDOf(running)));
  EXPECT_EQ(now.State, kStateOutcomeUnknown);
  EXPECT_EQ(now.Version, 4u);
}

TEST_F(SupervisorJournal, JournalSurvivesBoots) {
  MemoryJournalPersistence memory;
  auto s = Make(&memory);
  ASSERT_FALSE(s->Start());
  auto r = ASSERT_VALUE(s->OperationJournal().Reserve(Request(1, 1), kStart));
  ASSERT_FALSE(s->EmergencyStop("local_runtime_stop"));
  ASSERT_FALSE(s->Start());
  EXPECT_EQ(*s->OperationJournal().Status(OwnerOf(r.Record), IDOf(r.Record)), r.Record);
}

// An "OUTCOME_UNKNOWN" record is settled for waiting; an open one of this
// boot's attachment keeps the supervisor serving; an open one of an
// attachment that is no longer filed (an earlier boot's) never does.
TEST_F(SupervisorJournal, ReturnToWaitingCountsOpenRecordsOfThisBoot) {
  MemoryJournalPersistence memory;
  auto s = Make(&memory);
  ASSERT_FALSE(s->Start());
  OperationJournal& j = s->OperationJournal();
  auto a = Peer::Serve(*s, 1);
  const std::uint8_t owner = a.Attachment->ID.bytes()[0];
  auto lost = ASSERT_VALUE(j.Reserve(Request(owner, 1, 1750000200000), Now())).Record;
  Settle(j, lost, {kStateQueued, kStateRunning, kStateOutcomeUnknown});
  auto open = ASSERT_VALUE(j.Reserve(Request(owner, 2, 1750000200000), Now())).Record;
  ASSERT_TRUE(j.Reserve(Request(0x77, 1, 1750000200000), Now()));  // not filed in this boot
  EXPECT_EQ(s->WaitingInventory().ReconciliationOperations, 1);

  Peer::Channels(*s)->Close(a.Channel->ID);
  ASSERT_FALSE(a.Attachment->terminate(AttachmentState::kRevoked, "local_revoke"));
  s->afterAttachmentTerminal();
  EXPECT_EQ(s->State(), SupervisorState::kServing);
  Settle(j, open, {kStateQueued, kStateRunning, kStateCommitting, kStateCommitted});
  s->afterAttachmentTerminal();
  EXPECT_EQ(s->State(), SupervisorState::kWaiting);
  EXPECT_EQ(s->WaitingInventory().ReconciliationOperations, 0);
}

class SupervisorJournalVault : public cspsupervisor::testing_util::VaultTest {
 protected:
  SupervisorJournalVault() { memoryRoot = std::make_shared<cspvault::MemoryRootIO>(); }
  std::shared_ptr<CompanionSupervisor> MakeAt(base::WallClock& wall) {
    auto s = Peer::NewAt(wall, &gate, true, persistence.get(), persistence.get(), &loader);
    EXPECT_TRUE(s) << testkit::ErrorOf(s);
    return s ? *s : nullptr;
  }
  cspfeature::Gate gate{cspfeature::kMutationModeLocal};
  FakeStartupLoader loader;
};

// A thousand operations, one every 20 minutes, over 30 boots of the
// companion, each boot one attachment, every fifth boot a day after the one
// before: the journal gives settled operations back in the boot, once many
// are held, and at construction those a day past, so every reservation finds
// room, while a repeat just after its deadline still answers and a repeat of
// a given-back operation is refused.
TEST_F(SupervisorJournalVault, RetentionKeepsTheVaultFromFilling) {
  base::ManualWallClock wall(kStart);
  int deletionsAtNew = 0, deletionsInBoot = 0;
  bool constructing = false;
  auto countDeletions = [&] {
    VaultPeer::InterceptCommits(
        *persistence, [&](const cspvault::Transaction& tx, const VaultPeer::CommitFn& next) {
          if (!tx.Deletes.empty() && tx.Puts.empty())
            ++(constructing ? deletionsAtNew : deletionsInBoot);
          return next(tx);
        });
  };
  OperationRequest first;
  int ops = 0;
  for (int boot = 0; boot < 30; ++boot) {
    if (boot > 0) Reopen();
    countDeletions();
    constructing = true;
    auto s = MakeAt(wall);
    constructing = false;
    ASSERT_TRUE(s);
    OperationJournal& j = s->OperationJournal();
    OperationRequest last;
    for (int k = 0; k < 34 && ops < 1000; ++k, ++ops) {
      const base::WallTime now = wall.Now();
      last = Request(static_cast<std::uint8_t>(boot + 1), static_cast<std::uint16_t>(k + 1),
                     *now.UnixMillis() + 60000);
      if (ops == 0) first = last;
      auto r = j.Reserve(last, now);
      ASSERT_TRUE(r) << "operation " << ops << ": " << testkit::ErrorOf(r);
      ASSERT_FALSE(r->Duplicate);
      ASSERT_NO_FATAL_FAILURE(
          Settle(j, r->Record, {kStateQueued, kStateRunning, kStateCommitting, kStateCommitted}));
      ASSERT_LE(Live() + cspsupervisor::kJournalFreeRecordSlots, cspvault::kMaxManifestEntries);
      wall.Advance(20min);
    }
    // The boot's last operation, its deadline just passed, still answers.
    auto repeat = ASSERT_VALUE(j.LookupExact(last, wall.Now()));
    ASSERT_TRUE(repeat.Found);
    EXPECT_EQ(repeat.Record.State, kStateCommitted);
    if (boot % 5 == 4) wall.Advance(25h);
  }
  EXPECT_EQ(ops, 1000);
  EXPECT_GT(deletionsAtNew, 0);
  EXPECT_GT(deletionsInBoot, 0);

  // The first operation was given back weeks ago: its repeat is refused and
  // never runs again.
  Reopen();
  auto s = MakeAt(wall);
  ASSERT_TRUE(s);
  EXPECT_RESULT_ERROR(s->OperationJournal().Reserve(first, wall.Now()),
                      cspsupervisor::ErrDeadlineExpired);
  auto gone = ASSERT_VALUE(s->OperationJournal().LookupExact(first, wall.Now()));
  EXPECT_FALSE(gone.Found);
}

// Two days of one boot, a call every two minutes, a new attachment every 100
// calls: the settled calls past their deadline are given back once many are
// held, so every reservation finds room and the journal holds a few dozen
// records, never a day's worth, while an unknown outcome stays for its day.
TEST_F(SupervisorJournalVault, ASteadyRateOfCallsNeverCrowdsTheVault) {
  base::ManualWallClock wall(kStart);
  auto s = MakeAt(wall);
  ASSERT_TRUE(s);
  OperationJournal& j = s->OperationJournal();
  auto journalRecords = [&] {
    std::size_t n = 0;
    for (const cspvault::ManifestEntry& e :
         store.Manifest().Entries.value_or(std::vector<cspvault::ManifestEntry>{}))
      n += e.Purpose.text() == cspsupervisor::kOperationJournalKind.Purpose;
    return n;
  };
  OperationRequest unknown;
  std::size_t most = 0;
  for (int call = 0; call < 1440; ++call) {
    const base::WallTime now = wall.Now();
    const OperationRequest q =
        Request(static_cast<std::uint8_t>(1 + call / 100),
                static_cast<std::uint16_t>(call % 100 + 1), *now.UnixMillis() + 60000);
    auto r = j.Reserve(q, now);
    ASSERT_TRUE(r) << "call " << call << ": " << testkit::ErrorOf(r);
    if (call == 10) {
      unknown = q;
      ASSERT_NO_FATAL_FAILURE(
          Settle(j, r->Record, {kStateQueued, kStateRunning, kStateOutcomeUnknown}));
    } else {
      ASSERT_NO_FATAL_FAILURE(
          Settle(j, r->Record, {kStateQueued, kStateRunning, kStateCommitting, kStateCommitted}));
    }
    most = std::max(most, journalRecords());
    if (call == 300) {
      EXPECT_TRUE(ASSERT_VALUE(j.LookupExact(unknown, now)).Found) << "kept for its day";
    }
    wall.Advance(2min);
  }
  EXPECT_LE(most, kMaxSettledOperations + 1);
  EXPECT_FALSE(ASSERT_VALUE(j.LookupExact(unknown, wall.Now())).Found) << "a day past";
}

// A thousand attachments over 30 boots of the companion, each running one
// operation, one every 30 minutes: the quota of an attachment of an earlier
// boot goes with its last record, so quotas never pile up to fill the vault,
// while one of this boot still counts after its record was given back.
TEST_F(SupervisorJournalVault, ManyAttachmentsNeverFillTheVaultWithQuotas) {
  base::ManualWallClock wall(kStart);
  auto quotas = [&] {
    std::size_t n = 0;
    for (const cspvault::ManifestEntry& e :
         store.Manifest().Entries.value_or(std::vector<cspvault::ManifestEntry>{}))
      n += e.Purpose.text() == cspsupervisor::kOperationQuotaKind.Purpose;
    return n;
  };
  auto requestOf = [](int attachment, std::int64_t deadlineMS) {
    OperationRequest q = Request(1, 1, deadlineMS);
    auto bytes = testing_util::Bytes<32>(0xa0);
    bytes[0] = static_cast<std::uint8_t>(attachment >> 8);
    bytes[1] = static_cast<std::uint8_t>(attachment);
    q.AttachmentID = AttachmentID(bytes);
    return q;
  };
  int attachments = 0;
  std::size_t mostQuotas = 0;
  for (int boot = 0; boot < 30; ++boot) {
    if (boot > 0) Reopen();
    auto s = MakeAt(wall);
    ASSERT_TRUE(s);
    OperationJournal& j = s->OperationJournal();
    for (int k = 0; k < 34 && attachments < 1000; ++k, ++attachments) {
      const base::WallTime now = wall.Now();
      auto r = j.Reserve(requestOf(attachments, *now.UnixMillis() + 60000), now);
      ASSERT_TRUE(r) << "attachment " << attachments << ": " << testkit::ErrorOf(r);
      ASSERT_FALSE(r->Duplicate);
      ASSERT_NO_FATAL_FAILURE(
          Settle(j, r->Record, {kStateQueued, kStateRunning, kStateCommitting, kStateCommitted}));
      ASSERT_LE(Live() + cspsupervisor::kJournalFreeRecordSlots, cspvault::kMaxManifestEntries);
      mostQuotas = std::max(mostQuotas, quotas());
      wall.Advance(30min);
    }
  }
  EXPECT_EQ(attachments, 1000);
  // A day and a half of attachments at most: this boot's and those of the
  // last boots whose records are still kept.
  EXPECT_LE(mostQuotas, 72u);

  // The last attachment, in a boot more than a day after its deadline: its
  // record and quota go at construction. One that reserves in this boot keeps
  // its quota once its record is given back: it still counts.
  wall.Advance(25h);
  Reopen();
  auto s = MakeAt(wall);
  ASSERT_TRUE(s);
  EXPECT_EQ(quotas(), 0u);
  OperationJournal& j = s->OperationJournal();
  const OperationRequest live = requestOf(2000, *wall.Now().UnixMillis() + 60000);
  auto r = ASSERT_VALUE(j.Reserve(live, wall.Now()));
  Settle(j, r.Record, {kStateQueued, kStateRunning, kStateCommitting, kStateCommitted});
  wall.Advance(25h);
  ASSERT_FALSE(j.Retain(wall.Now()));
  auto gone = ASSERT_VALUE(j.LookupExact(live, wall.Now()));
  EXPECT_FALSE(gone.Found);
  EXPECT_EQ(quotas(), 1u);
}

// An attachment whose credentials are stored is restored by a later run's
// login: after a restart 26 hours later, with its operations given back at
// construction, its reservations count on from its stored quota up to its
// lifetime limit.
TEST_F(SupervisorJournalVault, ARestoredAttachmentCountsOnAfterARestart) {
  base::ManualWallClock wall(kStart);
  const std::uint8_t owner = 0x42;
  cspcredentialhead::Head head = cspcredentialhead::Head::New(
      "example.test", testing_util::Bytes<32>(0xA1), testing_util::Bytes<32>(0xA2));
  head.Active = cspsupervisor::testing_util::SampleGraph(1, 0x10);
  head.Active.AttachmentID = base::NullableBytes(base::ByteView(testing_util::Bytes<32>(owner)));
  ASSERT_FALSE(RawPut(cspsupervisor::companionHeadID("example.test", testing_util::Bytes<32>(0xA1),
                                                     testing_util::Bytes<32>(0xA2)),
                      cspsupervisor::kCredentialHeadKind.Purpose, 1,
                      ASSERT_VALUE(cspcredentialhead::Encode(head))));
  auto quota = [&] {
    auto rec = store.GetChecked(cspsupervisor::operationQuotaID(testing_util::Bytes<32>(owner)));
    cspsupervisor::vaultOperationOwnerQuota q;
    if (rec && *rec) {
      EXPECT_FALSE(cspwire::UnmarshalExact((*rec)->Plaintext.view(), q));
    }
    return q.Count;
  };
  auto runOne = [&](OperationJournal& j, std::uint16_t key) {
    auto r = j.Reserve(Request(owner, key, *wall.Now().UnixMillis() + 60000), wall.Now());
    if (!r) return r.error();
    Settle(j, r->Record, {kStateQueued, kStateRunning, kStateCommitting, kStateCommitted});
    return base::Error();
  };

  auto s = MakeAt(wall);
  ASSERT_TRUE(s);
  for (std::uint16_t k = 1; k <= 3; ++k) ASSERT_FALSE(runOne(s->OperationJournal(), k));
  EXPECT_EQ(quota(), 3u);

  wall.Advance(26h);
  s.reset();
  Reopen();
  s = MakeAt(wall);
  ASSERT_TRUE(s);
  EXPECT_FALSE(ASSERT_VALUE(s->OperationJournal().LookupExact(
                                Request(owner, 1, *kStart.UnixMillis() + 60000), wall.Now()))
                   .Found)
      << "given back at construction";
  EXPECT_EQ(quota(), 3u) << "its quota stays";
  ASSERT_FALSE(runOne(s->OperationJournal(), 4));
  EXPECT_EQ(quota(), 4u);
  for (std::uint16_t k = 5; k <= kOperationsPerOwner; ++k) {
    ASSERT_FALSE(runOne(s->OperationJournal(), k)) << k;
    wall.Advance(1min);
  }
  EXPECT_ERROR(runOne(s->OperationJournal(), kOperationsPerOwner + 1),
               cspsupervisor::ErrQuotaExceeded);
}

// Filling the vault ends in the clean capacity error; once the settled
// operations are more than a day past their deadlines the same reservation
// finds room.
TEST_F(SupervisorJournalVault, FullVaultThenRetentionFreesSpace) {
  base::ManualWallClock wall(kStart);
  auto s = MakeAt(wall);
  ASSERT_TRUE(s);
  OperationJournal& j = s->OperationJournal();
  base::Error err;
  for (std::uint8_t owner = 1; owner < 10 && !err; ++owner)
    for (std::uint16_t k = 1; k <= 100; ++k) {
      auto r = j.Reserve(Request(owner, k, *kStart.UnixMillis() + 60000), kStart);
      if (!r) {
        err = r.error();
        break;
      }
      Settle(j, r->Record, {kStateQueued, kStateRunning, kStateCommitting, kStateCommitted});
    }
  EXPECT_ERROR(err, cspsupervisor::ErrQuotaExceeded);
  const OperationRequest next = Request(0x30, 1, *kStart.UnixMillis() + 25 * 3600 * 1000 + 60000);
  EXPECT_RESULT_ERROR(j.Reserve(next, kStart), cspsupervisor::ErrQuotaExceeded);
  auto later = base::WallTime::FromUnixMillis(*kStart.UnixMillis() + 25 * 3600 * 1000);
  auto r = ASSERT_VALUE(j.Reserve(next, later));
  EXPECT_FALSE(r.Duplicate);
  EXPECT_EQ(j.reconciliationInventory(std::vector{AttachmentID(testing_util::Bytes<32>(0x30))}), 1);
}

// The child's half: settled operations in a new vault at the folder the
// parent names, then retention, killed by SIGKILL as soon as its deletion is
// on disk, before the tombstones are collected.
TEST(JournalRetentionKill, ChildKilledAfterTheDeletion) {
  const char* root = std::getenv(kChildEnv);
  if (root == nullptr) GTEST_SKIP() << "run by AKillDuringRetentionLeavesTheJournalLoadable";
  auto store = cspvault::Store::Create(root, cspsupervisor::testing_util::kPassphrase, kStart, {});
  ASSERT_TRUE(store) << store.error();
  auto persistence = ASSERT_VALUE(cspsupervisor::NewVaultPersistence(*store));
  auto journal = ASSERT_VALUE(NewOperationJournal(persistence.get()));
  for (std::uint16_t k = 1; k <= 4; ++k) {
    auto r = ASSERT_VALUE(journal->Reserve(Request(1, k, *kStart.UnixMillis() + 60000), kStart));
    Settle(*journal, r.Record, {kStateQueued, kStateRunning, kStateCommitting, kStateCommitted});
  }
  VaultPeer::InterceptCommits(*persistence,
                              [](const cspvault::Transaction& tx, const VaultPeer::CommitFn& next) {
                                base::Error err = next(tx);
                                if (!err && !tx.Deletes.empty()) ::kill(::getpid(), SIGKILL);
                                return err;
                              });
  (void)journal->Retain(base::WallTime::FromUnixMillis(*kStart.UnixMillis() + 25 * 3600 * 1000));
  ADD_FAILURE() << "still running after the deletion";
}

TEST(JournalRetentionKill, AKillDuringRetentionLeavesTheJournalLoadable) {
  platform::ScratchDir scratch;
  const std::string root = scratch / "vault";
  ASSERT_TRUE(testkit::RunTestKilledInChild("JournalRetentionKill.ChildKilledAfterTheDeletion",
                                            kChildEnv, root));

  auto store = cspvault::Store::Open(root, cspsupervisor::testing_util::kPassphrase, {});
  ASSERT_TRUE(store) << store.error();
  EXPECT_TRUE(store->Manifest().Tombstones.has_value());  // killed before the collection
  auto persistence = ASSERT_VALUE(cspsupervisor::NewVaultPersistence(*store));
  auto records = ASSERT_VALUE(persistence->LoadOperationRecords());
  EXPECT_TRUE(records.empty());
  // A new supervisor builds over it, and a key used before can be reserved
  // anew (its index record is not held up by a tombstone).
  cspfeature::Gate gate{cspfeature::kMutationModeLocal};
  FakeStartupLoader loader;
  auto s = ASSERT_VALUE(CompanionSupervisor::New(&gate, StartupOrigin("local_cli"), true,
                                                 persistence.get(), persistence.get(), 1, nullptr,
                                                 &loader, {}));
  auto now = base::WallTime::FromUnixMillis(*kStart.UnixMillis() + 26 * 3600 * 1000);
  auto again =
      ASSERT_VALUE(s->OperationJournal().Reserve(Request(1, 1, *now.UnixMillis() + 60000), now));
  EXPECT_FALSE(again.Duplicate);
  s.reset();
  persistence.reset();
  ASSERT_FALSE(store->Close());
}

}  // namespace
}  // namespace attachsupervisor
