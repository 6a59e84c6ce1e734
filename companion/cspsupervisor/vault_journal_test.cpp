// The operation journal in a real vault: reservations, swaps, the load's
// cross-checks, capacity and retention.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <cstdlib>
#include <thread>

#include "companion/cspsupervisor/credential_graph.h"
#include "companion/cspsupervisor/enrollment_testing.h"
#include "companion/cspsupervisor/vault_persistence.h"
#include "companion/cspsupervisor/vault_persistence_testing.h"
#include "testkit/error_assert.h"
#include "testkit/killed_child.h"

namespace cspsupervisor {
namespace {

using testing_util::NewRecord;
using testing_util::Next;

base::NullableBytes N(base::ByteView v) { return base::NullableBytes(v); }

class VaultJournal : public testing_util::VaultTest {
 protected:
  OperationReservation Reserve(const OperationRecord& r, std::int64_t limit = 128,
                               bool mayCreate = true) {
    auto got = persistence->ReserveOperation(r, limit, mayCreate);
    EXPECT_TRUE(got) << got.error();
    return got ? *got : OperationReservation{};
  }
  base::Error ReserveError(const OperationRecord& r, std::int64_t limit = 128,
                           bool mayCreate = true) {
    auto got = persistence->ReserveOperation(r, limit, mayCreate);
    return got ? base::Error() : got.error();
  }
  base::Error LoadError() {
    auto got = persistence->LoadOperationRecords();
    return got ? base::Error() : got.error();
  }
  vaultOperationOwnerQuota Quota(std::uint8_t owner) {
    auto rec = store.GetChecked(operationQuotaID(testing_util::Filled<32>(owner)));
    EXPECT_TRUE(rec && *rec);
    vaultOperationOwnerQuota q;
    if (rec && *rec) {
      EXPECT_FALSE(cspwire::UnmarshalExact((*rec)->Plaintext.view(), q));
    }
    return q;
  }
  base::Error PlantQuota(std::uint8_t owner, std::uint64_t count) {
    const auto attachment = testing_util::Filled<32>(owner);
    vaultOperationOwnerQuota q{std::string(kOperationQuotaKind.Domain), N(attachment), count};
    return RawPutRecord(operationQuotaID(attachment), kOperationQuotaKind, q);
  }
  std::uint64_t Generation() const { return store.Manifest().TransactionGeneration; }
  base::Result<std::size_t> GiveBack(const AttachmentID& attachment, base::WallTime now) {
    return VaultPersistenceTestPeer::DeleteAttachmentOperations(*persistence, attachment, now);
  }
};

TEST_F(VaultJournal, ReservationSurvivesReopenAndRepeatsAreFound) {
  const OperationRecord r = NewRecord(1, 1);
  OperationReservation first = Reserve(r);
  EXPECT_FALSE(first.Found);
  EXPECT_EQ(first.Record, r);
  EXPECT_EQ(Quota(1).Count, 1u);
  EXPECT_EQ(Live(), 3u);

  // A repeat finds it, also when it may not create and the record moved on;
  // nothing is written.
  ASSERT_FALSE(persistence->CompareAndSwap(1, Next(r, kStateQueued)));
  const std::uint64_t generation = Generation();
  OperationRecord repeat = NewRecord(1, 1);
  repeat.OperationID[0] = 0x99;
  OperationReservation again = Reserve(repeat, 128, false);
  EXPECT_TRUE(again.Found);
  EXPECT_EQ(again.Record, Next(r, kStateQueued));
  EXPECT_EQ(Generation(), generation);

  Reopen();
  auto loaded = persistence->LoadOperationRecords();
  ASSERT_TRUE(loaded) << loaded.error();
  ASSERT_EQ(loaded->size(), 1u);
  EXPECT_EQ((*loaded)[0], Next(r, kStateQueued));
}

TEST_F(VaultJournal, ReservationRefusals) {
  EXPECT_TRUE(base::Is(ReserveError(NewRecord(1, 1), 0), ErrReservation));
  EXPECT_TRUE(base::Is(ReserveError(NewRecord(1, 1), 4097), ErrReservation));
  EXPECT_TRUE(base::Is(ReserveError(Next(NewRecord(1, 1), kStateQueued)), ErrReservation));
  OperationRecord invalid = NewRecord(1, 1);
  invalid.DeadlineKind = "later";
  EXPECT_TRUE(base::Is(ReserveError(invalid), ErrReservation));
  EXPECT_TRUE(base::Is(ReserveError(NewRecord(1, 1), 128, false), ErrDeadlineExpired));

  Reserve(NewRecord(1, 1));
  OperationRecord collision = NewRecord(1, 2);
  collision.OperationID = NewRecord(1, 1).OperationID;
  EXPECT_TRUE(base::Is(ReserveError(collision), ErrIdentifierCollision));

  // An index that names another key, or a journal record that is missing.
  const OperationRecord other = NewRecord(1, 3);
  vaultOperationIndex foreign{std::string(kOperationIndexKind.Domain), N(other.AttachmentID),
                              N(NewRecord(1, 4).IdempotencyKey), N(other.OperationID)};
  ASSERT_FALSE(RawPutRecord(operationIndexID(other.AttachmentID, other.IdempotencyKey),
                            kOperationIndexKind, foreign));
  EXPECT_TRUE(base::Is(ReserveError(other), ErrOperationIndex));
  ASSERT_FALSE(RawDelete(operationJournalID(NewRecord(1, 1).OperationID)));
  EXPECT_TRUE(base::Is(ReserveError(NewRecord(1, 1)), ErrOperationIndexTarget));
}

TEST_F(VaultJournal, ForeignPurposeOrSchemaIsNeverReinterpreted) {
  const OperationRecord r = NewRecord(1, 1);
  const auto plain = ASSERT_VALUE(cspwire::Marshal(r));
  // The journal record's own bytes under its identifier, with another schema.
  ASSERT_FALSE(RawPut(operationJournalID(r.OperationID), "operation_journal", 5, plain));
  EXPECT_TRUE(base::Is(persistence->CompareAndSwap(1, Next(r, kStateQueued)), ErrCASConflict));
  EXPECT_TRUE(base::Is(ReserveError(r), ErrIdentifierCollision));
  // An index under its identifier with another purpose.
  vaultOperationIndex index{std::string(kOperationIndexKind.Domain), N(r.AttachmentID),
                            N(r.IdempotencyKey), N(r.OperationID)};
  ASSERT_FALSE(RawPut(operationIndexID(r.AttachmentID, r.IdempotencyKey), "settings", 1,
                      ASSERT_VALUE(cspwire::Marshal(index))));
  EXPECT_TRUE(base::Is(ReserveError(r), ErrOperationIndex));
}

TEST_F(VaultJournal, MissingQuotaWalksTheWholeJournal) {
  // A record of the attachment without its quota, and a damaged journal entry
  // later in the manifest: the walk checks every entry, not only those before
  // the attachment's first record.
  const OperationRecord r = NewRecord(1, 1);
  ASSERT_FALSE(RawPutRecord(operationJournalID(r.OperationID), kOperationJournalKind, r));
  cspvault::RecordID last;
  last.fill(0xFF);
  ASSERT_FALSE(RawPut(last, "operation_journal", 6, base::AsBytes(std::string_view("\xa0"))));
  EXPECT_TRUE(base::Is(ReserveError(NewRecord(1, 2)), ErrManifestMismatch));

  ASSERT_FALSE(RawDelete(last));
  EXPECT_TRUE(base::Is(ReserveError(NewRecord(1, 2)), ErrOwnerQuotaMissing));
}

TEST_F(VaultJournal, QuotaLimitsTheAttachment) {
  for (std::uint16_t k = 1; k <= 4; ++k) Reserve(NewRecord(1, k), 4);
  EXPECT_TRUE(base::Is(ReserveError(NewRecord(1, 5), 4), ErrQuotaExceeded));
  EXPECT_FALSE(ReserveError(NewRecord(2, 5), 4));  // another attachment has its own quota
}

TEST_F(VaultJournal, StoredQuotaCounts) {
  // The 129th reservation with the journal's limit.
  ASSERT_FALSE(PlantQuota(3, 128));
  EXPECT_TRUE(base::Is(ReserveError(NewRecord(3, 1)), ErrQuotaExceeded));
  // 4097 is refused by the reservation and by the load.
  ASSERT_FALSE(PlantQuota(4, 4097));
  EXPECT_TRUE(base::Is(ReserveError(NewRecord(4, 1), 4096), ErrOwnerQuota));
  EXPECT_TRUE(base::Is(LoadError(), ErrQuotaGraph));
}

TEST_F(VaultJournal, ZeroQuotaPassesAReservationButNotTheLoad) {
  ASSERT_FALSE(PlantQuota(5, 0));
  EXPECT_TRUE(base::Is(LoadError(), ErrQuotaGraph));
  Reserve(NewRecord(5, 1));
  EXPECT_EQ(Quota(5).Count, 1u);
  EXPECT_FALSE(LoadError());
}

TEST_F(VaultJournal, LoadCrossChecks) {
  const OperationRecord a = NewRecord(1, 1), b = NewRecord(1, 2);
  Reserve(a);
  Reserve(b);
  ASSERT_FALSE(LoadError());

  // A journal record without its index, then an index without its record.
  ASSERT_FALSE(RawDelete(operationIndexID(a.AttachmentID, a.IdempotencyKey)));
  EXPECT_TRUE(base::Is(LoadError(), ErrIndexMissing));
  ASSERT_FALSE(RawPutRecord(operationJournalID(NewRecord(9, 9).OperationID), kOperationJournalKind,
                            NewRecord(9, 9), 3));  // legacy: skipped
  ASSERT_FALSE(RawDelete(operationJournalID(a.OperationID)));
  EXPECT_FALSE(LoadError());  // b alone: a quota counts at least its records
  // A quota below its records.
  Reserve(NewRecord(1, 5));
  ASSERT_FALSE(PlantQuota(1, 1));
  EXPECT_TRUE(base::Is(LoadError(), ErrQuotaCount));
  ASSERT_FALSE(PlantQuota(1, 3));
  EXPECT_FALSE(LoadError());

  // A legacy record of schema 3 is skipped, so its index dangles.
  const OperationRecord c = NewRecord(1, 3);
  vaultOperationIndex index{std::string(kOperationIndexKind.Domain), N(c.AttachmentID),
                            N(c.IdempotencyKey), N(c.OperationID)};
  ASSERT_FALSE(
      RawPutRecord(operationIndexID(c.AttachmentID, c.IdempotencyKey), kOperationIndexKind, index));
  ASSERT_FALSE(RawPutRecord(operationJournalID(c.OperationID), kOperationJournalKind, c, 3));
  EXPECT_TRUE(base::Is(LoadError(), ErrDanglingIndex));

  // A record stored under another record's identifier.
  ASSERT_FALSE(RawDelete(operationIndexID(c.AttachmentID, c.IdempotencyKey)));
  ASSERT_FALSE(RawPutRecord(operationJournalID(NewRecord(7, 7).OperationID), kOperationJournalKind,
                            NewRecord(1, 4)));
  EXPECT_TRUE(base::Is(LoadError(), ErrRecordIdentity));
}

TEST_F(VaultJournal, UnknownJournalSchemasRequireAReset) {
  for (std::uint64_t schema : {5, 7}) {
    const OperationRecord r = NewRecord(static_cast<std::uint8_t>(schema), 1);
    ASSERT_FALSE(RawPutRecord(operationJournalID(r.OperationID), kOperationJournalKind, r, schema));
    EXPECT_TRUE(base::Is(LoadError(), cspvault::ErrResetRequired)) << schema;
    ASSERT_FALSE(RawDelete(operationJournalID(r.OperationID)));
  }
  EXPECT_FALSE(LoadError());
}

TEST_F(VaultJournal, LoadIsOrderedByOperationID) {
  // Operation IDs descend while record identifiers (the manifest's order) do
  // not follow them.
  std::vector<OperationID> want;
  for (std::uint16_t k = 1; k <= 6; ++k) {
    OperationRecord r = NewRecord(1, k);
    r.OperationID[0] = static_cast<std::uint8_t>(0xF0 - k);
    Reserve(r);
    want.insert(want.begin(), r.OperationID);
  }
  auto loaded = persistence->LoadOperationRecords();
  ASSERT_TRUE(loaded) << loaded.error();
  std::vector<OperationID> got;
  for (const auto& r : *loaded) got.push_back(r.OperationID);
  EXPECT_EQ(got, want);
}

TEST_F(VaultJournal, CompareAndSwapFollowsTheVersion) {
  const OperationRecord r = NewRecord(1, 1);
  Reserve(r);
  const OperationRecord queued = Next(r, kStateQueued), running = Next(queued, kStateRunning),
                        committing = Next(running, kStateCommitting),
                        committed = Next(committing, kStateCommitted, "result");
  for (const OperationRecord* step : {&queued, &running, &committing, &committed})
    ASSERT_FALSE(persistence->CompareAndSwap(step->Version - 1, *step)) << step->State;

  const std::uint64_t generation = Generation();
  EXPECT_TRUE(base::Is(persistence->CompareAndSwap(committed.Version - 1,
                                                   Next(committing, kStateOutcomeUnknown, "", "X")),
                       ErrCASConflict));
  EXPECT_TRUE(base::Is(persistence->CompareAndSwap(0, r), ErrCASConflict));
  EXPECT_TRUE(base::Is(persistence->CompareAndSwap(1, NewRecord(1, 2)), ErrCASConflict));
  OperationRecord bad = Next(committed, kStateRunning, "result");
  EXPECT_TRUE(
      base::Is(persistence->CompareAndSwap(committed.Version, bad), ErrVaultOperationRecord));
  EXPECT_EQ(Generation(), generation);
  auto loaded = persistence->LoadOperationRecords();
  ASSERT_TRUE(loaded);
  EXPECT_EQ((*loaded)[0], committed);

  // A receipt near its bound does not fit the vault's plaintext limit.
  OperationRecord big = Next(committed, kStateCancelled);
  big.Receipt.assign(kMaxOperationReceipt, 0x5a);
  EXPECT_TRUE(
      base::Is(persistence->CompareAndSwap(committed.Version, big), cspvault::ErrPutRejected));
}

TEST_F(VaultJournal, ConcurrentReservationsOfOneKeyMakeOneRecord) {
  OperationRecord a = NewRecord(1, 1), b = NewRecord(1, 1);
  b.OperationID[0] = 0x77;
  std::barrier start(2);
  std::array<base::Result<OperationReservation>, 2> got{base::Fail("unset"), base::Fail("unset")};
  std::jthread ta([&] {
    start.arrive_and_wait();
    got[0] = persistence->ReserveOperation(a, 128, true);
  });
  std::jthread tb([&] {
    start.arrive_and_wait();
    got[1] = persistence->ReserveOperation(b, 128, true);
  });
  ta.join();
  tb.join();
  ASSERT_TRUE(got[0] && got[1]);
  EXPECT_NE(got[0]->Found, got[1]->Found);
  EXPECT_EQ(got[0]->Record.OperationID, got[1]->Record.OperationID);
  auto loaded = persistence->LoadOperationRecords();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->size(), 1u);
}

TEST_F(VaultJournal, AWriteBehindTheLockIsRetried) {
  Reserve(NewRecord(1, 1));
  const auto quotaID = operationQuotaID(NewRecord(1, 1).AttachmentID);
  int commits = 0;
  // Rewrites the quota unchanged, as a writer without the lock would: its
  // generation moves, so the reservation's expectation fails once.
  VaultPersistenceTestPeer::InterceptCommits(
      *persistence, [&](const cspvault::Transaction& tx, const auto& next) {
        if (++commits == 1) {
          EXPECT_FALSE(PlantQuota(1, 1));
        }
        return next(tx);
      });
  OperationReservation r = Reserve(NewRecord(1, 2));
  EXPECT_FALSE(r.Found);
  EXPECT_EQ(commits, 2);
  EXPECT_EQ(Quota(1).Count, 2u);
  auto quota = store.GetChecked(quotaID);
  ASSERT_TRUE(quota && *quota);
  EXPECT_EQ((*quota)->AAD.RecordGeneration, 3u);
  // reserved, planted, retried
  EXPECT_FALSE(LoadError());

  // A writer that never stops: limit + 1 attempts, then the error.
  commits = 0;
  VaultPersistenceTestPeer::InterceptCommits(
      *persistence, [&](const cspvault::Transaction& tx, const auto& next) {
        ++commits;
        EXPECT_FALSE(PlantQuota(1, 2));
        return next(tx);
      });
  EXPECT_TRUE(base::Is(ReserveError(NewRecord(1, 3), 3), ErrQuotaRetryExhausted));
  EXPECT_EQ(commits, 4);
}

TEST_F(VaultJournal, ClosedVaultAnswersClosedEverywhere) {
  const OperationRecord r = NewRecord(1, 1);
  Reserve(r);
  ASSERT_FALSE(store.Close());
  EXPECT_TRUE(base::Is(ReserveError(r), cspvault::ErrVaultClosed));
  EXPECT_TRUE(base::Is(ReserveError(NewRecord(1, 2)), cspvault::ErrVaultClosed));
  EXPECT_TRUE(
      base::Is(persistence->CompareAndSwap(1, Next(r, kStateQueued)), cspvault::ErrVaultClosed));
  EXPECT_TRUE(base::Is(LoadError(), cspvault::ErrVaultClosed));
  auto deleted = GiveBack(r.AttachmentID, base::WallTime::FromUnixMillis(1));
  ASSERT_FALSE(deleted);
  EXPECT_TRUE(base::Is(deleted.error(), cspvault::ErrVaultClosed));
}

TEST_F(VaultJournal, FullVaultEndsInTheQuotaErrorAndRetentionFreesIt) {
  // Ten operations of attachment 1, then attachment 2 until the vault keeps
  // only its free slots.
  std::vector<OperationRecord> first;
  for (std::uint16_t k = 1; k <= 10; ++k) first.push_back(Reserve(NewRecord(1, k)).Record);
  std::uint16_t k = 1;
  base::Error err;
  for (; k < 200 && !(err = ReserveError(NewRecord(2, k), 4096)); ++k) {
  }
  EXPECT_TRUE(base::Is(err, ErrQuotaExceeded)) << err;
  const std::size_t live = Live();
  EXPECT_LE(live + kJournalFreeRecordSlots, cspvault::kMaxManifestEntries);
  EXPECT_GT(live + kJournalFreeRecordSlots + 2, cspvault::kMaxManifestEntries);

  Reopen();
  auto loaded = persistence->LoadOperationRecords();
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(loaded->size(), 10u + (k - 1));
  EXPECT_EQ(Live(), live);

  // An open operation keeps the attachment's records.
  const base::WallTime now = base::WallTime::FromUnixMillis(1750000100000);
  auto refused = GiveBack(first[0].AttachmentID, now);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::Is(refused.error(), ErrRetention));
  for (const OperationRecord& r : first)
    ASSERT_FALSE(persistence->CompareAndSwap(1, Next(r, kStateCancelled)));
  auto deleted = GiveBack(first[0].AttachmentID, now);
  ASSERT_TRUE(deleted) << deleted.error();
  EXPECT_EQ(*deleted, 10u);
  EXPECT_EQ(Live(), live - 21);
  EXPECT_FALSE(store.Manifest().Tombstones.value_or(std::vector<cspvault::Tombstone>{}).size());

