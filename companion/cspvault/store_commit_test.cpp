// Commits: expectations, put and delete rules, generations, limits, the gate,
// the deadline, and the head replacement as the point of no return.
#include <gtest/gtest.h>

#include "base/testing/manual_clock.h"
#include "companion/cspvault/errors.h"
#include "companion/cspvault/store_testing.h"
#include "testkit/error_assert.h"

namespace cspvault {
namespace {

using namespace store_testing;
using namespace std::chrono_literals;

class StoreCommit : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(scratch.path().empty());
    io = std::make_shared<HookedRootIO>(root);
    auto created = createWithRootIO(
        root, io, kPassphrase, base::WallTime::FromUnixMillis(1700000000000), kNoWords, Options());
    ASSERT_TRUE(created) << created.error();
    store = *created;
  }
  void TearDown() override { (void)store.Close(); }

  StoreOptions Options() { return StoreOptions{.wallClock = &wall, .monotonicClock = &mono}; }
  void Reopen() {
    ASSERT_FALSE(store.Close());
    io = std::make_shared<HookedRootIO>(root);
    auto opened = openWithRootIO(root, io, kPassphrase, kNoWords, Options());
    ASSERT_TRUE(opened) << opened.error();
    store = *opened;
  }
  std::uint64_t Generation() const { return store.Manifest().TransactionGeneration; }
  // The vault's files: header, header check, live records, one manifest.
  std::size_t Files() const {
    return CountFiles(root, "records") + CountFiles(root, "manifests") + CountFiles(root, "heads");
  }

  platform::ScratchDir scratch;
  const std::string root = scratch / "vault";
  base::ManualWallClock wall{base::WallTime::FromUnixMillis(1750000000000)};
  base::ManualContinuousClock mono{base::ContinuousTime::FromNanos(1000000000)};
  std::shared_ptr<HookedRootIO> io;
  Store store;
};

const RecordID kLive = ID(0x10);
const RecordID kGone = ID(0x20);
const RecordID kNever = ID(0x30);

TEST_F(StoreCommit, ExpectationShapes) {
  ASSERT_FALSE(store.Commit(Tx(Puts(MakePut(kLive, "live"), MakePut(kGone, "gone")))));
  ASSERT_FALSE(store.Commit(Tx({}, {kGone})));
  const Expectation live = Expect(store, kLive);
  ASSERT_TRUE(live.Exists);
  Digest32 other = live.CommittedDigest;
  other[31] ^= 1;

  struct Case {
    const char* name;
    std::vector<Expectation> expectations;
    base::Error want;
  };
  const Case cases[] = {
      {"live record as read", {live}, {}},
      {"absent, never existed", {{kNever, false, 0, {}}}, {}},
      {"absent, tombstoned", {{kGone, false, 0, {}}}, {}},
      {"both at once", {live, {kNever, false, 0, {}}}, {}},
      {"exists with generation 0",
       {{kLive, true, 0, live.CommittedDigest}},
       ErrExpectationConflict},
      {"exists with zero digest", {{kLive, true, 1, {}}}, ErrExpectationConflict},
      {"exists with other generation",
       {{kLive, true, 2, live.CommittedDigest}},
       ErrExpectationConflict},
      {"exists with other digest", {{kLive, true, 1, other}}, ErrExpectationConflict},
      {"exists for a tombstoned id",
       {{kGone, true, 1, live.CommittedDigest}},
       ErrExpectationConflict},
      {"exists for an unknown id",
       {{kNever, true, 1, live.CommittedDigest}},
       ErrExpectationConflict},
      {"absent for a live id", {{kLive, false, 0, {}}}, ErrExpectationConflict},
      {"absent with a generation", {{kNever, false, 1, {}}}, ErrExpectationConflict},
      {"absent with a digest", {{kNever, false, 0, other}}, ErrExpectationConflict},
      {"zero id", {{RecordID{}, false, 0, {}}}, ErrExpectationRejected},
      {"duplicate", {{kNever, false, 0, {}}, {kNever, false, 0, {}}}, ErrDuplicateExpectation},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint64_t before = Generation();
    base::Error err = store.Commit(Tx(Puts(MakePut(ID(0x40, ++n), "x")), {}, c.expectations));
    if (c.want) {
      EXPECT_TRUE(base::Is(err, c.want)) << err;
      EXPECT_EQ(Generation(), before);
    } else {
      EXPECT_FALSE(err) << err;
      EXPECT_EQ(Generation(), before + 1);
    }
  }
  EXPECT_TRUE(store.Commit(Tx({}, {}, {{kLive, false, 0, {}}})).SameAs(ErrEmptyTransaction))
      << "expectations alone are no transaction";
  EXPECT_TRUE(store.Commit(Tx(Puts(MakePut(RecordID{}, "x")), {}, {{kLive, false, 0, {}}}))
                  .SameAs(ErrExpectationConflict))
      << "expectations come first and the conflict is unwrapped";
}

