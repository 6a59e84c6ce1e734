#include "companion/cspvault/tombstone_collection.h"

#include <gtest/gtest.h>

#include "companion/cspvault/store_testing.h"

namespace cspvault {
namespace {

using namespace store_testing;

const base::WallTime kNow = base::WallTime::FromUnixMillis(1800000000000);
const base::WallTime kDeadline = base::WallTime::FromUnixMillis(1000);

bool Settings(const Purpose& p) { return p.text() == "settings"; }

class OwnedTombstones : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(scratch.path().empty());
    auto created = Store::Create(root, kPassphrase, base::WallTime(), kNoWords);
    ASSERT_TRUE(created) << created.error();
    store = *created;
  }
  void TearDown() override { (void)store.Close(); }

  // Puts then deletes `count` records of `purpose`, leaving their tombstones.
  void Tombstone(std::size_t count, std::string_view purpose, std::uint8_t tag) {
    std::vector<Put> puts;
    std::vector<RecordID> ids;
    for (std::size_t i = 0; i < count; ++i) {
      ids.push_back(ID(tag, static_cast<std::uint8_t>(i)));
      puts.push_back(MakePut(ids.back(), "x", purpose));
    }
    ASSERT_FALSE(store.Commit(Tx(std::move(puts))));
    ASSERT_FALSE(store.Commit(Tx({}, ids)));
  }
  std::size_t Tombstones(std::string_view purpose) const {
    std::size_t n = 0;
    for (const auto& t : store.Manifest().Tombstones.value_or(std::vector<cspvault::Tombstone>{}))
      n += t.Purpose.text() == purpose;
    return n;
  }

  platform::ScratchDir scratch;
  const std::string root = scratch / "vault";
  Store store;
};

TEST_F(OwnedTombstones, CollectsOnlyOwnedPurposesInBatches) {
  Tombstone(kMaxEligibilities, "settings", 0x40);
  Tombstone(6, "settings", 0x41);
  Tombstone(3, "audit_log", 0x42);
  const std::uint64_t before = store.Manifest().TransactionGeneration;

  EXPECT_FALSE(CollectOwnedTombstones(store, store.Manifest(), Settings, kDeadline, kNow));
  EXPECT_EQ(Tombstones("settings"), 0u);
  EXPECT_EQ(Tombstones("audit_log"), 3u);
  EXPECT_EQ(store.Manifest().TransactionGeneration, before + 2) << "one generation per batch";
}

TEST_F(OwnedTombstones, NothingOwnedCommitsNothing) {
  Tombstone(2, "audit_log", 0x50);
  const std::uint64_t before = store.Manifest().TransactionGeneration;
  EXPECT_FALSE(CollectOwnedTombstones(store, store.Manifest(), Settings, kDeadline, kNow));
  EXPECT_EQ(store.Manifest().TransactionGeneration, before);
  EXPECT_EQ(Tombstones("audit_log"), 2u);
}

TEST_F(OwnedTombstones, ReturnsTheStoresRefusal) {
  Tombstone(1, "settings", 0x60);
  EXPECT_TRUE(CollectOwnedTombstones(store, store.Manifest(), Settings, base::WallTime(), kNow)
                  .SameAs(ErrEligibilityRejected));
  EXPECT_EQ(Tombstones("settings"), 1u);
}

}  // namespace
}  // namespace cspvault