  // The freed slots serve later reservations; the set still loads.
  for (int extra = 0; extra < 10; ++extra, ++k) ASSERT_FALSE(ReserveError(NewRecord(2, k), 4096));
  Reopen();
  loaded = persistence->LoadOperationRecords();
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(loaded->size(), std::size_t(k - 1));
  auto none = GiveBack(first[0].AttachmentID, now);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0u);
}

TEST_F(VaultJournal, GiveBackKilledBeforeItsCollectionIsCollectedOnTheNextOpen) {
  const OperationRecord r = NewRecord(1, 1);
  Reserve(r);
  ASSERT_FALSE(persistence->CompareAndSwap(1, Next(r, kStateCancelled)));
  // The companion dies once the deletion is on disk, before the collection.
  VaultPersistenceTestPeer::InterceptCommits(
      *persistence, [&](const cspvault::Transaction& tx, const auto& next) {
        base::Error err = next(tx);
        EXPECT_FALSE(store.Close());
        return err;
      });
  auto killed = GiveBack(r.AttachmentID, base::WallTime::FromUnixMillis(1750000100000));
  ASSERT_FALSE(killed);
  EXPECT_TRUE(base::Is(killed.error(), cspvault::ErrVaultClosed)) << killed.error();

  Reopen();
  EXPECT_FALSE(store.Manifest().Tombstones.has_value());
  // The attachment's next reservation puts its quota record again, and the
  // same key's index record.
  Reserve(NewRecord(1, 2));
  OperationRecord sameKey = NewRecord(1, 1);
  sameKey.OperationID[0] = 0x99;
  EXPECT_FALSE(Reserve(sameKey).Found);
  EXPECT_EQ(Quota(1).Count, 2u);
  EXPECT_FALSE(LoadError());
}