TEST_F(StoreCommit, PutAndDeleteRules) {
  ASSERT_FALSE(store.Commit(Tx(Puts(MakePut(kLive, "live"), MakePut(kGone, "gone")))));
  ASSERT_FALSE(store.Commit(Tx({}, {kGone})));
  const std::string largest(kMaxPlaintextSize, 'p');
  struct Case {
    const char* name;
    std::function<Transaction()> tx;
    base::Error want;
  };
  const Case cases[] = {
      {"zero id", [] { return Tx(Puts(MakePut(RecordID{}, "x"))); }, ErrPutRejected},
      {"unknown purpose", [] { return Tx(Puts(MakePut(kNever, "x", "Settings"))); },
       ErrPutRejected},
      {"reserved purpose", [] { return Tx(Puts(MakePut(kNever, "x", "vault_manifest"))); },
       ErrPutRejected},
      {"header check purpose", [] { return Tx(Puts(MakePut(kNever, "x", "vault_header_check"))); },
       ErrPutRejected},
      {"header check record id",
       [&] {
         const Digest32 check = HeaderCheckRecordID(store.Header().PackageID.view());
         return Tx(Puts(MakePut(RecordID(check), "x")));
       },
       ErrPutRejected},
      {"schema 0", [] { return Tx(Puts(MakePut(kNever, "x", "settings", 0))); }, ErrPutRejected},
      {"schema 2^63", [] { return Tx(Puts(MakePut(kNever, "x", "settings", kMaxUnsigned63 + 1))); },
       ErrPutRejected},
      {"empty plaintext", [] { return Tx(Puts(MakePut(kNever, ""))); }, ErrPutRejected},
      {"65521 bytes", [&] { return Tx(Puts(MakePut(kNever, largest + "p"))); }, ErrPutRejected},
      {"duplicate put", [] { return Tx(Puts(MakePut(kNever, "x"), MakePut(kNever, "y"))); },
       ErrDuplicatePut},
      {"tombstoned id", [] { return Tx(Puts(MakePut(kGone, "again"))); }, ErrPutTombstoned},
      {"zero delete", [] { return Tx({}, {RecordID{}}); }, ErrDeleteRejected},
      {"duplicate delete", [] { return Tx({}, {kLive, kLive}); }, ErrDuplicateDelete},
      {"put and delete", [] { return Tx(Puts(MakePut(kLive, "x")), {kLive}); },
       ErrPutDeleteConflict},
      {"delete missing", [] { return Tx({}, {kNever}); }, ErrDeleteMissing},
      {"delete again", [] { return Tx({}, {kGone}); }, ErrDeleteMissing},
  };
  const Shown before = Show(store);
  const std::size_t files = Files();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(store.Commit(c.tx()).SameAs(c.want));
  }
  EXPECT_EQ(Show(store), before);
  EXPECT_EQ(Files(), files) << "refused before anything was written";
  ASSERT_FALSE(store.Commit(Tx(Puts(MakePut(kNever, largest)))));
  EXPECT_EQ(store.Get(kNever).first.Plaintext.size(), kMaxPlaintextSize);
  Reopen();  // none of the refused puts left the vault unopenable
  EXPECT_EQ(store.Get(kNever).first.Plaintext.size(), kMaxPlaintextSize);
}

