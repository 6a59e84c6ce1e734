#include "companion/cspcompanionrecords/status2_recovery_store.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "companion/cspcompanionrecords/status2_recovery_testing.h"
#include "companion/cspvault/memory_root_testing.h"
#include "companion/cspvault/scratch_vault_testing.h"
#include "companion/internal/platform/system_error.h"
#include "testkit/error_assert.h"
#include "testkit/freedmemory/freed_memory.h"

namespace cspcompanionrecords {
namespace {

using namespace status2_testing;
using attachsupervisor::AttachmentID;

constexpr std::int64_t kT0 = 1750000000000;
base::WallTime T(std::int64_t ms) { return base::WallTime::FromUnixMillis(ms); }

const cspvault::Purpose kPurpose{kStatus2RecoveryPurpose};

std::size_t Count(const cspvault::ManifestPlaintext& m, bool tombstones, bool status2) {
  std::size_t n = 0;
  if (tombstones) {
    for (const auto& t : m.Tombstones.value_or(std::vector<cspvault::Tombstone>{}))
      n += (t.Purpose == kPurpose) == status2;
  } else {
    for (const auto& e : m.Entries.value_or(std::vector<cspvault::ManifestEntry>{}))
      n += (e.Purpose == kPurpose) == status2;
  }
  return n;
}

// A vault root in memory whose next publications can be made to fail: the
// vault's own error then reaches the operation under test.
class FailingRoot : public cspvault::MemoryRootIO {
 public:
  // Publications into `directory` fail from now on.
  void FailIn(std::string_view directory) { failIn_ = std::string(directory); }
  static base::Error Injected() { return platform::SystemFailure("write", ENOSPC); }

  base::Error publishImmutable(std::string_view directory, std::string_view name,
                               base::ByteView bytes) override {
    if (!failIn_.empty() && directory == failIn_) return Injected();
    return MemoryRootIO::publishImmutable(directory, name, bytes);
  }

 private:
  std::string failIn_;
};

class Status2RecoveryStoreTest : public cspvault::ScratchVaultTest {
 protected:
  void SetUp() override { CreateStore(); }

  std::optional<status2RecoveryRecord> Stored(const AttachmentID& a) {
    auto [loaded, found] = store.Get(status2RecoveryRecordID(a));
    if (!found) return std::nullopt;
    status2RecoveryRecord r;
    EXPECT_FALSE(decodeStatus2Recovery(loaded.Plaintext.view(), r));
    return r;
  }
  std::uint64_t Generation() const { return store.Manifest().TransactionGeneration; }
  std::size_t Status2Entries() const { return Count(store.Manifest(), false, true); }
  std::size_t Status2Tombstones() const { return Count(store.Manifest(), true, true); }

  // Writes attachment `a` forward from none to `stage` at kT0, kT0 + 1, ...
  void WriteUpTo(std::string_view stage, std::uint8_t a) {
    std::string_view previous;
    std::int64_t at = kT0;
    for (std::string_view s :
         {kStageReleasePrepared, kStageEndpointWaiting, kStageReconciliationPublished}) {
      ASSERT_FALSE(
          putStatus2Recovery(store, previous, T(at++), bytes.Write(s, Attachment(a), RouteSet(a))));
      if (s == stage) return;
      previous = s;
    }
  }

  // A record put behind the store's back under `id`.
  void RawRecord(const cspvault::RecordID& id, const status2RecoveryRecord& r,
                 std::uint64_t schema = kStatus2RecoverySchema) {
    auto body = encodeStatus2Recovery(r);
    ASSERT_TRUE(body);
    ASSERT_FALSE(RawPut(id, kStatus2RecoveryPurpose, schema, body->view()));
  }

  // `n` records of `purpose` put and then deleted: their tombstones.
  void Tombstones(std::size_t n, std::string_view purpose, std::uint8_t salt) {
    for (std::size_t done = 0; done < n;) {
      cspvault::Transaction put, del;
      for (; done < n && put.Puts.size() < 250; ++done) {
        cspvault::RecordID id{};
        id.fill(salt);
        id[0] = static_cast<std::uint8_t>(done);
        id[1] = static_cast<std::uint8_t>(done >> 8);
        put.Puts.push_back({id, cspvault::Purpose(purpose), 1, base::SecretBytes(Filled(8, 1))});
        del.Deletes.push_back(id);
      }
      ASSERT_FALSE(store.Commit(put));
      ASSERT_FALSE(store.Commit(del));
    }
  }