TEST_F(VaultJournal, SettledOperationsAreGivenBackOneByOne) {
  // Attachment 1: settled early, settled late, open early; attachment 2:
  // settled early.
  OperationRecord early = NewRecord(1, 1), late = NewRecord(1, 2), open = NewRecord(1, 3),
                  other = NewRecord(2, 1);
  late.DeadlineUnixMS = early.DeadlineUnixMS + 1000;
  for (const OperationRecord& r : {early, late, open, other}) Reserve(r);
  ASSERT_FALSE(persistence->CompareAndSwap(1, Next(early, kStateCancelled)));
  ASSERT_FALSE(persistence->CompareAndSwap(1, Next(late, kStateRejected, "", "E")));
  ASSERT_FALSE(persistence->CompareAndSwap(1, Next(other, kStateOutcomeUnknown, "", "E")));
  const std::size_t live = Live();
  const base::WallTime now = base::WallTime::FromUnixMillis(1750100000000);

  EXPECT_FALSE(persistence->DeleteSettledOperations(late.DeadlineUnixMS, base::WallTime()));
  auto deleted = persistence->DeleteSettledOperations(late.DeadlineUnixMS, now);
  ASSERT_TRUE(deleted) << deleted.error();
  std::vector<OperationID> want{early.OperationID, other.OperationID};
  std::ranges::sort(want);
  std::ranges::sort(*deleted);
  EXPECT_EQ(*deleted, want);
  EXPECT_EQ(Live(), live - 4);  // journal and index records; the quotas stay
  EXPECT_FALSE(store.Manifest().Tombstones.has_value());
  EXPECT_EQ(Quota(1).Count, 3u);
  EXPECT_EQ(Quota(2).Count, 1u);

  // Nothing more before that deadline: no commit.
  const std::uint64_t generation = Generation();
  auto none = persistence->DeleteSettledOperations(late.DeadlineUnixMS, now);
  ASSERT_TRUE(none) << none.error();
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(Generation(), generation);

  // A quota outlives its records and still counts the lifetime; the load
  // accepts both.
  auto loaded = persistence->LoadOperationRecords();
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(loaded->size(), 2u);
  EXPECT_TRUE(base::Is(ReserveError(NewRecord(2, 2), 1), ErrQuotaExceeded));
  // A given-back key is new again to the vault (the journal refuses its
  // repeat by its passed deadline).
  EXPECT_FALSE(Reserve(early).Found);
  EXPECT_EQ(Quota(1).Count, 4u);
  // The give-back of a whole attachment takes a quota left alone too.
  auto all = GiveBack(other.AttachmentID, now);
  ASSERT_TRUE(all) << all.error();
  EXPECT_EQ(*all, 0u);
  EXPECT_FALSE(*store.GetChecked(operationQuotaID(other.AttachmentID)));
}