TEST_F(StoreCommit, GenerationsChainsAndTimes) {
  Transaction first = Tx(Puts(MakePut(ID(3), "c"), MakePut(ID(1), "a"), MakePut(ID(2), "b")));
  first.Timestamp = base::WallTime();  // the wall clock's time
  ASSERT_FALSE(store.Commit(first));
  auto [a1, found] = store.Get(ID(1));
  ASSERT_TRUE(found);
  EXPECT_EQ(a1.AAD.RecordGeneration, 1u);
  EXPECT_EQ(a1.AAD.PreviousDigest, base::NullableBytes(base::Bytes(32, 0)));
  EXPECT_EQ(a1.AAD.CreatedAtMS, 1750000000000u);
  EXPECT_EQ(store.Manifest().CommittedAtMS, 1750000000000u);

  Transaction second = Tx(Puts(MakePut(ID(1), "a2")), {ID(3), ID(2)});
  second.Timestamp = base::WallTime::FromUnixMillis(-1000);
  ASSERT_FALSE(store.Commit(second));
  auto [a2, again] = store.Get(ID(1));
  ASSERT_TRUE(again);
  EXPECT_EQ(a2.AAD.RecordGeneration, 2u);
  EXPECT_EQ(a2.AAD.PreviousDigest, base::NullableBytes(a1.Digest));
  EXPECT_EQ(a2.AAD.CreatedAtMS, 0u) << "before 1970 is written as 0";

  ManifestPlaintext m = store.Manifest();
  EXPECT_EQ(m.TransactionGeneration, 3u);
  EXPECT_EQ(m.CommittedAtMS, 0u);
  ASSERT_TRUE(m.Entries && m.Tombstones);
  ASSERT_EQ(m.Entries->size(), 1u);
  ASSERT_EQ(m.Tombstones->size(), 2u);
  EXPECT_EQ(m.Tombstones->at(0).RecordID, base::NullableBytes(ID(2))) << "sorted by id";
  EXPECT_EQ(m.Tombstones->at(1).RecordID, base::NullableBytes(ID(3)));
  EXPECT_EQ(m.Tombstones->at(0).DeletionGeneration, 3u);
  EXPECT_FALSE(m.Validate(store.Header().PackageID));

  const Shown shown = Show(store);
  Reopen();
  EXPECT_EQ(Show(store), shown);
}

TEST_F(StoreCommit, RecordAndSizeLimitsLeaveTheStoreUsable) {
  std::vector<Put> full;
  for (int i = 0; i < 256; ++i) full.push_back(MakePut(ID(static_cast<std::uint8_t>(i), 7), "r"));
  ASSERT_FALSE(store.Commit(Tx(std::move(full))));
  const Shown before = Show(store);
  const std::size_t files = Files();

  base::Error err = store.Commit(Tx(Puts(MakePut(kNever, "one too many"))));
  EXPECT_TRUE(err.SameAs(ErrManifest)) << err;
  EXPECT_EQ(Show(store), before);
  EXPECT_EQ(Files(), files + 1) << "its record file stays until the next clean-up";

  // Still usable: replacing a record keeps the count at 256.
  ASSERT_FALSE(store.Commit(Tx(Puts(MakePut(ID(0, 7), "replaced")))));
  EXPECT_EQ(Text(store.Get(ID(0, 7)).first), "replaced");
  Reopen();
  EXPECT_EQ(store.Manifest().Entries->size(), 256u);
  EXPECT_EQ(CountFiles(root, "records"), 257u) << "256 records and the header check";
}

