// Garbage collection: eligibility rules, dropped tombstones, the clean-up, and
// a compacted head that was renamed but not flushed.
#include <gtest/gtest.h>

#include "companion/cspvault/store_testing.h"

namespace cspvault {
namespace {

using namespace store_testing;

const RecordID kLive = ID(0x01);
const RecordID kGone = ID(0x02);
const RecordID kAlsoGone = ID(0x03);
const base::WallTime kNow = base::WallTime::FromUnixMillis(1800000000000);

TombstoneEligibility Eligible(const RecordID& id, std::string_view purpose = "settings",
                              base::WallTime deadline = kNow) {
  return TombstoneEligibility{id, Purpose(purpose), deadline};
}

class StoreGC : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(scratch.path().empty());
    io = std::make_shared<HookedRootIO>(root);
    auto created = createWithRootIO(root, io, kPassphrase, base::WallTime(), kNoWords);
    ASSERT_TRUE(created) << created.error();
    store = *created;
    ASSERT_FALSE(store.Commit(Tx(Puts(MakePut(kLive, "live"), MakePut(kGone, "gone"),
                                      MakePut(kAlsoGone, "also", "audit_log")))));
    ASSERT_FALSE(store.Commit(Tx(Puts(MakePut(kLive, "live 2")), {kGone, kAlsoGone})));
  }
  void TearDown() override { (void)store.Close(); }

  base::Error Collect(std::vector<TombstoneEligibility> el, base::WallTime at = kNow) {
    return store.CollectGarbage(el, at);
  }
  std::size_t Tombstones() const {
    ManifestPlaintext m = store.Manifest();
    return m.Tombstones ? m.Tombstones->size() : 0;
  }

  platform::ScratchDir scratch;
  const std::string root = scratch / "vault";
  std::shared_ptr<HookedRootIO> io;
  Store store;
};

TEST_F(StoreGC, ArgumentRules) {
  const base::WallTime later = base::WallTime::FromUnixMillis(1800000000001);
  EXPECT_TRUE(Collect({}).SameAs(ErrCollectionRejected));
  EXPECT_TRUE(Collect({Eligible(kGone)}, base::WallTime()).SameAs(ErrCollectionRejected));
  std::vector<TombstoneEligibility> many;
  for (int i = 0; i < 65; ++i) many.push_back(Eligible(ID(0x80, static_cast<std::uint8_t>(i))));
  EXPECT_TRUE(Collect(many).SameAs(ErrCollectionRejected));
  EXPECT_TRUE(Collect({Eligible(kGone, "settings", later)}).SameAs(ErrEligibilityRejected));
  EXPECT_TRUE(
      Collect({Eligible(kGone, "settings", base::WallTime())}).SameAs(ErrEligibilityRejected));
  EXPECT_TRUE(Collect({Eligible(RecordID{})}).SameAs(ErrEligibilityRejected));
  EXPECT_TRUE(Collect({Eligible(kGone, "Settings")}).SameAs(ErrEligibilityRejected));
  EXPECT_TRUE(Collect({Eligible(kGone), Eligible(kGone)}).SameAs(ErrDuplicateEligibility));
  EXPECT_EQ(store.Manifest().TransactionGeneration, 3u) << "nothing was collected";

  // 64 eligibilities for ids the vault never held are accepted and ignored; a
  // collection writes a new generation all the same.
  many.pop_back();
  EXPECT_FALSE(Collect(many));
  EXPECT_EQ(store.Manifest().TransactionGeneration, 4u);
  EXPECT_EQ(Tombstones(), 2u);
}

TEST_F(StoreGC, RefusalsWriteNothing) {
  const auto before = Checksums(root);
  EXPECT_TRUE(Collect({Eligible(kGone), Eligible(kLive)}).SameAs(ErrEligibleStillLive));
  EXPECT_TRUE(Collect({Eligible(kAlsoGone, "settings")}).SameAs(ErrTombstonePurposeMismatch));
  EXPECT_EQ(Checksums(root), before);
  EXPECT_EQ(Tombstones(), 2u);
}