// A new run of the companion (a new persistence over the reopened vault): the
// quotas of the earlier run's attachments that are left without journal
// records go, in the one commit that gives back their last operations, and
// also the record-less quotas a vault keeps from before; quotas that still
// count a stored record stay. An attachment of this run keeps its quota
// after its records were given back, and it still counts.
TEST_F(VaultJournal, QuotasOfAnEarlierRunGoWithTheirLastRecords) {
  OperationRecord settled = NewRecord(1, 1), open = NewRecord(2, 1), late = NewRecord(3, 1),
                  twice = NewRecord(4, 1), twiceToo = NewRecord(4, 2);
  late.DeadlineUnixMS = settled.DeadlineUnixMS + 1000;
  for (const OperationRecord& r : {settled, open, late, twice, twiceToo}) Reserve(r);
  for (const OperationRecord& r : {settled, late, twice, twiceToo})
    ASSERT_FALSE(persistence->CompareAndSwap(1, Next(r, kStateCancelled)));
  ASSERT_FALSE(PlantQuota(5, 7));  // left by a give-back that kept every quota
  const std::size_t live = Live();

  Reopen();
  ASSERT_FALSE(LoadError());                             // the record-less quota loads
  std::vector<std::vector<cspvault::RecordID>> commits;  // the deletions of each
  VaultPersistenceTestPeer::InterceptCommits(
      *persistence, [&](const cspvault::Transaction& tx, const auto& next) {
        commits.push_back(tx.Deletes);
        return next(tx);
      });
  const base::WallTime now = base::WallTime::FromUnixMillis(1750100000000);
  auto deleted = persistence->DeleteSettledOperations(late.DeadlineUnixMS, now);
  ASSERT_TRUE(deleted) << deleted.error();
  std::vector<OperationID> want{settled.OperationID, twice.OperationID, twiceToo.OperationID};
  std::ranges::sort(want);
  std::ranges::sort(*deleted);
  EXPECT_EQ(*deleted, want);

  ASSERT_EQ(commits.size(), 1u);
  const std::vector<cspvault::RecordID>& gone = commits[0];
  for (std::uint8_t owner : {1, 4, 5})
    EXPECT_TRUE(std::ranges::count(gone, operationQuotaID(testing_util::Filled<32>(owner))))
        << int(owner);
  for (const OperationRecord& r : {settled, twice, twiceToo})
    EXPECT_TRUE(std::ranges::count(gone, operationJournalID(r.OperationID)));
  EXPECT_EQ(gone.size(), 9u);
  EXPECT_EQ(Live(), live - 9);
  EXPECT_FALSE(store.Manifest().Tombstones.has_value());
  for (std::uint8_t owner : {1, 4, 5})
    EXPECT_FALSE(*store.GetChecked(operationQuotaID(testing_util::Filled<32>(owner))));
  EXPECT_EQ(Quota(2).Count, 1u);  // an open record
  EXPECT_EQ(Quota(3).Count, 1u);  // a record within its retention
  auto loaded = persistence->LoadOperationRecords();
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(loaded->size(), 2u);

  // An attachment of this run: given back, its quota stays and still counts.
  const OperationRecord mine = NewRecord(6, 1);
  Reserve(mine);
  ASSERT_FALSE(persistence->CompareAndSwap(1, Next(mine, kStateCancelled)));
  deleted = persistence->DeleteSettledOperations(late.DeadlineUnixMS, now);
  ASSERT_TRUE(deleted) << deleted.error();
  EXPECT_EQ(*deleted, std::vector{mine.OperationID});
  EXPECT_EQ(Quota(6).Count, 1u);
  EXPECT_TRUE(base::Is(ReserveError(NewRecord(6, 2), 1), ErrQuotaExceeded));
  EXPECT_FALSE(LoadError());

  // Nothing left to give back: nothing is committed.
  commits.clear();
  deleted = persistence->DeleteSettledOperations(late.DeadlineUnixMS, now);
  ASSERT_TRUE(deleted) << deleted.error();
  EXPECT_TRUE(deleted->empty());
  EXPECT_TRUE(commits.empty());

  // The next run lets it go.
  Reopen();
  deleted = persistence->DeleteSettledOperations(late.DeadlineUnixMS, now);
  ASSERT_TRUE(deleted) << deleted.error();
  EXPECT_TRUE(deleted->empty());
  EXPECT_FALSE(*store.GetChecked(operationQuotaID(mine.AttachmentID)));
  EXPECT_EQ(Quota(2).Count, 1u);
  EXPECT_FALSE(LoadError());
}