TEST_F(StoreCommit, GateClosedLeavesNoFile) {
  ASSERT_FALSE(store.Commit(Tx(Puts(MakePut(kLive, "live")))));
  Reopen();  // the clean-up leaves only referenced files
  const auto before = Checksums(root);
  const std::uint64_t generation = Generation();

  int asked = 0;
  base::Error err = store.CommitGuarded(Tx(Puts(MakePut(kLive, "next"), MakePut(kNever, "new"))),
                                        [&] { return ++asked, false; });
  EXPECT_TRUE(err.SameAs(ErrGateClosed)) << err;
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(Checksums(root), before);
  EXPECT_EQ(Generation(), generation);

  // The gate runs under the commit lock: calls back into the store are refused.
  err = store.CommitGuarded(Tx(Puts(MakePut(kNever, "new"))), [&] {
    EXPECT_TRUE(store.Commit(Tx(Puts(MakePut(ID(0x77), "x")))).SameAs(ErrReentrantCall));
    EXPECT_FALSE(store.Get(kLive).second);
    return true;
  });
  EXPECT_FALSE(err) << err;
  EXPECT_EQ(Generation(), generation + 1) << "the generation number is reused";
  EXPECT_TRUE(
      store.CommitGuarded(Tx(Puts(MakePut(kNever, "x"))), CommitGate()).SameAs(ErrGuardedCommit));
}

TEST_F(StoreCommit, FailedGateCleanupBlocks) {
  io->onRemove = [](std::string_view, std::string_view) { return InjectedError(); };
  base::Error err = store.CommitGuarded(Tx(Puts(MakePut(kLive, "x"))), [] { return false; });
  EXPECT_TRUE(base::Is(err, ErrGateCleanup)) << err;
  EXPECT_EQ(err.Message(), "portable vault commit gate cleanup failed");
  EXPECT_TRUE(store.Commit(Tx(Puts(MakePut(kLive, "x")))).SameAs(ErrVaultClosed));
  EXPECT_TRUE(base::Is(testkit::ErrorOf(store.GetChecked(kLive)), ErrPublicationOutcomeUnknown));
}

TEST_F(StoreCommit, CommitWithinBounds) {
  EXPECT_TRUE(store.CommitWithin(Tx(Puts(MakePut(kLive, "x"))), 0ns).SameAs(ErrBoundedCommit));
  EXPECT_TRUE(store.CommitWithin(Tx(Puts(MakePut(kLive, "x"))), -1s).SameAs(ErrBoundedCommit));
  EXPECT_TRUE(store.CommitWithin(Tx(Puts(MakePut(kLive, "x"))), 5s + 1ns).SameAs(ErrBoundedCommit));
  EXPECT_EQ(Generation(), 1u);
  EXPECT_FALSE(store.CommitWithin(Tx(Puts(MakePut(kLive, "x"))), 5s));
  EXPECT_EQ(Generation(), 2u);
}

TEST_F(StoreCommit, DeadlineBeforeTheHeadChangesNothing) {
  ASSERT_FALSE(store.Commit(Tx(Puts(MakePut(kLive, "old")))));
  const Shown before = Show(store);
  io->onPublish = [&](int, bool after, std::string_view dir, std::string_view) {
    if (after && dir == kManifestsDirectory) mono.Advance(5s);
    return base::Error();
  };
  base::Error err = store.CommitWithin(Tx(Puts(MakePut(kLive, "new"))), 5s);
  EXPECT_TRUE(err.SameAs(ErrCommitDeadline)) << err;
  EXPECT_EQ(Show(store), before);
  io->onPublish = nullptr;
  ASSERT_FALSE(store.Commit(Tx(Puts(MakePut(kLive, "newer"))))) << "still usable";
  const Shown after = Show(store);
  Reopen();
  EXPECT_EQ(Show(store), after);
  EXPECT_EQ(CountFiles(root, "records"), 2u);
  EXPECT_EQ(CountFiles(root, "manifests"), 1u);
}