  StageBytes bytes;
};

TEST_F(Status2RecoveryStoreTest, WritesTheStagesForwardKeepingTheCreationTime) {
  const AttachmentID a = Attachment(1);
  std::string_view previous;
  std::int64_t at = kT0;
  for (std::string_view stage :
       {kStageReleasePrepared, kStageEndpointWaiting, kStageReconciliationPublished}) {
    SCOPED_TRACE(stage);
    status2RecoveryWrite w = bytes.Write(stage, a, RouteSet(1));
    w.CreatedAtMS = kT0 - 5;  // taken by the first write only
    ASSERT_FALSE(putStatus2Recovery(store, previous, T(at), w));
    auto r = Stored(a);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->validate());
    EXPECT_EQ(r->Stage, stage);
    EXPECT_EQ(r->CreatedAtMS, static_cast<std::uint64_t>(kT0 - 5));
    EXPECT_EQ(r->UpdatedAtMS, static_cast<std::uint64_t>(at));
    EXPECT_EQ(r->Reconciliation.IsNull(), stage != kStageReconciliationPublished);
    previous = stage;
    at += 10;
  }
  // Without a creation time the first write's time is taken.
  ASSERT_FALSE(putStatus2Recovery(store, "", T(kT0 + 7),
                                  bytes.Write(kStageReleasePrepared, Attachment(2), RouteSet(2))));
  EXPECT_EQ(Stored(Attachment(2))->CreatedAtMS, static_cast<std::uint64_t>(kT0 + 7));

  ASSERT_FALSE(deleteStatus2Recovery(store, T(at), a));
  EXPECT_FALSE(Stored(a));
  EXPECT_EQ(Status2Tombstones(), 1u);  // left for the next retirement
}

TEST_F(Status2RecoveryStoreTest, AWriteIsACompareAndSwapOnTheStage) {
  const AttachmentID a = Attachment(1);
  status2RecoveryWrite first = bytes.Write(kStageReleasePrepared, a, RouteSet(1));
  first.CreatedAtMS = kT0 - 100;
  ASSERT_FALSE(putStatus2Recovery(store, "", T(kT0), first));  // updated at kT0
  status2RecoveryWrite noObservation = bytes.Write(kStageEndpointWaiting, a, RouteSet(1));
  noObservation.WaitingObservation = {};
  struct Case {
    std::string name;
    std::string_view expected;
    std::int64_t at;
    status2RecoveryWrite write;
    base::Error want;
  };
  const std::vector<Case> cases = {
      {"endpoint_waiting with no record", kStageReleasePrepared, kT0 + 1,
       bytes.Write(kStageEndpointWaiting, Attachment(2), RouteSet(2)),
       ErrStatus2PersistenceMissing},
      {"release_prepared over a record", "", kT0 + 1,
       bytes.Write(kStageReleasePrepared, a, RouteSet(1)), ErrStatus2PersistenceRejected},
      {"another expected stage", kStageEndpointWaiting, kT0 + 1,
       bytes.Write(kStageReconciliationPublished, a, RouteSet(1)), ErrStatus2PersistenceRejected},
      {"another route set", kStageReleasePrepared, kT0 + 1,
       bytes.Write(kStageEndpointWaiting, a, RouteSet(9)), ErrStatus2PersistenceBinding},
      {"an earlier time", kStageReleasePrepared, kT0 - 1,
       bytes.Write(kStageEndpointWaiting, a, RouteSet(1)), ErrStatus2PersistenceTransition},
      {"an invalid new record", kStageReleasePrepared, kT0 + 1, noObservation,
       ErrStatus2PersistenceTransition},
      {"a zero attachment", kStageReleasePrepared, kT0 + 1,
       bytes.Write(kStageEndpointWaiting, AttachmentID(), RouteSet(1)),
       ErrStatus2PersistenceUnavailable},
      {"a zero route set", kStageReleasePrepared, kT0 + 1,
       bytes.Write(kStageEndpointWaiting, a, {}), ErrStatus2PersistenceUnavailable},
  };
  const std::uint64_t generation = Generation();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_ERROR(putStatus2Recovery(store, c.expected, T(c.at), c.write), c.want);
  }
  EXPECT_EQ(Generation(), generation);
  EXPECT_EQ(Stored(a)->Stage, kStageReleasePrepared);