TEST_F(StoreGC, DroppedTombstoneLetsTheIdStartAgain) {
  EXPECT_TRUE(store.Commit(Tx(Puts(MakePut(kGone, "again")))).SameAs(ErrPutTombstoned));
  EXPECT_GT(CountFiles(root, "records"), 3u) << "superseded files are still there";
  EXPECT_GT(CountFiles(root, "manifests"), 1u);

  ASSERT_FALSE(Collect({Eligible(kGone)}));  // deadline equal to the collection time
  EXPECT_EQ(Tombstones(), 1u);
  EXPECT_EQ(CountFiles(root, "records"), 2u) << "the header check and the live record";
  EXPECT_EQ(CountFiles(root, "manifests"), 1u);

  ASSERT_FALSE(store.Commit(Tx(Puts(MakePut(kGone, "again")))));
  auto [rec, found] = store.Get(kGone);
  ASSERT_TRUE(found);
  EXPECT_EQ(rec.AAD.RecordGeneration, 1u);
  EXPECT_EQ(rec.AAD.PreviousDigest, base::NullableBytes(base::Bytes(32, 0)));
  EXPECT_TRUE(
      store.Commit(Tx(Puts(MakePut(kAlsoGone, "x", "audit_log")))).SameAs(ErrPutTombstoned));

  const Shown shown = Show(store);
  ASSERT_FALSE(store.Close());
  auto reopened = Store::Open(root, kPassphrase, kNoWords);
  ASSERT_TRUE(reopened) << reopened.error();
  EXPECT_EQ(Show(*reopened), shown);
  store = *reopened;
}

TEST_F(StoreGC, CleanupFailureKeepsTheCompactionInstalled) {
  io->onRemove = [](std::string_view, std::string_view) { return InjectedError(); };
  base::Error err = Collect({Eligible(kGone)});
  EXPECT_EQ(err.Message(), "write: No space left on device");
  EXPECT_EQ(Tombstones(), 1u) << "the compaction is committed and installed";
  io->onRemove = nullptr;
  ASSERT_FALSE(store.Commit(Tx(Puts(MakePut(kGone, "again")))));
}

TEST_F(StoreGC, CompactedHeadRenamedButNotFlushedBlocks) {
  io->onPublish = [](int, bool after, std::string_view dir, std::string_view) {
    return after && dir == kHeadsDirectory ? UnflushedError() : base::Error();
  };
  base::Error err = Collect({Eligible(kGone)});
  EXPECT_TRUE(base::Is(err, ErrPublicationOutcomeUnknown)) << err;
  EXPECT_EQ(err.Message(),
            "commit compacted portable vault head: portable vault publication outcome unknown: "
            "fsync: Input/output error");
  EXPECT_TRUE(store.Commit(Tx(Puts(MakePut(kLive, "x")))).SameAs(ErrVaultClosed));
  EXPECT_TRUE(Collect({Eligible(kAlsoGone, "audit_log")}).SameAs(ErrPublicationOutcomeUnknown));

  ASSERT_FALSE(store.Close());
  auto reopened = Store::Open(root, kPassphrase, kNoWords);
  ASSERT_TRUE(reopened) << reopened.error();
  store = *reopened;
  EXPECT_EQ(Tombstones(), 1u) << "the compacted head is the one on disk";
}

TEST_F(StoreGC, CompactedHeadFailingBeforeItsRenameChangesNothing) {
  io->onPublish = [](int, bool after, std::string_view dir, std::string_view) {
    return !after && dir == kHeadsDirectory ? InjectedError() : base::Error();
  };
  const std::uint64_t generation = store.Manifest().TransactionGeneration;
  base::Error err = Collect({Eligible(kGone)});
  EXPECT_EQ(err.Message(), "commit compacted portable vault head: write: No space left on device");
  EXPECT_EQ(Tombstones(), 2u);
  io->onPublish = nullptr;
  ASSERT_FALSE(Collect({Eligible(kGone)}));
  EXPECT_EQ(store.Manifest().TransactionGeneration, generation + 1);
  EXPECT_EQ(CountFiles(root, "manifests"), 1u) << "the stranded manifest went with the clean-up";
}

}  // namespace
}  // namespace cspvault
