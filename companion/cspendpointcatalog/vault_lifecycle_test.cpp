#include <gtest/gtest.h>

#include <latch>
#include <thread>

#include "companion/cspendpointcatalog/vault_testing.h"

namespace cspendpointcatalog {
namespace {

using namespace testing_util;

class LifecycleTest : public ::testing::Test {
 protected:
  void SetUp() override { store = TESTKIT_MUST(CreateVault("/memory/vault", io)); }
  void TearDown() override { (void)store.Close(); }

  vaultLifecycleRegistry Registry() {
    auto loaded = TESTKIT_MUST(loadVaultLifecycle(store));
    EXPECT_TRUE(loaded.found);
    return loaded.registry;
  }

  std::shared_ptr<cspvault::MemoryRootIO> io = std::make_shared<cspvault::MemoryRootIO>();
  cspvault::Store store;
};

TEST_F(LifecycleTest, FirstStreamCreatesTheRegistryAndReopeningWritesNothing) {
  EXPECT_FALSE(TESTKIT_MUST(loadVaultLifecycle(store)).found);
  auto s = NewVaultStream(store, Attachment(1), Boot(9), At(kT0));
  ASSERT_TRUE(s) << s.error();
  const auto r = Registry();
  EXPECT_EQ(r.BootGeneration, Boot(9));
  ASSERT_EQ(r.Entries.size(), 1u);
  EXPECT_EQ(r.Entries[0], (vaultLifecycleEntry{Attachment(1), false}));
  EXPECT_EQ(r.UpdatedAtUnixMS, static_cast<std::uint64_t>(kT0));

  const auto generation = store.Manifest().TransactionGeneration;
  auto again = NewVaultStream(store, Attachment(1), Boot(9), At(kT0 + 5));
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(store.Manifest().TransactionGeneration, generation);
}

TEST_F(LifecycleTest, EntriesStaySortedWhateverTheOrderOfActivation) {
  for (std::uint8_t a : {0x80, 0x03, 0xff, 0x40})
    ASSERT_FALSE(activateVaultLifecycle(store, At(kT0 + a), Attachment(a), Boot(9)));
  const auto r = Registry();
  ASSERT_EQ(r.Entries.size(), 4u);
  EXPECT_EQ(r.Entries[0].AttachmentID, Attachment(0x03));
  EXPECT_EQ(r.Entries[1].AttachmentID, Attachment(0x40));
  EXPECT_EQ(r.Entries[2].AttachmentID, Attachment(0x80));
  EXPECT_EQ(r.Entries[3].AttachmentID, Attachment(0xff));
  // The time only moves forward.
  EXPECT_EQ(r.UpdatedAtUnixMS, static_cast<std::uint64_t>(kT0 + 0xff));
}

TEST_F(LifecycleTest, SixtyFifthAttachmentIsRefusedRetiredOnesCounted) {
  for (int i = 1; i <= 64; ++i) {
    auto s = NewVaultStream(store, Attachment(static_cast<std::uint8_t>(i)), Boot(9), At(kT0));
    ASSERT_TRUE(s) << s.error();
    if (i <= 2) {
      VaultStream& stream = **s;
      ASSERT_FALSE(stream.Retire(At(kT0 + kDayMS), At(kT0 + kDayMS)));
    }
  }
  auto s = NewVaultStream(store, Attachment(65), Boot(9), At(kT0));
  EXPECT_RESULT_ERROR(s, ErrLifecycleLimit);
  EXPECT_EQ(Registry().Entries.size(), 64u);
}

TEST_F(LifecycleTest, RetiredAttachmentNeverReopensInItsBoot) {
  auto s = TESTKIT_MUST(NewVaultStream(store, Attachment(1), Boot(9), At(kT0)));
  ASSERT_FALSE(s->Retire(At(kT0 + kDayMS), At(kT0 + kDayMS)));
  EXPECT_RESULT_ERROR(NewVaultStream(store, Attachment(1), Boot(9), At(kT0 + kDayMS)),
                      ErrLifecycleRetired);
  EXPECT_RESULT_ERROR(activeVaultLifecycleExpectation(store, Attachment(1), Boot(9)),
                      ErrLifecycleRetired);
  EXPECT_FALSE(store.Get(catalogRecordID(Attachment(1), Boot(9))).second);
}

TEST_F(LifecycleTest, WriterExpectation) {
  EXPECT_RESULT_ERROR(activeVaultLifecycleExpectation(store, Attachment(1), Boot(9)),
                      ErrLifecycleUnavailable);
  ASSERT_FALSE(activateVaultLifecycle(store, At(kT0), Attachment(1), Boot(9)));
  EXPECT_RESULT_ERROR(activeVaultLifecycleExpectation(store, Attachment(1), Boot(8)),
                      ErrLifecycleUnavailable);
  EXPECT_RESULT_ERROR(activeVaultLifecycleExpectation(store, Attachment(2), Boot(9)),
                      ErrLifecycleAttachmentMissing);
  const auto e = TESTKIT_MUST(activeVaultLifecycleExpectation(store, Attachment(1), Boot(9)));
  EXPECT_TRUE(e.Exists);
  EXPECT_EQ(e.RecordID, lifecycleRecordID());
  EXPECT_EQ(e.RecordGeneration, 1u);
  // Another boot's registry blocks activation until the rotation.
  EXPECT_ERROR(activateVaultLifecycle(store, At(kT0), Attachment(2), Boot(8)),
               ErrLifecycleBootMismatch);
}

TEST_F(LifecycleTest, StoredRegistryIsCheckedOnLoad) {
  auto put = [&](std::uint64_t schema, const vaultLifecycleRegistry& r) {
    return PutRaw(store, lifecycleRecordID(), kPurposeCatalog, schema,
                  TESTKIT_MUST(cspwire::Marshal(r)));
  };
  const vaultLifecycleRegistry good{
      std::string(kLifecycleDomain), Boot(9), {{Attachment(1), false}, {Attachment(2), true}}, 5};
  ASSERT_FALSE(put(3, good));
  EXPECT_TRUE(loadVaultLifecycle(store));

  vaultLifecycleRegistry unsorted = good;
  std::swap(unsorted.Entries[0], unsorted.Entries[1]);
  vaultLifecycleRegistry duplicate = good;
  duplicate.Entries[1].AttachmentID = Attachment(1);
  vaultLifecycleRegistry zeroBoot = good;
  zeroBoot.BootGeneration = {};
  for (const auto* bad : {&unsorted, &duplicate, &zeroBoot}) {
    ASSERT_FALSE(put(3, *bad));
    EXPECT_RESULT_ERROR(loadVaultLifecycle(store), ErrLifecycleRecord);
  }
  EXPECT_ERROR(validateVaultLifecycle(unsorted), ErrLifecycleEntries);
  EXPECT_ERROR(validateVaultLifecycle(zeroBoot), ErrLifecycle);
  ASSERT_FALSE(put(4, good));
  EXPECT_RESULT_ERROR(loadVaultLifecycle(store), ErrLifecycleRecordType);
}

}  // namespace
}  // namespace cspendpointcatalog

namespace cspendpointcatalog {
namespace {

using namespace testing_util;

// Streams of several attachments opened at once all end up listed.
TEST_F(LifecycleTest, ConcurrentActivationsAllLand) {
  constexpr int kThreads = 4;
  std::latch start(kThreads);
  std::vector<base::Error> errors(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      auto s =
          NewVaultStream(store, Attachment(static_cast<std::uint8_t>(0x10 + i)), Boot(9), At(kT0));
      errors[i] = testkit::ErrorOf(s);
    });
  for (auto& t : threads) t.join();
  for (const auto& e : errors) EXPECT_FALSE(e) << e;
  const auto r = Registry();
  ASSERT_EQ(r.Entries.size(), static_cast<std::size_t>(kThreads));
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_EQ(r.Entries[i].AttachmentID, Attachment(static_cast<std::uint8_t>(0x10 + i)));
    EXPECT_TRUE(store.Get(catalogRecordID(r.Entries[i].AttachmentID, Boot(9))).second);
  }
}

}  // namespace
}  // namespace cspendpointcatalog