  // The stored time itself is not earlier.
  ASSERT_FALSE(putStatus2Recovery(store, kStageReleasePrepared, T(kT0),
                                  bytes.Write(kStageEndpointWaiting, a, RouteSet(1))));
  EXPECT_EQ(Stored(a)->Stage, kStageEndpointWaiting);
}

TEST_F(Status2RecoveryStoreTest, AWriteRefusesAStoredRecordItCannotRead) {
  const AttachmentID a = Attachment(3);
  const cspvault::RecordID id = status2RecoveryRecordID(a);
  RawRecord(id, RecordAt(kStageReleasePrepared, 3), 2);
  EXPECT_ERROR(putStatus2Recovery(store, kStageReleasePrepared, T(kT0 + 5000),
                                  bytes.Write(kStageEndpointWaiting, a, RouteSet(3))),
               ErrStatus2PersistenceRejected);
  ASSERT_FALSE(RawPut(id, kStatus2RecoveryPurpose, 1, Filled(4, 0xFF)));
  EXPECT_ERROR(putStatus2Recovery(store, kStageReleasePrepared, T(kT0 + 5000),
                                  bytes.Write(kStageEndpointWaiting, a, RouteSet(3))),
               ErrStatus2PersistenceRejected);
}

TEST_F(Status2RecoveryStoreTest, DeletesOnlyAPublishedRecord) {
  WriteUpTo(kStageEndpointWaiting, 1);
  const std::uint64_t generation = Generation();
  EXPECT_ERROR(deleteStatus2Recovery(store, T(kT0 + 100), Attachment(1)),
               ErrStatus2RetirementRejected);
  EXPECT_ERROR(deleteStatus2Recovery(store, T(kT0 + 100), Attachment(2)),
               ErrStatus2RetirementRejected);
  EXPECT_EQ(Generation(), generation);
  EXPECT_EQ(Stored(Attachment(1))->Stage, kStageEndpointWaiting);
}