// A later run's login restores an attachment from its stored credentials, so
// its lifetime quota stays while they do, whichever graph of a credential
// head names it, or the consent record of a binding enrolled before heads;
// and it goes at the first give-back after they are gone.
TEST_F(VaultJournal, QuotasStayWhileTheAttachmentsCredentialsAreStored) {
  using cspcredentialhead::Head;
  const std::string realm = "example.test";
  enum Named { kActive, kPending, kRetired, kLegacyBinding, kNothing };
  const struct {
    const char* name;
    Named by;
    std::uint8_t owner;
  } cases[] = {{"active graph", kActive, 1},
               {"pending graph", kPending, 2},
               {"retired graph", kRetired, 3},
               {"binding before credential heads", kLegacyBinding, 4},
               {"no credentials", kNothing, 5}};
  std::vector<cspvault::RecordID> credentials;
  for (const auto& c : cases) {
    const auto attachment = testing_util::Filled<32>(c.owner);
    const auto agent = testing_util::Filled<32>(0xA0 + c.owner);
    Head head = Head::New(realm, agent, testing_util::Filled<32>(0xB0));
    cspcredentialhead::Graph g = testing_util::SampleGraph(2, 0x10 * c.owner);
    g.AttachmentID = N(attachment);
    if (c.by == kActive) head.Active = g;
    if (c.by == kPending) {
      g.Generation = 1;
      g.ChannelSlotID = {};
      head.Pending = g;
    }
    if (c.by == kRetired) {
      head.Active = testing_util::SampleGraph(3, 0x10 * c.owner + 0x80);
      head.Retired = g;
    }
    if (c.by <= kRetired) {
      const auto id = companionHeadID(realm, agent, testing_util::Filled<32>(0xB0));
      ASSERT_FALSE(
          RawPut(id, kCredentialHeadKind.Purpose, 1, ASSERT_VALUE(cspcredentialhead::Encode(head))))
          << c.name;
      credentials.push_back(id);
    }
    if (c.by == kLegacyBinding) {
      ConsentRecord consent;
      consent.AttachmentID = N(attachment);
      const base::Bytes encoded = ASSERT_VALUE(cspwire::Marshal(consent));
      cspenroll::OpaqueBindingRecord binding;
      binding.CredentialIdentifier = N(testing_util::Filled<32>(0xC4));
      binding.ConsentRecordHash = N(consentRecordDigest(encoded));
      const auto consentID = testing_util::Filled<32>(0xC5);
      const auto bindingID = testing_util::Filled<32>(0xC6);
      ASSERT_FALSE(RawPut(consentID, kConsentRecordKind.Purpose, 1, encoded));
      ASSERT_FALSE(RawPutRecord(bindingID, kOpaqueBindingKind, binding));
      credentials.push_back(consentID);
      credentials.push_back(bindingID);
    }
    const OperationRecord r = NewRecord(c.owner, 1);
    Reserve(r);
    ASSERT_FALSE(persistence->CompareAndSwap(1, Next(r, kStateCancelled)));
  }

  // The next run gives the operations back.
  Reopen();
  const base::WallTime now = base::WallTime::FromUnixMillis(1750100000000);
  const std::int64_t past = NewRecord(1, 1).DeadlineUnixMS + 1;
  auto deleted = persistence->DeleteSettledOperations(past, now);
  ASSERT_TRUE(deleted) << deleted.error();
  EXPECT_EQ(deleted->size(), std::size(cases));
  for (const auto& c : cases) {
    const bool kept = c.by != kNothing;
    const auto quota = store.GetChecked(operationQuotaID(testing_util::Filled<32>(c.owner)));
    ASSERT_TRUE(quota);
    EXPECT_EQ(quota->has_value(), kept) << c.name;
    if (kept) {
      EXPECT_EQ(Quota(c.owner).Count, 1u) << c.name;
    }
  }
  // It counts on: the next reservation is the attachment's second.
  Reserve(NewRecord(1, 2));
  EXPECT_EQ(Quota(1).Count, 2u);
  ASSERT_FALSE(persistence->CompareAndSwap(1, Next(NewRecord(1, 2), kStateCancelled)));

  // Without the credentials, a later run's give-back lets the quotas go.
  for (const cspvault::RecordID& id : credentials) ASSERT_FALSE(RawDelete(id));
  Reopen();
  deleted = persistence->DeleteSettledOperations(past, now);
  ASSERT_TRUE(deleted) << deleted.error();
  for (const auto& c : cases)
    EXPECT_FALSE(*store.GetChecked(operationQuotaID(testing_util::Filled<32>(c.owner)))) << c.name;
  EXPECT_FALSE(LoadError());
}

