#include <gtest/gtest.h>

#include "companion/cspendpointcatalog/vault_testing.h"

namespace cspendpointcatalog {
namespace {

using namespace testing_util;

constexpr std::int64_t kHour = 3600000;

TEST(PruneSelectionTest, SequenceAndTimeBoundaries) {
  const std::int64_t now = kT0 + 2 * static_cast<std::int64_t>(kDayMS);
  const std::uint64_t cutoff = static_cast<std::uint64_t>(now) - kDayMS;
  const struct {
    const char* what;
    std::uint64_t high;
    std::uint64_t firstMaxEmitted;
    std::size_t removed;
  } cases[] = {
      {"at the cutoff", 384 + 4096, cutoff, 1},
      {"a millisecond later", 384 + 4096, cutoff + 1, 0},
      {"4096 behind", 384 + 4096, 1, 1},
      {"4095 behind", 384 + 4095, 1, 0},
  };
  for (const auto& c : cases) {
    const std::vector<vaultChunkReference> refs = {{0, 1, 384, c.firstMaxEmitted},
                                                   {1, 385, c.high, cutoff + 5}};
    const auto r = pruneVaultReferences(refs, c.high, At(now));
    EXPECT_EQ(r.removed.size(), c.removed) << c.what;
    EXPECT_EQ(r.kept.size(), 2 - c.removed) << c.what;
  }
  // The walk stops at the first chunk that stays.
  const std::vector<vaultChunkReference> refs = {
      {0, 1, 384, cutoff + 1}, {1, 385, 768, 1}, {2, 769, 9000, cutoff + 9}};
  EXPECT_TRUE(pruneVaultReferences(refs, 9000, At(now)).removed.empty());
  // A cutoff at or before the epoch keeps everything.
  EXPECT_TRUE(pruneVaultReferences(refs, 9000, At(kDayMS)).removed.empty());
}

using PruneTest = StreamTest;

TEST_F(PruneTest, DropsOnlyTheOldChunkAndRetiresItsSlot) {
  const std::int64_t later = kT0 + 25 * kHour;
  ASSERT_FALSE(SeedEvents(store, attachment, boot, 4480,
                          [&](std::uint64_t n) { return n <= 384 ? kT0 : later; }));
  ASSERT_FALSE(stream->PruneTrusted(At(later)));
  const auto g = Graph();
  EXPECT_EQ(g.state.LowWatermark, 385u);
  ASSERT_EQ(g.state.Chunks.size(), 11u);
  EXPECT_EQ(g.state.Chunks.front().Slot, 1u);
  EXPECT_TRUE(g.slots[0].exists);
  EXPECT_TRUE(g.slots[0].chunk.Retired);
  EXPECT_EQ(g.state.UpdatedAtUnixMS, static_cast<std::uint64_t>(later));
  auto p = stream->Poll(0, 10, At(later));
  ASSERT_TRUE(p) << p.error();
  EXPECT_TRUE(p->SnapshotRequired);
  EXPECT_TRUE(p->Events.empty());
  p = stream->Poll(384, 1, At(later));
  ASSERT_TRUE(p) << p.error();
  ASSERT_EQ(p->Events.size(), 1u);
  EXPECT_EQ(p->Events[0].Body.Sequence, 385u);

  // Nothing more is prunable: no write.
  const auto generation = Generation();
  EXPECT_FALSE(stream->PruneTrusted(At(later + 1)));
  EXPECT_EQ(Generation(), generation);
}

TEST_F(PruneTest, RefusesATrustedTimeBeforeTheLastUpdate) {
  ASSERT_TRUE(
      stream->Publish("companion", kStateAvailable, kReasonTransportRestored, At(kT0 + 100)));
  const auto generation = Generation();
  EXPECT_ERROR(stream->PruneTrusted(At(kT0 + 99)), ErrPruneClockBackwards);
  EXPECT_ERROR(stream->PruneTrusted(At(0)), ErrPruneRejected);
  EXPECT_EQ(Generation(), generation);
}

// The ring is full after 6144 events: the next chunk needs slot 0 again.
TEST_F(PruneTest, FullRingIsPrunedByThePublisherWhenItMayBe) {
  const std::int64_t later = kT0 + 25 * kHour;
  ASSERT_FALSE(SeedEvents(store, attachment, boot, 6144,
                          [&](std::uint64_t n) { return n <= 3000 ? kT0 : later; }));
  EXPECT_RESULT_ERROR(
      stream->Publish("mobile", kStateAvailable, kReasonTransportRestored, At(later)),
      ErrRetentionCapacityExhausted);
  auto e =
      PublishWithRetention(*stream, "mobile", kStateAvailable, kReasonTransportRestored, At(later));
  ASSERT_TRUE(e) << e.error();
  EXPECT_EQ(e->Body.Sequence, 6145u);
  const auto g = Graph();
  EXPECT_EQ(g.state.Chunks.back().Slot, 0u);
  EXPECT_FALSE(g.slots[0].chunk.Retired);
  EXPECT_EQ(g.slots[0].chunk.StartSequence, 6145u);
  // Chunks ending 4096 or more behind were old enough: slots 0 to 4 went.
  EXPECT_EQ(g.state.LowWatermark, 5u * 384 + 1);
}

TEST_F(PruneTest, FullRingThatMayNotBePrunedStaysExhausted) {
  ASSERT_FALSE(SeedEvents(store, attachment, boot, 6144,
                          [](std::uint64_t n) { return kT0 + static_cast<std::int64_t>(n); }));
  // Exempt from the rate limit (a first "detached"), so the ring decides.
  const auto generation = Generation();
  EXPECT_RESULT_ERROR(
      PublishWithRetention(*stream, "mobile", kStateDetached, kReasonUserPutAway, At(kT0 + 7000)),
      ErrRetentionCapacityExhausted);
  EXPECT_EQ(Generation(), generation);
}

// ---- Retirement ------------------------------------------------------------------

class RetireTest : public StreamTest {
 protected:
  void SetUp() override {
    StreamTest::SetUp();
    ASSERT_FALSE(SeedEvents(store, attachment, boot, 400, [](std::uint64_t) { return kT0; }));
    auto snap = TESTKIT_MUST(stream->Snapshot());
    ASSERT_TRUE(stream->ReserveConfirmationSequence(At(kT0), snap));
    ASSERT_TRUE(store.Get(journalRecordID(attachment, boot)).second);
  }