// Which operations refuse the zero time, and which also the epoch itself.
TEST_F(Status2RecoveryStoreTest, EachOperationRefusesItsOwnTimes) {
  WriteUpTo(kStageReconciliationPublished, 1);
  WriteUpTo(kStageEndpointWaiting, 2);
  const base::WallTime epoch = T(0);
  struct Case {
    std::string name;
    std::function<base::Error(base::WallTime)> op;
    base::Error atZero;
    base::Error atEpoch;  // no error: the epoch is taken
  };
  const std::vector<Case> cases = {
      {"put",
       [&](base::WallTime t) {
         return putStatus2Recovery(store, "", t,
                                   bytes.Write(kStageReleasePrepared, Attachment(5), RouteSet(5)));
       },
       ErrStatus2PersistenceUnavailable, ErrStatus2PersistenceUnavailable},
      {"shared retirement",
       [&](base::WallTime t) { return retireValidatedStatus2Recoveries(store, {}, t); },
       ErrStatus2RetirementUnavailable, ErrStatus2RetirementUnavailable},
      {"start-up",
       [&](base::WallTime t) { return reconcileInterruptedStatus2Recoveries(store, t); },
       ErrStatus2StartupUnavailable, ErrStatus2StartupUnavailable},
      {"collection",
       [&](base::WallTime t) { return collectStatus2RecoveryTombstones(store, t); },
       ErrStatus2GarbageCollectionUnavailable,
       {}},
      // Taken at the epoch, and then refused by the shared retirement it ends in.
      {"retirement after failure",
       [&](base::WallTime t) {
         return retireInterruptedStatus2Recovery(store, t, Attachment(2), RouteSet(2));
       },
       ErrStatus2InterruptedRetirementUnavailable, ErrStatus2RetirementUnavailable},
      {"delete",
       [&](base::WallTime t) { return deleteStatus2Recovery(store, t, Attachment(1)); },
       ErrStatus2RetirementUnavailable,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_ERROR(c.op(base::WallTime()), c.atZero);
    if (c.atEpoch)
      EXPECT_ERROR(c.op(epoch), c.atEpoch);
    else
      EXPECT_FALSE(c.op(epoch)) << c.op(epoch);
  }
  EXPECT_FALSE(Stored(Attachment(1)));  // deleted at the epoch
  EXPECT_EQ(Stored(Attachment(2))->Stage, kStageEndpointWaiting);
}

TEST_F(Status2RecoveryStoreTest, AbsentVaultIsUnavailableToEveryOperation) {
  cspvault::Store absent;
  const base::WallTime now = T(kT0);
  EXPECT_ERROR(putStatus2Recovery(absent, "", now,
                                  bytes.Write(kStageReleasePrepared, Attachment(1), RouteSet(1))),
               ErrStatus2PersistenceUnavailable);
  EXPECT_ERROR(deleteStatus2Recovery(absent, now, Attachment(1)), ErrStatus2RetirementUnavailable);
  EXPECT_ERROR(retireInterruptedStatus2Recovery(absent, now, Attachment(1), RouteSet(1)),
               ErrStatus2InterruptedRetirementUnavailable);
  EXPECT_ERROR(retireValidatedStatus2Recoveries(absent, {}, now), ErrStatus2RetirementUnavailable);
  EXPECT_ERROR(collectStatus2RecoveryTombstones(absent, now),
               ErrStatus2GarbageCollectionUnavailable);
  EXPECT_ERROR(reconcileInterruptedStatus2Recoveries(absent, now), ErrStatus2StartupUnavailable);
}

TEST_F(Status2RecoveryStoreTest, RetiresAfterAFailureAtAnyStageWhenTheBindingHolds) {
  WriteUpTo(kStageReleasePrepared, 1);
  WriteUpTo(kStageEndpointWaiting, 2);
  EXPECT_ERROR(retireInterruptedStatus2Recovery(store, T(kT0 + 100), Attachment(1), RouteSet(7)),
               ErrStatus2InterruptedRetirementBinding);
  EXPECT_ERROR(retireInterruptedStatus2Recovery(store, T(kT0 + 100), Attachment(3), RouteSet(3)),
               ErrStatus2InterruptedRetirementRejected);
  EXPECT_TRUE(Stored(Attachment(1)));

  ASSERT_FALSE(retireInterruptedStatus2Recovery(store, T(kT0 + 100), Attachment(1), RouteSet(1)));
  ASSERT_FALSE(retireInterruptedStatus2Recovery(store, T(kT0 + 100), Attachment(2), RouteSet(2)));
  EXPECT_EQ(Status2Entries(), 0u);
  EXPECT_EQ(Status2Tombstones(), 0u);
}

TEST_F(Status2RecoveryStoreTest, StartUpOfAnEmptyVaultCommitsNothing) {
  const cspvault::Digest32 head = store.HeadDigest();
  ASSERT_FALSE(reconcileInterruptedStatus2Recoveries(store, T(kT0)));
  EXPECT_EQ(store.HeadDigest(), head);
}

TEST_F(Status2RecoveryStoreTest, StartUpDeletesARecordAtEachStageInOneCommit) {
  WriteUpTo(kStageReconciliationPublished, 9);
  ASSERT_FALSE(deleteStatus2Recovery(store, T(kT0 + 10), Attachment(9)));  // an old tombstone
  WriteUpTo(kStageReleasePrepared, 1);
  WriteUpTo(kStageEndpointWaiting, 2);
  WriteUpTo(kStageReconciliationPublished, 3);
  RawRecord(status2RecoveryRecordID(Attachment(4)),
            RecordAt(kStageInterruptedTerminal, 4, kStageReconciliationPublished));
  const cspvault::RecordID other{0x42};
  ASSERT_FALSE(RawPut(other, "settings", 1, Filled(8, 1)));
  const std::uint64_t generation = Generation();

  ASSERT_FALSE(reconcileInterruptedStatus2Recoveries(store, T(kT0 + 100)));
  // The old tombstone collected, one delete commit, its four tombstones
  // collected.
  EXPECT_EQ(Generation(), generation + 3);
  EXPECT_EQ(Status2Entries(), 0u);
  EXPECT_EQ(Status2Tombstones(), 0u);
  EXPECT_TRUE(store.Get(other).second);
}

TEST_F(Status2RecoveryStoreTest, StartUpStopsAtARecordItCannotRetire) {
  struct Case {
    std::string name;
    std::function<void(const cspvault::RecordID&)> put;
    base::Error want;
  };
  const std::vector<Case> cases = {
      {"attachment not hashing to the identifier",
       [&](const cspvault::RecordID& id) { RawRecord(id, RecordAt(kStageReleasePrepared, 2)); },
       ErrStatus2StartupBinding},
      {"schema 2",
       [&](const cspvault::RecordID& id) { RawRecord(id, RecordAt(kStageReleasePrepared, 1), 2); },
       ErrStatus2StartupEntry},
      {"undecodable",
       [&](const cspvault::RecordID& id) {
         ASSERT_FALSE(RawPut(id, kStatus2RecoveryPurpose, 1, Filled(3, 0xA0)));
       },
       ErrStatus2StartupRecord},
      {"invalid",
       [&](const cspvault::RecordID& id) {
         status2RecoveryRecord r = RecordAt(kStageReleasePrepared, 1);
         r.Stage = "paused";
         RawRecord(id, r);
       },
       ErrStatus2StartupRecord},
  };
  const cspvault::RecordID id = status2RecoveryRecordID(Attachment(1));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.put(id);
    const std::uint64_t generation = Generation();
    EXPECT_ERROR(reconcileInterruptedStatus2Recoveries(store, T(kT0 + 100)), c.want);
    EXPECT_EQ(Generation(), generation);
    EXPECT_TRUE(store.Get(id).second);
  }
}