// A quota that does not read back sound is not the give-back's to judge: it
// stays, and the load refuses it as before.
TEST_F(VaultJournal, GiveBackLeavesAnUnsoundQuotaToTheLoad) {
  const auto attachment = testing_util::Filled<32>(7);
  vaultOperationOwnerQuota foreign{std::string(kOperationQuotaKind.Domain),
                                   N(testing_util::Filled<32>(8)), 1};
  ASSERT_FALSE(RawPutRecord(operationQuotaID(attachment), kOperationQuotaKind, foreign));
  Reopen();
  auto deleted = persistence->DeleteSettledOperations(
      1750000060000, base::WallTime::FromUnixMillis(1750100000000));
  ASSERT_TRUE(deleted) << deleted.error();
  EXPECT_TRUE(*store.GetChecked(operationQuotaID(attachment)));
  EXPECT_TRUE(base::Is(LoadError(), ErrQuotaGraph));
}

class VaultJournalInMemory : public VaultJournal {
 protected:
  VaultJournalInMemory() { memoryRoot = std::make_shared<cspvault::MemoryRootIO>(); }
};

// An attachment of this run lives on 128 reservations, however many of them
// were given back: the 129th is refused with no record of it left.
TEST_F(VaultJournalInMemory, ALiveAttachmentKeepsItsLifetimeQuota) {
  const base::WallTime now = base::WallTime::FromUnixMillis(1750100000000);
  for (std::uint16_t k = 1; k <= 128; ++k) {
    const OperationRecord r = NewRecord(1, k);
    ASSERT_FALSE(ReserveError(r)) << k;
    ASSERT_FALSE(persistence->CompareAndSwap(1, Next(r, kStateCancelled)));
    auto deleted = persistence->DeleteSettledOperations(r.DeadlineUnixMS + 1, now);
    ASSERT_TRUE(deleted) << deleted.error();
    ASSERT_EQ(deleted->size(), 1u);
  }
  EXPECT_EQ(Quota(1).Count, 128u);
  auto loaded = persistence->LoadOperationRecords();
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_TRUE(loaded->empty());
  EXPECT_TRUE(base::Is(ReserveError(NewRecord(1, 129)), ErrQuotaExceeded));
  EXPECT_FALSE(ReserveError(NewRecord(2, 1)));
}