  bool AnyRecordOrTombstone() {
    const auto ids = allRecordIDs(attachment, boot);
    const auto manifest = store.Manifest();
    for (const auto& id : ids) {
      if (store.Get(id).second) return true;
      for (const auto& t : manifest.Tombstones.value_or(std::vector<cspvault::Tombstone>{}))
        if (base::ToBytes(t.RecordID.view()) == base::Bytes(id.begin(), id.end())) return true;
    }
    return false;
  }
  bool Retired() {
    for (const auto& e : TESTKIT_MUST(loadVaultLifecycle(store)).registry.Entries)
      if (e.AttachmentID == attachment) return e.Retired;
    return false;
  }
};

TEST_F(RetireTest, StrictDeadlineIsTwentyFourHoursAfterTheLastUpdate) {
  const auto generation = Generation();
  EXPECT_ERROR(stream->Retire(At(kT0 + 23 * kHour), At(kT0 + 23 * kHour)),
               ErrRetentionDeadlineEarly);
  EXPECT_ERROR(stream->Retire(At(kT0 + kDayMS - 1), At(kT0 + kDayMS)), ErrRetentionDeadlineEarly);
  EXPECT_ERROR(stream->Retire(At(kT0 + kDayMS + 1), At(kT0 + kDayMS)), ErrRetirementRejected);
  EXPECT_ERROR(stream->Retire(base::WallTime(), At(kT0 + kDayMS)), ErrRetirementRejected);
  EXPECT_EQ(Generation(), generation);
  EXPECT_FALSE(Retired());
}

TEST_F(RetireTest, DeletesEveryRecordLeavesNoTombstonesAndRepeats) {
  const auto day = At(kT0 + kDayMS);
  ASSERT_FALSE(stream->Retire(day, day));
  EXPECT_TRUE(Retired());
  EXPECT_FALSE(AnyRecordOrTombstone());
  EXPECT_FALSE(TESTKIT_MUST(loadGraph(store, attachment, boot)).exists);

  const auto entries = store.Manifest().Entries->size();
  ASSERT_FALSE(stream->Retire(day, At(kT0 + kDayMS + 5)));
  EXPECT_EQ(store.Manifest().Entries->size(), entries);
  EXPECT_FALSE(AnyRecordOrTombstone());
  // A retired stream is written no more.
  EXPECT_RESULT_ERROR(stream->Publish("mobile", kStateAvailable, kReasonRevoked, day),
                      ErrStateMissing);
}

TEST_F(RetireTest, StreamsOfOtherBootsAreNotRetiredHere) {
  VaultStream other(store, attachment, Boot(0x55));
  EXPECT_ERROR(other.Retire(At(kT0 + kDayMS), At(kT0 + kDayMS)), ErrRetirementLifecycleUnavailable);
  VaultStream unknown(store, Attachment(0x55), boot);
  EXPECT_ERROR(unknown.Retire(At(kT0 + kDayMS), At(kT0 + kDayMS)), ErrLifecycleAttachmentMissing);
}

TEST_F(RetireTest, StrictRetirementNeedsTheGraph) {
  ASSERT_FALSE(activateVaultLifecycle(store, At(kT0), Attachment(0x66), boot));
  VaultStream bare(store, Attachment(0x66), boot);
  EXPECT_ERROR(bare.Retire(At(kT0 + kDayMS), At(kT0 + kDayMS)), ErrActiveLostGraph);
  EXPECT_FALSE(VaultStreamTestPeer::RetireUnstrict(bare, At(kT0 + 1)));
}

// ---- Restart rotation -------------------------------------------------------------

class RotationTest : public StreamTest {};

TEST_F(RotationTest, RotationRefusals) {
  const auto now = At(kT0 + 10);
  EXPECT_ERROR(RotateVaultLifecycle(store, now, boot, boot), ErrRotationRejected);
  EXPECT_ERROR(RotateVaultLifecycle(store, now, BootGeneration{}, Boot(2)), ErrRotationRejected);
  EXPECT_ERROR(RotateVaultLifecycle(store, At(0), boot, Boot(2)), ErrRotationRejected);
  EXPECT_ERROR(RotateVaultLifecycle(store, now, Boot(3), Boot(2)), ErrLifecycleBootMismatch);
  EXPECT_ERROR(RotateVaultLifecycle(store, now, boot, Boot(2)), ErrLifecycleStillActive);
  ASSERT_FALSE(stream->Retire(At(kT0 + kDayMS), At(kT0 + kDayMS)));
  ASSERT_FALSE(RotateVaultLifecycle(store, now, boot, Boot(2)));
  const auto r = TESTKIT_MUST(loadVaultLifecycle(store)).registry;
  EXPECT_EQ(r.BootGeneration, Boot(2));
  EXPECT_TRUE(r.Entries.empty());
  // The new time, not the later of old and new.
  EXPECT_EQ(r.UpdatedAtUnixMS, static_cast<std::uint64_t>(kT0 + 10));

  auto fresh =
      TESTKIT_MUST(CreateVault("/memory/other", std::make_shared<cspvault::MemoryRootIO>()));
  EXPECT_ERROR(RotateVaultLifecycle(fresh, now, boot, Boot(2)), ErrLifecycleMissing);
  (void)fresh.Close();
}

TEST_F(RotationTest, RecoveryWithNothingToDoWritesNothing) {
  const auto generation = Generation();
  ASSERT_FALSE(RecoverVaultLifecycleAfterExclusiveRestart(store, At(kT0 + 1), boot));
  EXPECT_EQ(Generation(), generation);
  auto fresh =
      TESTKIT_MUST(CreateVault("/memory/other", std::make_shared<cspvault::MemoryRootIO>()));
  ASSERT_FALSE(RecoverVaultLifecycleAfterExclusiveRestart(fresh, At(kT0 + 1), boot));
  EXPECT_FALSE(TESTKIT_MUST(loadVaultLifecycle(fresh)).found);
  (void)fresh.Close();
  EXPECT_ERROR(RecoverVaultLifecycleAfterExclusiveRestart(store, At(kT0), BootGeneration{}),
               ErrRecoveryRejected);
}

TEST_F(RotationTest, RecoveryRetiresThePreviousBootAndRotates) {
  // Stream X (the fixture's) with events and a journal, stream Y with only
  // its registry entry (stopped between the two creation commits).
  ASSERT_TRUE(stream->Publish("companion", kStateAvailable, kReasonTransportRestored, At(kT0)));
  ASSERT_TRUE(stream->ReserveConfirmationSequence(At(kT0), TESTKIT_MUST(stream->Snapshot())));
  const auto y = Attachment(0xC3);
  ASSERT_FALSE(activateVaultLifecycle(store, At(kT0), y, boot));
  const auto next = Boot(0xB2);
  // Before the recovery no stream of the new boot opens.
  EXPECT_RESULT_ERROR(NewVaultStream(store, attachment, next, At(kT0 + 5)),
                      ErrLifecycleBootMismatch);

  ASSERT_FALSE(RecoverVaultLifecycleAfterExclusiveRestart(store, At(kT0 + 5), next));
  for (const auto& id : allRecordIDs(attachment, boot)) EXPECT_FALSE(store.Get(id).second);
  for (const auto& t : store.Manifest().Tombstones.value_or(std::vector<cspvault::Tombstone>{}))
    EXPECT_NE(t.Purpose, cspvault::Purpose(kPurposeCatalog));
  const auto r = TESTKIT_MUST(loadVaultLifecycle(store)).registry;
  EXPECT_EQ(r.BootGeneration, next);
  EXPECT_TRUE(r.Entries.empty());
  auto reopened = NewVaultStream(store, attachment, next, At(kT0 + 6));
  ASSERT_TRUE(reopened) << reopened.error();
  EXPECT_EQ(TESTKIT_MUST((*reopened)->Snapshot()).HighWatermark, 0u);
}

}  // namespace
}  // namespace cspendpointcatalog