// Checks the blocked state and that the reopened vault holds `want`.
void ExpectBlockedThenReopened(Store& store, const std::map<RecordID, std::string>& want,
                               const std::function<void()>& reopen) {
  EXPECT_TRUE(store.Commit(Tx(Puts(MakePut(kNever, "x")))).SameAs(ErrVaultClosed));
  EXPECT_TRUE(store.CommitWithin(Tx(Puts(MakePut(kNever, "x"))), 1s).SameAs(ErrVaultClosed));
  EXPECT_FALSE(store.Get(kLive).second);
  EXPECT_TRUE(store.Header().Validate());
  EXPECT_TRUE(base::Is(testkit::ErrorOf(store.GetMany(std::vector<RecordID>{kLive})),
                       ErrPublicationOutcomeUnknown));
  EXPECT_TRUE(base::Is(testkit::ErrorOf(store.GetChecked(kLive)), ErrPublicationOutcomeUnknown));
  EXPECT_TRUE(store.ProcessScope("still served", [] {
    return std::make_shared<ProcessScopeValue>();
  })) << "a blocked store still serves process scopes";
  std::vector<TombstoneEligibility> el{{kNever, "settings", base::WallTime::FromUnixMillis(1)}};
  EXPECT_TRUE(store.CollectGarbage(el, base::WallTime::FromUnixMillis(2))
                  .SameAs(ErrPublicationOutcomeUnknown));
  reopen();
  for (const auto& [id, text] : want) EXPECT_EQ(Text(store.Get(id).first), text);
}

TEST_F(StoreCommit, DeadlinePassingDuringTheHeadBlocks) {
  ASSERT_FALSE(store.Commit(Tx(Puts(MakePut(kLive, "old")))));
  io->onPublish = [&](int, bool after, std::string_view dir, std::string_view) {
    if (after && dir == kHeadsDirectory) mono.Advance(6s);
    return base::Error();
  };
  base::Error err = store.CommitWithin(Tx(Puts(MakePut(kLive, "new"))), 5s);
  EXPECT_TRUE(base::Is(err, ErrPublicationOutcomeUnknown)) << err;
  EXPECT_FALSE(base::Is(err, ErrCommitDeadline)) << "the cause is shown, not matched";
  EXPECT_EQ(err.Message(),
            "portable vault publication outcome unknown: portable vault commit deadline exceeded");
  ExpectBlockedThenReopened(store, {{kLive, "new"}}, [&] { Reopen(); });
}

// A head that was renamed into place but whose directory flush failed may or
// may not survive a crash: the store blocks rather than build on either state.
TEST_F(StoreCommit, HeadRenamedButNotFlushedBlocks) {
  ASSERT_FALSE(store.Commit(Tx(Puts(MakePut(kLive, "old")))));
  io->onPublish = [&](int, bool after, std::string_view dir, std::string_view) {
    return after && dir == kHeadsDirectory ? UnflushedError() : base::Error();
  };
  base::Error err = store.Commit(Tx(Puts(MakePut(kLive, "new"))));
  EXPECT_TRUE(base::Is(err, ErrPublicationOutcomeUnknown)) << err;
  EXPECT_EQ(err.Message(),
            "commit portable vault head: portable vault publication outcome unknown: fsync: "
            "Input/output error");
  ExpectBlockedThenReopened(store, {{kLive, "new"}}, [&] { Reopen(); });
}

TEST_F(StoreCommit, HeadFailingBeforeItsRenameLeavesTheStoreUsable) {
  ASSERT_FALSE(store.Commit(Tx(Puts(MakePut(kLive, "old")))));
  const std::uint64_t generation = Generation();
  io->onPublish = [&](int, bool after, std::string_view dir, std::string_view) {
    return !after && dir == kHeadsDirectory ? InjectedError() : base::Error();
  };
  base::Error err = store.Commit(Tx(Puts(MakePut(kLive, "new"))));
  EXPECT_EQ(err.Message(), "commit portable vault head: write: No space left on device");
  EXPECT_FALSE(base::Is(err, ErrPublicationOutcomeUnknown));
  EXPECT_EQ(Text(store.Get(kLive).first), "old");
  io->onPublish = nullptr;
  ASSERT_FALSE(store.Commit(Tx(Puts(MakePut(kLive, "newer")))));
  EXPECT_EQ(Generation(), generation + 1);
}

}  // namespace
}  // namespace cspvault