TEST_F(Status2RecoveryStoreTest, NothingItHandledIsLeftUnwipedInFreedMemory) {
  const base::Bytes marker = Filled(24, 0x3C);
  bytes.core = marker;
  bytes.observation = marker;
  bytes.release = marker;
  bytes.reconciliation = marker;
  {
    testkit::FreedMemoryWatch watch(marker);
    WriteUpTo(kStageReconciliationPublished, 1);
    WriteUpTo(kStageEndpointWaiting, 2);
    ASSERT_FALSE(deleteStatus2Recovery(store, T(kT0 + 10), Attachment(1)));
    ASSERT_FALSE(retireInterruptedStatus2Recovery(store, T(kT0 + 20), Attachment(2), RouteSet(2)));
    WriteUpTo(kStageReconciliationPublished, 3);
    ASSERT_FALSE(reconcileInterruptedStatus2Recoveries(store, T(kT0 + 30)));
    watch.Stop();
    EXPECT_EQ(watch.Unwiped(), 0u);
  }
}

// Hundreds of records and tombstones: a vault root in memory.
class Status2RecoveryManyRecordsTest : public Status2RecoveryStoreTest {
 protected:
  Status2RecoveryManyRecordsTest() { memoryRoot = std::make_shared<cspvault::MemoryRootIO>(); }
};

// A manifest with 500 tombstones of other owners has no room for 20 more:
// the records stay, rewritten as "interrupted_terminal".
TEST_F(Status2RecoveryManyRecordsTest, StartUpRewritesInPlaceOnceAndThenLeavesThem) {
  Tombstones(500, "settings", 0x31);
  const std::string_view stages[] = {kStageReleasePrepared, kStageEndpointWaiting,
                                     kStageReconciliationPublished};
  for (std::uint8_t a = 1; a <= 20; ++a) WriteUpTo(stages[a % 3], a);
  const std::int64_t now = kT0 + 100;
  const std::uint64_t generation = Generation();

  ASSERT_FALSE(reconcileInterruptedStatus2Recoveries(store, T(now)));
  EXPECT_EQ(Generation(), generation + 1);
  EXPECT_EQ(Status2Entries(), 20u);
  EXPECT_EQ(Count(store.Manifest(), true, false), 500u);
  for (std::uint8_t a = 1; a <= 20; ++a) {
    auto r = Stored(Attachment(a));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Stage, kStageInterruptedTerminal);
    EXPECT_EQ(r->InterruptedStage, stages[a % 3]);
    EXPECT_EQ(r->UpdatedAtMS, static_cast<std::uint64_t>(now));
    EXPECT_FALSE(r->validate());
  }
  // A terminal record makes the attachment's next preparation fail.
  EXPECT_ERROR(putStatus2Recovery(store, "", T(now + 1),
                                  bytes.Write(kStageReleasePrepared, Attachment(1), RouteSet(1))),
               ErrStatus2PersistenceRejected);

  ASSERT_FALSE(reconcileInterruptedStatus2Recoveries(store, T(now + 100)));
  EXPECT_EQ(Generation(), generation + 1);
}

