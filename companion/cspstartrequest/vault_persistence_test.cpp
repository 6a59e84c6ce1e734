#include "companion/cspstartrequest/vault_persistence.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "companion/cspstartrequest/vault_persistence_testing.h"
#include "companion/cspvault/store_testing.h"

namespace cspstartrequest {
namespace {

using namespace testing_util;

class VaultPersistenceTest : public VaultTest {
 protected:
  // A fresh record of owner `owner` for key number `key`.
  Record Fresh(std::uint8_t owner, std::uint16_t key) {
    return NewRecord(SampleRequest(owner, key), IDOf(owner, key));
  }
  base::WallTime now = At(kIssuedMS + 10);
};

TEST_F(VaultPersistenceTest, RecordIdentifiersAndQuotaLayoutMatchTheIndependentScript) {
  std::ifstream in(std::string(QS_SOURCE_ROOT) +
                   "/companion/cspstartrequest/testdata/canonical_request.txt");
  std::string encoding, digest, startID, quotaID, quotaHex;
  in >> encoding >> digest >> startID >> quotaID >> quotaHex;
  ASSERT_FALSE(quotaHex.empty());
  EXPECT_EQ(base::ToHex(startRecordID(Filled<32>(0x11), Filled<32>(0x33))), startID);
  EXPECT_EQ(base::ToHex(quotaRecordID(Filled<32>(0x11))), quotaID);

  Record r = NewRecord(SampleRequest(), OperationID(Filled<16>(0x40)));
  ASSERT_FALSE(persistence->Create(r, 2, now));
  EXPECT_EQ(base::ToHex(QuotaBytes(0x11)), quotaHex);
}

TEST_F(VaultPersistenceTest, CreateTakesTheSlotInTheSameCommit) {
  const Record a = Fresh(1, 1);
  std::vector<std::size_t> puts;
  VaultPersistenceTestPeer::InterceptCommits(
      *persistence,
      [&](const cspvault::Transaction& tx, const VaultPersistenceTestPeer::CommitFn& next) {
        puts.push_back(tx.Puts.size());
        EXPECT_EQ(tx.Timestamp, now);
        return next(tx);
      });
  ASSERT_FALSE(persistence->Create(a, 2, now));
  EXPECT_EQ(puts, std::vector<std::size_t>{2});
  EXPECT_TRUE(HasStart(a));
  ASSERT_TRUE(Quota(1));
  EXPECT_EQ(Quota(1)->Entries.size(), 1u);

  // The same owner and key, under any operation identifier.
  Record again = NewRecord(a.Request, IDOf(9, 9));
  EXPECT_ERROR(persistence->Create(again, 2, now), ErrCASConflict);
  EXPECT_EQ(puts.size(), 1u);

  auto loaded = ASSERT_VALUE(persistence->LoadAll());
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(loaded[0], a);
}

TEST_F(VaultPersistenceTest, CreateRefusals) {
  const Record a = Fresh(1, 1);
  struct Case {
    const char* name;
    Record record;
    int limit;
    base::WallTime at;
  };
  Record approved = Moved(a, kApproved, a.UpdatedAtMS + 1);
  Record badDigest = a;
  badDigest.Request.GrantVersion = 9;
  const std::vector<Case> cases = {
      {"limit 0", a, 0, now},
      {"limit 33", a, 33, now},
      {"zero time", a, 2, base::WallTime()},
      {"time at the epoch", a, 2, At(0)},
      {"approved", approved, 2, now},
      {"invalid record", badDigest, 2, now},
  };
  for (const Case& c : cases)
    EXPECT_ERROR(persistence->Create(c.record, c.limit, now = c.at), ErrCreateRejected) << c.name;
  Record version2 = a;
  version2.Version = 2;
  version2.Events.push_back({2, std::string(kAwaitingUser), a.UpdatedAtMS, ""});
  EXPECT_ERROR(persistence->Create(version2, 2, At(kIssuedMS)), ErrCreateRejected);
  EXPECT_EQ(Live(), 0u);
}

TEST_F(VaultPersistenceTest, QuotaLimitAndSortedEntries) {
  // Keys arrive in descending order; the entries are kept ascending, and the
  // same set gives the same bytes whichever order built it.
  const Record high = Fresh(1, 9), low = Fresh(1, 2), third = Fresh(1, 5);
  ASSERT_FALSE(persistence->Create(high, 2, now));
  ASSERT_FALSE(persistence->Create(low, 2, now));
  const auto q = Quota(1);
  ASSERT_TRUE(q);
  ASSERT_EQ(q->Entries.size(), 2u);
  EXPECT_EQ(q->Entries[0].OperationID, low.OperationID);
  EXPECT_EQ(q->Entries[1].OperationID, high.OperationID);
  const base::Bytes bytes = QuotaBytes(1);

  EXPECT_ERROR(persistence->Create(third, 2, now), ErrQuotaExceeded);
  EXPECT_FALSE(HasStart(third));
  // Another limit than the one stored.
  EXPECT_ERROR(persistence->Create(third, 3, now), ErrQuotaPolicy);

  // A terminal move gives the slot back in the commit that stores it.
  const Record denied = Moved(high, kDenied, high.UpdatedAtMS + 1, "USER_DENIED");
  ASSERT_FALSE(persistence->CompareAndSwap(1, denied, now));
  ASSERT_EQ(Quota(1)->Entries.size(), 1u);
  ASSERT_FALSE(persistence->Create(third, 2, now));

  // Another owner's vault, built the other way round, stores the same bytes.
  ASSERT_NO_FATAL_FAILURE(FreshVault());
  ASSERT_FALSE(persistence->Create(low, 2, now));
  ASSERT_FALSE(persistence->Create(high, 2, now));
  EXPECT_EQ(QuotaBytes(1), bytes);
}

TEST_F(VaultPersistenceTest, CompareAndSwap) {
  const Record a = Fresh(1, 1);
  ASSERT_FALSE(persistence->Create(a, 2, now));
  const std::uint64_t t = a.UpdatedAtMS;
  const Record approved = Moved(a, kApproved, t + 1);
  // A stale version.
  EXPECT_ERROR(persistence->CompareAndSwap(2, approved, now), ErrCASConflict);
  // Another operation under the same key.
  Record other = approved;
  other.OperationID = base::NullableBytes(IDOf(7, 7).view());
  EXPECT_ERROR(persistence->CompareAndSwap(1, other, now), ErrCASConflict);
  // A record that fails validation.
  Record broken = approved;
  broken.FailureCode = "X";
  EXPECT_ERROR(persistence->CompareAndSwap(1, broken, now), ErrRecordRejected);
  EXPECT_ERROR(persistence->CompareAndSwap(1, approved, base::WallTime()), ErrRecordRejected);

  ASSERT_FALSE(persistence->CompareAndSwap(1, approved, now));
  const base::Bytes quotaBefore = QuotaBytes(1);
  const Record starting = Moved(approved, kStarting, t + 2);
  ASSERT_FALSE(persistence->CompareAndSwap(2, starting, now));
  EXPECT_EQ(QuotaBytes(1), quotaBefore) << "open to open leaves the quota";
  const Record connected = Moved(starting, kConnected, t + 3);
  ASSERT_FALSE(persistence->CompareAndSwap(3, connected, now));
  ASSERT_TRUE(Quota(1));
  EXPECT_TRUE(Quota(1)->Entries.empty()) << "the empty quota record stays";

  // A later swap of a terminal record writes the start record only.
  const auto quotaGen = store.Get(quotaRecordID(Filled<32>(1))).first.AAD.RecordGeneration;
  Record rewritten = connected;
  rewritten.UpdatedAtMS += 1;
  ASSERT_FALSE(persistence->CompareAndSwap(4, rewritten, now));
  EXPECT_EQ(store.Get(quotaRecordID(Filled<32>(1))).first.AAD.RecordGeneration, quotaGen);

  auto loaded = ASSERT_VALUE(persistence->LoadAll());
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(loaded[0], rewritten);
}

TEST_F(VaultPersistenceTest, CompareAndSwapFromNothing) {
  const Record a = Fresh(2, 1);
  const Record denied = Moved(a, kDenied, a.UpdatedAtMS + 1, "USER_DENIED");
  // Nothing stored counts as open: a terminal record would release a slot of
  // a record that does not exist.
  EXPECT_ERROR(persistence->CompareAndSwap(0, denied, now), ErrCASConflict);
  ASSERT_FALSE(persistence->CompareAndSwap(0, a, now));
  EXPECT_TRUE(HasStart(a));
  EXPECT_FALSE(Quota(2)) << "no quota is touched";
  EXPECT_ERROR(persistence->CompareAndSwap(0, a, now), ErrCASConflict);
  // Releasing a slot the quota never held.
  EXPECT_ERROR(persistence->CompareAndSwap(1, denied, now), ErrQuotaRelease);
}

TEST_F(VaultPersistenceTest, LoadRefusesOutdatedAndMisplacedRecords) {
  cspvault::RecordID journal{};
  journal.fill(0x5A);
  ASSERT_FALSE(RawPut(journal, "operation_journal", 3, base::AsBytes("old")));
  EXPECT_RESULT_ERROR(persistence->LoadAll(), cspvault::ErrResetRequired);
  EXPECT_EQ(cspvault::ErrResetRequired.Message(),
            "Die Entwicklungsdaten verwenden ein veraltetes Format. Bitte Entwicklungsdaten "
            "zurücksetzen.");

  // A fresh vault per case: each raw record is one fault.
  struct Case {
    const char* name;
    std::string purpose;
    std::uint64_t schema;
    cspvault::RecordID id;
    base::Bytes plaintext;
    base::Error want;
  };
  const Record a = Fresh(3, 1);
  const base::Bytes encoded = ASSERT_VALUE(cspwire::Marshal(a));
  quotaRecord q{
      std::string(kQuotaDomain), base::NullableBytes(base::ByteView(Filled<32>(3))), 2, {}};
  const base::Bytes quota = ASSERT_VALUE(cspwire::Marshal(q));
  const auto startID = startRecordID(Filled<32>(3), KeyOf(1));
  const std::vector<Case> cases = {
      {"start schema 3", std::string(kStartRecordPurpose), 3, startID, encoded,
       cspvault::ErrResetRequired},
      {"quota schema 2", std::string(kQuotaRecordPurpose), 2, quotaRecordID(Filled<32>(3)), quota,
       cspvault::ErrResetRequired},
      {"start under another id", std::string(kStartRecordPurpose), 4,
       startRecordID(Filled<32>(3), KeyOf(2)), encoded, ErrRecordDecode},
      {"start not CBOR", std::string(kStartRecordPurpose), 4, startID, base::Bytes{1, 2},
       ErrRecordDecode},
      {"quota under another id", std::string(kQuotaRecordPurpose), 3, quotaRecordID(Filled<32>(4)),
       quota, ErrQuotaIdentity},
      {"quota not CBOR", std::string(kQuotaRecordPurpose), 3, quotaRecordID(Filled<32>(3)),
       base::Bytes{1}, ErrQuotaDecode},
  };
  for (const Case& c : cases) {
    ASSERT_NO_FATAL_FAILURE(FreshVault());
    ASSERT_FALSE(RawPut(c.id, c.purpose, c.schema, c.plaintext)) << c.name;
    EXPECT_RESULT_ERROR(persistence->LoadAll(), c.want) << c.name;
  }
}

TEST_F(VaultPersistenceTest, LoadSeesChangesMadeBehindItsBack) {
  // Records it has validated once are served from what it keeps; a record
  // another writer replaced is read again.
  const Record a = Fresh(4, 1);
  ASSERT_FALSE(persistence->Create(a, 2, now));
  ASSERT_EQ(ASSERT_VALUE(persistence->LoadAll()).size(), 1u);
  auto other = ASSERT_VALUE(NewVaultPersistence(store));
  const Record approved = Moved(a, kApproved, a.UpdatedAtMS + 1);
  ASSERT_FALSE(other->CompareAndSwap(1, approved, now));
  auto loaded = ASSERT_VALUE(persistence->LoadAll());
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(loaded[0], approved);
  // A replaced record that no longer decodes is refused, not served stale.
  ASSERT_FALSE(RawPut(startRecordID(a.Request.Requester.AttachmentID, a.Request.IdempotencyKey),
                      kStartRecordPurpose, 4, base::Bytes{0xA0}));
  EXPECT_RESULT_ERROR(persistence->LoadAll(), ErrRecordDecode);
}

TEST_F(VaultPersistenceTest, LoadThatFailsPartwayKeepsWhatItKnew) {
  const Record a = Fresh(4, 1);
  ASSERT_FALSE(persistence->Create(a, 2, now));
  ASSERT_EQ(ASSERT_VALUE(persistence->LoadAll()).size(), 1u);
  // Sorted behind the known records, so the load fails after passing them.
  const cspvault::RecordID bad = Filled<32>(0xFF);
  ASSERT_FALSE(RawPut(bad, kQuotaRecordPurpose, 3, base::Bytes{0xA0}));
  EXPECT_RESULT_ERROR(persistence->LoadAll(), ErrQuotaDecode);
  cspvault::Transaction tx;
  tx.Deletes = {bad};
  ASSERT_FALSE(store.Commit(tx));
  auto loaded = ASSERT_VALUE(persistence->LoadAll());
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(loaded[0], a);
}

// A vault in memory: many commits.
class RetentionRaceTest : public VaultPersistenceTest {
 public:
  RetentionRaceTest() { memoryRoot = std::make_shared<cspvault::MemoryRootIO>(); }
  void Settled(std::uint8_t owner, std::uint16_t key) {
    const Record r = Fresh(owner, key);
    ASSERT_FALSE(persistence->Create(r, 2, now));
    ASSERT_FALSE(
        persistence->CompareAndSwap(1, Moved(r, kDenied, r.UpdatedAtMS, "USER_DENIED"), now));
  }
};

TEST_F(RetentionRaceTest, RetentionNeverDeletesAQuotaThatGainedAnEntry) {
  // More settled requests than one deleting commit takes, so the owner's
  // quota falls into a later commit.
  for (std::uint16_t k = 0; k < cspvault::kMaxEligibilities; ++k)
    ASSERT_NO_FATAL_FAILURE(Settled(2, k));
  ASSERT_NO_FATAL_FAILURE(Settled(1, 1));
  // Another persistence creates for owner 1, whose quota the retention found
  // empty, while the retention is under way.
  auto other = ASSERT_VALUE(NewVaultPersistence(store));
  const Record b = Fresh(1, 2);
  base::Error created = base::Error::New("not run");
  VaultPersistenceTestPeer::InterceptCommits(
      *persistence,
      [&](const cspvault::Transaction& tx, const VaultPersistenceTestPeer::CommitFn& next) {
        if (!tx.Deletes.empty() && created) created = other->Create(b, 2, now);
        return next(tx);
      });
  EXPECT_RESULT_ERROR(persistence->pruneSettled(At(kIssuedMS + 3 * 86400000ull)),
                      ErrRetentionConflict);
  ASSERT_FALSE(created) << created;
  ASSERT_TRUE(Quota(1)) << "the quota of an open request stays";
  EXPECT_EQ(Quota(1)->Entries.size(), 1u);
  EXPECT_TRUE(HasStart(b));
  base::Error denied =
      other->CompareAndSwap(1, Moved(b, kDenied, b.UpdatedAtMS, "USER_DENIED"), now);
  EXPECT_FALSE(denied) << denied;
}

// A child process creates a request over a vault whose every publication it
// may stop at; the parent kills it there. The reopened vault holds the start
// record and its quota entry together, or neither.
TEST(VaultPersistenceCrash, KilledCreateLeavesBothOrNeither) {
  platform::ScratchDir scratch;
  const std::string root = scratch / "vault";
  {
    auto created = cspvault::Store::Create(root, kPassphrase, At(1700000000000), {});
    ASSERT_TRUE(created) << created.error();
    ASSERT_FALSE(created->Close());
  }
  const Record a = NewRecord(SampleRequest(5, 1), IDOf(5, 1));
  bool sawNeither = false, sawBoth = false;
  for (int step = 1; step <= 5; ++step) {
    for (bool after : {false, true}) {
      SCOPED_TRACE(testing::Message() << "step " << step << (after ? " after" : " before"));
      auto io = std::make_shared<cspvault::store_testing::HookedRootIO>(root);
      auto store = ASSERT_VALUE(cspvault::openWithRootIO(root, io, kPassphrase, {}));
      auto p = ASSERT_VALUE(NewVaultPersistence(store));
      std::fflush(nullptr);
      pid_t child = ::fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        io->onPublish = [&](int n, bool isAfter, std::string_view, std::string_view) {
          if (n == step && isAfter == after) ::raise(SIGSTOP);
          return base::Error();
        };
        ::_exit(p->Create(a, 2, At(kIssuedMS + 1)) ? 1 : 0);
      }
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, WUNTRACED), child);
      if (WIFSTOPPED(status)) {
        ::kill(child, SIGKILL);
        ASSERT_EQ(::waitpid(child, &status, 0), child);
      }
      p.reset();
      (void)store.Close();  // stale: the child committed through its own copy

      auto reopened = ASSERT_VALUE(cspvault::Store::Open(root, kPassphrase, {}));
      const bool start = reopened.Get(startRecordID(Filled<32>(5), KeyOf(1))).second;
      const bool quota = reopened.Get(quotaRecordID(Filled<32>(5))).second;
      EXPECT_EQ(start, quota);
      sawBoth |= start;
      sawNeither |= !start;
      if (start) {
        // Back to an empty vault for the next round.
        cspvault::Transaction tx;
        tx.Deletes = {startRecordID(Filled<32>(5), KeyOf(1)), quotaRecordID(Filled<32>(5))};
        ASSERT_FALSE(reopened.Commit(tx));
        auto m = reopened.Manifest();
        std::vector<cspvault::TombstoneEligibility> gc;
        for (const auto& t : *m.Tombstones)
          gc.push_back({cspvault::store_testing::AsID(t.RecordID), t.Purpose, At(1000)});
        ASSERT_FALSE(reopened.CollectGarbage(gc, At(kIssuedMS)));
      }
      ASSERT_FALSE(reopened.Close());
    }
  }
  EXPECT_TRUE(sawBoth);
  EXPECT_TRUE(sawNeither);
}

}  // namespace
}  // namespace cspstartrequest