constexpr const char* kQuotaKillEnv = "QS_SUPERVISOR_QUOTA_KILLED_CHILD_VAULT";

// The child's half: a run settles operations of two attachments; the next run
// gives them back with their quotas and is killed by SIGKILL as soon as that
// commit is on disk, before the tombstones are collected.
TEST(VaultJournalKill, ChildKilledAfterQuotasWereGivenBack) {
  const char* root = std::getenv(kQuotaKillEnv);
  if (root == nullptr) GTEST_SKIP() << "run by AKillAfterQuotasWereGivenBackLeavesALoadableJournal";
  const base::WallTime created = base::WallTime::FromUnixMillis(1750000000000);
  auto store = cspvault::Store::Create(root, testing_util::kPassphrase, created, {});
  ASSERT_TRUE(store) << store.error();
  {
    auto run = ASSERT_VALUE(NewVaultPersistence(*store));
    for (const OperationRecord& r : {NewRecord(1, 1), NewRecord(1, 2), NewRecord(2, 1)}) {
      auto got = run->ReserveOperation(r, 128, true);
      ASSERT_TRUE(got) << got.error();
      ASSERT_FALSE(run->CompareAndSwap(1, Next(r, kStateCancelled)));
    }
  }
  ASSERT_FALSE(store->Close());
  store = cspvault::Store::Open(root, testing_util::kPassphrase, {});
  ASSERT_TRUE(store) << store.error();
  auto next = ASSERT_VALUE(NewVaultPersistence(*store));
  VaultPersistenceTestPeer::InterceptCommits(
      *next, [](const cspvault::Transaction& tx, const VaultPersistenceTestPeer::CommitFn& commit) {
        base::Error err = commit(tx);
        if (!err && !tx.Deletes.empty()) ::kill(::getpid(), SIGKILL);
        return err;
      });
  (void)next->DeleteSettledOperations(1750000060001, base::WallTime::FromUnixMillis(1750100000000));
  ADD_FAILURE() << "still running after the give-back";
}