TEST_F(Status2RecoveryManyRecordsTest, CollectsMoreThanARoundOfTombstonesInRounds) {
  Tombstones(130, kStatus2RecoveryPurpose, 0x21);
  Tombstones(3, "settings", 0x22);
  const std::uint64_t generation = Generation();
  ASSERT_FALSE(collectStatus2RecoveryTombstones(store, T(kT0)));
  EXPECT_EQ(Generation(), generation + 3);  // 64, 64 and 2
  EXPECT_EQ(Status2Tombstones(), 0u);
  EXPECT_EQ(Count(store.Manifest(), true, false), 3u);
}

// The vault's own failure inside a retirement or collection, wrapped.
class Status2RecoveryVaultFailureTest : public Status2RecoveryStoreTest {
 protected:
  Status2RecoveryVaultFailureTest() {
    root_ = std::make_shared<FailingRoot>();
    memoryRoot = root_;
  }
  // The error the vault gives for a manifest it could not publish.
  std::string VaultText(std::string_view step) {
    return std::string(step) + ": " + FailingRoot::Injected().Message();
  }
  std::shared_ptr<FailingRoot> root_;
};

TEST_F(Status2RecoveryVaultFailureTest, WriteAndDeletePassTheCommitErrorUnchanged) {
  WriteUpTo(kStageReconciliationPublished, 1);
  root_->FailIn(cspvault::kManifestsDirectory);
  const base::Error put = putStatus2Recovery(
      store, "", T(kT0 + 50), bytes.Write(kStageReleasePrepared, Attachment(2), RouteSet(2)));
  EXPECT_EQ(put.Message(), VaultText("publish portable vault manifest"));
  const base::Error del = deleteStatus2Recovery(store, T(kT0 + 50), Attachment(1));
  EXPECT_EQ(del.Message(), VaultText("publish portable vault manifest"));
}

TEST_F(Status2RecoveryVaultFailureTest, RetirementAndCollectionWrapTheVaultsError) {
  WriteUpTo(kStageReconciliationPublished, 1);
  root_->FailIn(cspvault::kManifestsDirectory);
  const base::Error deletion = reconcileInterruptedStatus2Recoveries(store, T(kT0 + 50));
  EXPECT_EQ(deletion.Message(), std::string(kStatus2DeletionCommitText) + ": " +
                                    VaultText("publish portable vault manifest"));
  EXPECT_EQ(deletion.Cause().Message(), VaultText("publish portable vault manifest"));

  root_->FailIn("");
  ASSERT_FALSE(deleteStatus2Recovery(store, T(kT0 + 60), Attachment(1)));
  root_->FailIn(cspvault::kManifestsDirectory);
  const base::Error collection = collectStatus2RecoveryTombstones(store, T(kT0 + 70));
  EXPECT_EQ(collection.Message(), std::string(kStatus2CollectionText) + ": " +
                                      VaultText("publish compacted portable vault manifest"));
  EXPECT_EQ(collection.Cause().Message(), VaultText("publish compacted portable vault manifest"));
}

TEST_F(Status2RecoveryVaultFailureTest, TheRewriteInPlaceWrapsTheVaultsError) {
  Tombstones(511, "settings", 0x31);  // no room for two more
  WriteUpTo(kStageEndpointWaiting, 1);
  WriteUpTo(kStageReleasePrepared, 2);
  root_->FailIn(cspvault::kRecordsDirectory);
  const base::Error err = reconcileInterruptedStatus2Recoveries(store, T(kT0 + 50));
  const std::string vault = "publish portable vault record: " + FailingRoot::Injected().Message();
  EXPECT_EQ(err.Message(), std::string(kStatus2TerminalizationCommitText) + ": " + vault);
  EXPECT_EQ(err.Cause().Message(), vault);
  EXPECT_EQ(Stored(Attachment(1))->Stage, kStageEndpointWaiting);
}

}  // namespace
}  // namespace cspcompanionrecords