TEST(VaultJournalKill, AKillAfterQuotasWereGivenBackLeavesALoadableJournal) {
  platform::ScratchDir scratch;
  const std::string root = scratch / "vault";
  ASSERT_TRUE(testkit::RunTestKilledInChild("VaultJournalKill.ChildKilledAfterQuotasWereGivenBack",
                                            kQuotaKillEnv, root));

  auto store = cspvault::Store::Open(root, testing_util::kPassphrase, {});
  ASSERT_TRUE(store) << store.error();
  EXPECT_TRUE(store->Manifest().Tombstones.has_value());  // killed before the collection
  EXPECT_FALSE(*store->GetChecked(operationQuotaID(testing_util::Filled<32>(1))));
  EXPECT_FALSE(*store->GetChecked(operationQuotaID(testing_util::Filled<32>(2))));
  auto persistence = ASSERT_VALUE(NewVaultPersistence(*store));
  EXPECT_FALSE(store->Manifest().Tombstones.has_value());
  auto records = ASSERT_VALUE(persistence->LoadOperationRecords());
  EXPECT_TRUE(records.empty());
  // The attachment's quota and the key's index can be put again.
  OperationRecord again = NewRecord(1, 1);
  again.OperationID[0] = 0x99;
  auto got = persistence->ReserveOperation(again, 128, true);
  ASSERT_TRUE(got) << got.error();
  EXPECT_FALSE(got->Found);
  EXPECT_EQ(ASSERT_VALUE(persistence->LoadOperationRecords()).size(), 1u);
  persistence.reset();
  ASSERT_FALSE(store->Close());
}

}  // namespace
}  // namespace cspsupervisor
