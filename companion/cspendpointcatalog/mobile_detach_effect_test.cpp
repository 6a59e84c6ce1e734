// The detach effect's one commit, its refusals, the catalog change it
// appends, and the recorded clean-up steps.
#include <gtest/gtest.h>

#include <latch>
#include <thread>

#include "companion/cspendpointcatalog/mobile_detach_testing.h"

namespace cspendpointcatalog {
namespace {

using namespace testing_util;

// Leaves a tombstone at `id`: a record put there and deleted again.
void Retire(cspvault::Store store, const cspvault::RecordID& id) {
  EXPECT_FALSE(PutRaw(store, id, "settings", 1, base::ToBytes("x")));
  cspvault::Transaction tx;
  tx.Deletes.push_back(id);
  EXPECT_FALSE(store.Commit(tx));
}

class MobileDetachEffect : public MobileDetachTest {
 protected:
  void Cleanup(const MobileDetachAttemptID& attempt, std::int64_t atMS) {
    for (MobileDetachProductCleanupStep s = 0; s < 4; ++s)
      ASSERT_FALSE(AdvanceMobileDetachCleanup(store, s, At(atMS), attempt));
  }
};

TEST_F(MobileDetachEffect, FirstDetachWritesExactlyTheListedRecords) {
  VaultStream* low = Add(0xA1);
  VaultStream* high = Add(0xA2, kStateDegraded);
  const auto before = Generations();
  // Given in descending order; committed ascending.
  auto targets = Detach({high, low}, Attempt(0x31), kT0 + 100);
  ASSERT_TRUE(targets) << targets.error();
  ASSERT_EQ(targets->size(), 2u);
  EXPECT_EQ((*targets)[0].AttachmentID, Attachment(0xA1));
  EXPECT_EQ((*targets)[1].AttachmentID, Attachment(0xA2));

  // Nine puts, nothing else changed.
  const auto a = Attempt(0x31);
  std::set<cspvault::RecordID> want{catalogRecordID(Attachment(0xA1), boot),
                                    chunkRecordID(Attachment(0xA1), boot, 0),
                                    catalogRecordID(Attachment(0xA2), boot),
                                    chunkRecordID(Attachment(0xA2), boot, 0),
                                    MobileDetachStateRecordID(),
                                    MobileDetachConsumptionRecordID(Attachment(0xA1), boot),
                                    MobileDetachConsumptionRecordID(Attachment(0xA2), boot),
                                    MobileDetachAuditRecordID(a, kDetachCommitted),
                                    MobileDetachAuditIndexRecordID()};
  std::set<cspvault::RecordID> changed;
  for (const auto& [id, generation] : Generations()) {
    auto old = before.find(id);
    if (old == before.end() || old->second != generation) changed.insert(id);
  }
  EXPECT_EQ(changed, want);

  const auto snapshot = Snapshot();
  ASSERT_TRUE(snapshot.StateRecord);
  const MobileDetachStateRecord& state = *snapshot.StateRecord;
  EXPECT_EQ(state.State, kMobileDetachCleanupPending);
  EXPECT_EQ(state.StateGeneration, 1u);
  EXPECT_EQ(state.CommittedAtMS, static_cast<std::uint64_t>(kT0 + 100));
  EXPECT_EQ(state.CleanupBitmap, 0u);
  EXPECT_EQ(state.Targets, *targets);
  EXPECT_EQ(snapshot.StateLoaded.AAD.CreatedAtMS, static_cast<std::uint64_t>(kT0 + 100));
  ASSERT_TRUE(snapshot.AuditIndex);
  EXPECT_EQ(snapshot.AuditIndex->IndexGeneration, 1u);
  EXPECT_EQ(snapshot.AuditIndex->Entries.size(), 2u);
  EXPECT_EQ(snapshot.Consumptions.size(), 2u);
  for (const auto& [id, c] : snapshot.Consumptions) EXPECT_EQ(c.DetachConsumedThrough, 1u);

  // The catalogs now show the phone put away; the supervisor was entered once
  // with the targets' channels and the committed digest.
  for (VaultStream* s : {low, high}) {
    const auto catalog = TESTKIT_MUST(s->Snapshot());
    auto mobile = std::ranges::find_if(catalog.Entries,
                                       [](const Entry& e) { return e.Endpoint == "mobile"; });
    ASSERT_NE(mobile, catalog.Entries.end());
    EXPECT_EQ(mobile->State, kStateDetached);
    EXPECT_EQ(mobile->Reason, kReasonUserPutAway);
  }
  ASSERT_EQ(entered.size(), 1u);
  ASSERT_EQ(entered[0].size(), 2u);
  EXPECT_EQ(entered[0][0].AttachmentID.bytes(), Attachment(0xA1));
  EXPECT_EQ(entered[0][0].Generation, 1u);
  EXPECT_EQ(enteredDigest, state.TargetDigest);
}

// Every record the decision rests on is expected: a change of any of them
// between the reads and the commit fails the commit and writes nothing.
TEST_F(MobileDetachEffect, EveryExpectationHolds) {
  const auto a = Attempt(0x31);
  struct Case {
    const char* name;
    std::function<cspvault::RecordID()> id;
  } cases[] = {
      {"target catalog", [&] { return catalogRecordID(Attachment(0xA1), boot); }},
      {"target chunk slot", [&] { return chunkRecordID(Attachment(0xA1), boot, 0); }},
      {"target journal", [&] { return journalRecordID(Attachment(0xA1), boot); }},
      {"other live catalog", [&] { return catalogRecordID(Attachment(0xA2), boot); }},
      {"other catalog still absent", [&] { return catalogRecordID(Attachment(0xA3), boot); }},
      {"state record", [] { return MobileDetachStateRecordID(); }},
      {"lifecycle registry", [] { return lifecycleRecordID(); }},
      {"consumption", [&] { return MobileDetachConsumptionRecordID(Attachment(0xA1), boot); }},
      {"audit index", [] { return MobileDetachAuditIndexRecordID(); }},
      {"detach audit", [&] { return MobileDetachAuditRecordID(a, kDetachCommitted); }},
      {"cleanup audit", [&] { return MobileDetachAuditRecordID(a, kCleanupCompleted); }},
  };
  for (const Case& c : cases) {
    TearDown();
    io = std::make_shared<cspvault::MemoryRootIO>();
    SetUp();
    Add(0xA1);
    Add(0xA2, kStateDetached);
    ASSERT_FALSE(activateVaultLifecycle(store, At(kT0), Attachment(0xA3), boot));
    const auto before = Generations();
    auto result = Detach({streams[0].get()}, a, kT0 + 100, [&] {
      ASSERT_FALSE(PutRaw(store, c.id(), "settings", 1, base::ToBytes("changed")));
    });
    EXPECT_RESULT_ERROR(result, cspvault::ErrExpectationConflict) << c.name;
    auto after = Generations();
    after.erase(c.id());
    auto expected = before;
    expected.erase(c.id());
    EXPECT_EQ(after, expected) << c.name;
  }
}

TEST_F(MobileDetachEffect, Refusals) {
  struct Case {
    const char* name;
    std::function<base::Result<std::vector<MobileDetachTarget>>(MobileDetachEffect&)> run;
    base::Error want;
  } cases[] = {
      {"zero attempt",
       [](auto& t) { return t.Detach({t.Add(0xA1)}, MobileDetachAttemptID{}, kT0 + 1); },
       ErrMobileEffect},
      {"time at the epoch", [](auto& t) { return t.Detach({t.Add(0xA1)}, Attempt(1), 0); },
       ErrMobileEffect},
      {"no streams", [](auto& t) { return t.Detach({}, Attempt(1), kT0 + 1); }, ErrMobileEffect},
      {"three streams",
       [](auto& t) {
         return t.Detach({t.Add(0xA1), t.Add(0xA2), t.Add(0xA3)}, Attempt(1), kT0 + 1);
       },
       ErrMobileEffect},
      {"repeated stream",
       [](auto& t) {
         VaultStream* s = t.Add(0xA1);
         return t.Detach({s, s}, Attempt(1), kT0 + 1);
       },
       ErrMobileStreamSet},
      {"missing stream",
       [](auto& t) { return t.Detach({t.Add(0xA1), nullptr}, Attempt(1), kT0 + 1); },
       ErrMobileStreamSet},
      {"companion degraded",
       [](auto& t) {
         return t.Detach({t.Add(0xA1, kStateAvailable, kStateDegraded)}, Attempt(1), kT0 + 1);
       },
       ErrMobileCatalog},
      {"mobile already detached",
       [](auto& t) { return t.Detach({t.Add(0xA1, kStateDetached)}, Attempt(1), kT0 + 1); },
       ErrMobileTransition},
      {"third attachment still shows the phone degraded",
       [](auto& t) {
         VaultStream* a = t.Add(0xA1);
         VaultStream* b = t.Add(0xA2);
         t.Add(0xA3, kStateDegraded);
         return t.Detach({a, b}, Attempt(1), kT0 + 1);
       },
       ErrMobileGlobalIncomplete},
      {"stream of a retired attachment",
       [](auto& t) {
         VaultStream* a = t.Add(0xA1);
         EXPECT_FALSE(VaultStreamTestPeer::RetireUnstrict(*a, At(kT0 + 1)));
         return t.Detach({a}, Attempt(1), kT0 + 2);
       },
       ErrMobileLifecycleTarget},
      {"stale confirmation",
       [](auto& t) {
         VaultStream* a = t.Add(0xA1);
         EXPECT_TRUE(a->Publish("tablet", kStateAvailable, kReasonTransportRestored, At(kT0 + 1)));
         return t.Detach({a}, Attempt(1), kT0 + 2);
       },
       ErrMobileStaleAuthority},
      {"a record of another layout at the attempt's audit id",
       [](auto& t) {
         VaultStream* a = t.Add(0xA1);
         EXPECT_FALSE(PutRaw(t.store, MobileDetachAuditRecordID(Attempt(1), kDetachCommitted),
                             "settings", 1, base::ToBytes("x")));
         return t.Detach({a}, Attempt(1), kT0 + 1);
       },
       ErrMobileAttemptAuditExists},
      {"the attempt's audit id retired",
       [](auto& t) {
         VaultStream* a = t.Add(0xA1);
         const auto id = MobileDetachAuditRecordID(Attempt(1), kCleanupCompleted);
         Retire(t.store, id);
         return t.Detach({a}, Attempt(1), kT0 + 1);
       },
       ErrMobileAttemptRetired},
      {"the consumption id retired",
       [](auto& t) {
         VaultStream* a = t.Add(0xA1);
         const auto id = MobileDetachConsumptionRecordID(Attachment(0xA1), t.boot);
         Retire(t.store, id);
         return t.Detach({a}, Attempt(1), kT0 + 1);
       },
       ErrMobileConsumptionRetired},
      {"the attempt already holds an index slot",
       [](auto& t) {
         VaultStream* a = t.Add(0xA1);
         CompleteReturn(t.store, {}, Attempt(0x41), kT0 + 1, 1);  // reserves for 00E0E0...
         MobileDetachAttemptID reserved = Attempt(0xE0);
         reserved[0] = 0;
         return t.Detach({a}, reserved, kT0 + 2);
       },
       ErrMobileAttemptSlotExists},
      {"not open",
       [](auto& t) {
         VaultStream* a = t.Add(0xA1);
         EXPECT_TRUE(t.Detach({a}, Attempt(1), kT0 + 1));
         return t.Detach({a}, Attempt(2), kT0 + 2);
       },
       ErrMobileNotOpen},
  };
  for (const Case& c : cases) {
    TearDown();
    io = std::make_shared<cspvault::MemoryRootIO>();
    SetUp();
    EXPECT_RESULT_ERROR(c.run(*this), c.want) << c.name;
  }
  EXPECT_RESULT_ERROR(CommitMobileDetachEffect({}, nullptr, At(kT0)), ErrMobileEffectAuthority);
}

TEST_F(MobileDetachEffect, StreamsOfTwoVaults) {
  VaultStream* here = Add(0xA1);
  auto other = TESTKIT_MUST(CreateVault(root, std::make_shared<cspvault::MemoryRootIO>()));
  auto there = ReadyStream(other, Attachment(0xA2), boot, At(kT0));
  EXPECT_RESULT_ERROR(Detach({here, there.get()}, Attempt(1), kT0 + 1), ErrMobileStreamsVault);
  there.reset();
  (void)other.Close();
}

TEST_F(MobileDetachEffect, EnterRefusalWritesNothing) {
  VaultStream* s = Add(0xA1);
  const auto before = Generations();
  const base::Error refused = base::Error::Fixed("local Mobile detach effect has live blockers");
  auto result = commitMobileDetachEffect(
      std::vector<VaultStream*>{s}, At(kT0 + 1), [&](const auto&, const auto&) { return refused; },
      Attempt(1));
  EXPECT_RESULT_ERROR(result, refused);
  EXPECT_EQ(Generations(), before);
}

TEST_F(MobileDetachEffect, ConfirmationIsConsumedOnce) {
  VaultStream* s = Add(0xA1);
  ASSERT_TRUE(Detach({s}, Attempt(0x31), kT0 + 100));
  Cleanup(Attempt(0x31), kT0 + 200);
  CompleteReturn(store, std::vector<VaultStream*>{s}, Attempt(0x41), kT0 + 300);
  // The confirmation that drove the first detach names a catalog the detach
  // and the return have moved past; a new one is needed.
  EXPECT_RESULT_ERROR(Detach({s}, Attempt(0x32), kT0 + 400), ErrMobileStaleAuthority);
  MakeDetachReady(*s, At(kT0 + 400));
  auto again = Detach({s}, Attempt(0x32), kT0 + 500);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ((*again)[0].ConfirmationSequence, 2u);
}

TEST_F(MobileDetachEffect, AlreadyConsumedAfterAReturn) {
  VaultStream* s = Add(0xA1);
  ASSERT_TRUE(Detach({s}, Attempt(0x31), kT0 + 100));
  Cleanup(Attempt(0x31), kT0 + 200);
  // The return republishes the phone; a confirmation of that catalog at a
  // sequence the consumption record already covers is refused.
  CompleteReturn(store, std::vector<VaultStream*>{s}, Attempt(0x41), kT0 + 300);
  auto snapshot = Snapshot();
  auto c = snapshot.Consumptions.at(MobileDetachConsumptionRecordID(Attachment(0xA1), boot));
  c.DetachConsumedThrough = 2;
  ASSERT_FALSE(PutRaw(store, MobileDetachConsumptionRecordID(Attachment(0xA1), boot),
                      kPurposeMobileDetachConsumption, 1, TESTKIT_MUST(cspwire::Marshal(c))));
  MakeDetachReady(*s, At(kT0 + 400));  // sequence 2
  EXPECT_RESULT_ERROR(Detach({s}, Attempt(0x32), kT0 + 500), ErrMobileAlreadyConsumed);
}

// A detach after a return whose state time the clock has not passed (equal,
// or behind it): the effect, its consumption and its audit all carry one
// millisecond past that time.
TEST_F(MobileDetachEffect, EffectTimeStepsPastAClockThatStandsStill) {
  for (std::int64_t nowMS : {kT0 + 300, kT0 + 250}) {
    SCOPED_TRACE(nowMS);
    TearDown();
    io = std::make_shared<cspvault::MemoryRootIO>();
    SetUp();
    VaultStream* s = Add(0xA1);
    ASSERT_TRUE(Detach({s}, Attempt(0x31), kT0 + 100));
    Cleanup(Attempt(0x31), kT0 + 200);
    CompleteReturn(store, std::vector<VaultStream*>{s}, Attempt(0x41), kT0 + 300);
    const std::uint64_t openGeneration = Snapshot().StateLoaded.AAD.RecordGeneration;
    MakeDetachReady(*s, At(kT0 + 300));

    auto result = Detach({s}, Attempt(0x32), nowMS);
    ASSERT_TRUE(result) << result.error();
    const auto snapshot = Snapshot();
    const std::uint64_t want = kT0 + 301;
    EXPECT_EQ(snapshot.StateRecord->CommittedAtMS, want);
    EXPECT_EQ(snapshot.StateRecord->StateGeneration, openGeneration + 1);
    EXPECT_EQ(snapshot.Audits.at(MobileDetachAuditRecordID(Attempt(0x32), kDetachCommitted))
                  .CommittedAtMS,
              want);
    EXPECT_EQ(snapshot.Consumptions.at(MobileDetachConsumptionRecordID(Attachment(0xA1), boot))
                  .UpdatedAtMS,
              want);
  }
}

TEST_F(MobileDetachEffect, AuditCapacity) {
  for (std::size_t entries : {62u, 63u}) {
    TearDown();
    io = std::make_shared<cspvault::MemoryRootIO>();
    SetUp();
    VaultStream* s = Add(0xA1);
    CompleteReturn(store, {}, Attempt(0x41), kT0 + 50, entries - 2);
    ASSERT_EQ(Snapshot().AuditIndex->Entries.size(), entries);
    auto result = Detach({s}, Attempt(0x31), kT0 + 100);
    if (entries == 62) {
      ASSERT_TRUE(result) << result.error();
      EXPECT_EQ(Snapshot().AuditIndex->Entries.size(), 64u);
    } else {
      EXPECT_RESULT_ERROR(result, ErrMobileAuditCapacity);
    }
  }
}

TEST_F(MobileDetachEffect, SixteenDetachesPerVault) {
  VaultStream* s = Add(0xA1);
  std::int64_t t = kT0 + 100;
  for (std::uint8_t cycle = 0; cycle < 16; ++cycle) {
    if (cycle > 0) MakeDetachReady(*s, At(t));
    auto result = Detach({s}, Attempt(0x10 + cycle), t);
    ASSERT_TRUE(result) << "detach " << cycle + 1 << ": " << result.error();
    Cleanup(Attempt(0x10 + cycle), t + 1);
    CompleteReturn(store, std::vector<VaultStream*>{s}, Attempt(0x80 + cycle), t + 10);
    t += 100;
  }
  EXPECT_EQ(Snapshot().AuditIndex->Entries.size(), 64u);
  MakeDetachReady(*s, At(t));
  EXPECT_RESULT_ERROR(Detach({s}, Attempt(0x30), t), ErrMobileAuditCapacity);
}

// Two effects over the same streams, given in opposite orders, take the
// stream locks in one order: neither deadlocks, and exactly one commits.
TEST_F(MobileDetachEffect, ConcurrentEffectsOverTheSameStreams) {
  VaultStream* a = Add(0xA1);
  VaultStream* b = Add(0xA2);
  std::latch start(2);
  base::Result<std::vector<MobileDetachTarget>> results[2] = {base::Fail(ErrMobileEffect),
                                                              base::Fail(ErrMobileEffect)};
  auto run = [&](int i, std::vector<VaultStream*> set) {
    start.arrive_and_wait();
    results[i] = commitMobileDetachEffect(
        set, At(kT0 + 100), [](const auto&, const auto&) { return base::Error(); },
        Attempt(static_cast<std::uint8_t>(0x31 + i)));
  };
  std::thread first(run, 0, std::vector<VaultStream*>{a, b});
  std::thread second(run, 1, std::vector<VaultStream*>{b, a});
  first.join();
  second.join();
  ASSERT_NE(results[0].has_value(), results[1].has_value());
  const auto& lost = results[0] ? results[1] : results[0];
  EXPECT_TRUE(base::Is(lost.error(), ErrMobileNotOpen) ||
              base::Is(lost.error(), cspvault::ErrExpectationConflict))
      << lost.error();
  EXPECT_EQ(Snapshot().StateRecord->AttemptID, Attempt(results[0] ? 0x31 : 0x32));
}

TEST_F(MobileDetachEffect, AbsentThirdCatalogOnlyExpectsAbsence) {
  VaultStream* s = Add(0xA1);
  ASSERT_FALSE(activateVaultLifecycle(store, At(kT0), Attachment(0xA3), boot));
  ASSERT_TRUE(Detach({s}, Attempt(0x31), kT0 + 100));
  EXPECT_FALSE(store.Get(catalogRecordID(Attachment(0xA3), boot)).second);
}

TEST_F(MobileDetachEffect, CleanupStepsInOrderAndTimesAlwaysAdvance) {
  VaultStream* s = Add(0xA1);
  const auto a = Attempt(0x31);
  ASSERT_TRUE(Detach({s}, a, kT0 + 100));
  EXPECT_ERROR(AdvanceMobileDetachCleanup(store, 1, At(kT0 + 100), a), ErrMobileCleanupOrder);
  EXPECT_ERROR(AdvanceMobileDetachCleanup(store, 0, At(kT0 + 100), Attempt(0x32)),
               ErrMobileCleanupState);
  EXPECT_ERROR(AdvanceMobileDetachCleanup(store, 4, At(kT0 + 100), a), ErrMobileCleanupAdvance);
  EXPECT_ERROR(AdvanceMobileDetachCleanup(store, 0, At(0), a), ErrMobileCleanupAdvance);

  // The clock stands still at the effect's time: each step one millisecond on.
  for (MobileDetachProductCleanupStep step = 0; step < 4; ++step) {
    ASSERT_FALSE(AdvanceMobileDetachCleanup(store, step, At(kT0 + 100), a)) << step;
    const auto state = *Snapshot().StateRecord;
    EXPECT_EQ(state.CommittedAtMS, static_cast<std::uint64_t>(kT0 + 101 + step));
    EXPECT_EQ(state.CleanupBitmap, (std::uint64_t{2} << step) - 1);
    EXPECT_EQ(state.StateGeneration, step + 2u);
  }
  const auto snapshot = Snapshot();
  EXPECT_EQ(snapshot.StateRecord->State, kMobileDetachDetached);
  const auto cleanupID = MobileDetachAuditRecordID(a, kCleanupCompleted);
  ASSERT_TRUE(snapshot.Audits.contains(cleanupID));
  EXPECT_EQ(snapshot.Audits.at(cleanupID).CommittedAtMS, static_cast<std::uint64_t>(kT0 + 104));
  EXPECT_EQ(snapshot.AuditIndex->IndexGeneration, 2u);
  for (const auto& e : snapshot.AuditIndex->Entries) EXPECT_EQ(e.Status, kAuditCommitted);
  EXPECT_ERROR(AdvanceMobileDetachCleanup(store, 3, At(kT0 + 200), a), ErrMobileCleanupState);
}

// The catalog change alone, over graphs built for its edges.
class MobileCatalogEvent : public StreamTest {
 protected:
  void SetUp() override {
    StreamTest::SetUp();
    ASSERT_TRUE(stream->Publish("mobile", kStateAvailable, kReasonTransportRestored, At(kT0)));
  }
  base::Result<mobileCatalogWriteSet> Prepare(const vaultGraph& g, std::string_view state,
                                              std::string_view reason, std::int64_t atMS) {
    return VaultStreamTestPeer::PrepareMobileCatalogEvent(*stream, g, state, reason, At(atMS));
  }
};

TEST_F(MobileCatalogEvent, Transitions) {
  const vaultGraph g = Graph();
  EXPECT_TRUE(Prepare(g, kStateDetached, kReasonUserPutAway, kT0 + 1));
  EXPECT_RESULT_ERROR(Prepare(g, kStateAvailable, kReasonTransportRestored, kT0 + 1),
                      ErrMobileTransition);
  EXPECT_RESULT_ERROR(Prepare(g, kStateDetached, "bored", kT0 + 1), ErrMobileTransition);
  EXPECT_RESULT_ERROR(Prepare(g, kStateDegraded, kReasonTransportLost, kT0 + 1),
                      ErrMobileTransition);
  ASSERT_TRUE(stream->Publish("mobile", kStateDetached, kReasonUserPutAway, At(kT0 + 1)));
  const vaultGraph detached = Graph();
  EXPECT_RESULT_ERROR(Prepare(detached, kStateDetached, kReasonUserPutAway, kT0 + 2),
                      ErrMobileTransition);
  EXPECT_TRUE(Prepare(detached, kStateAvailable, kReasonTransportRestored, kT0 + 2));
}

TEST_F(MobileCatalogEvent, EmissionTimeNeverGoesBack) {
  ASSERT_TRUE(stream->Publish("tablet", kStateAvailable, kReasonTransportRestored, At(kT0 + 5000)));
  auto w = Prepare(Graph(), kStateDetached, kReasonUserPutAway, kT0 + 1);
  ASSERT_TRUE(w) << w.error();
  EXPECT_EQ(w->state.UpdatedAtUnixMS, static_cast<std::uint64_t>(kT0 + 5000));
}

TEST_F(MobileCatalogEvent, FullChunkOpensTheNextSlotNeverEvicts) {
  // 384 events in slot 0 (two published, the rest appended in memory).
  vaultGraph g = Graph();
  while (g.state.HighWatermark < kEventsPerChunk) {
    const bool on = g.state.HighWatermark % 2 == 0;
    auto appended = appendEvent(g, "tablet", on ? kStateAvailable : kStateDetached,
                                on ? kReasonTransportRestored : kReasonUserPutAway, kT0);
    ASSERT_TRUE(appended) << appended.error();
  }
  auto w = Prepare(g, kStateDetached, kReasonUserPutAway, kT0 + 1);
  ASSERT_TRUE(w) << w.error();
  ASSERT_EQ(w->state.Chunks.size(), 2u);
  EXPECT_EQ(w->state.Chunks.back().Slot, 1u);
  EXPECT_EQ(w->state.Chunks.back().StartSequence, kEventsPerChunk + 1);
  EXPECT_EQ(w->expectations[1].RecordID, chunkRecordID(attachment, boot, 1));
  EXPECT_FALSE(w->expectations[1].Exists);

  // Slot 1 still referenced by a retained chunk: refused, not evicted.
  g.state.Chunks.front().Slot = 1;
  g.slots[1].exists = true;
  g.slots[1].chunk = g.slots[0].chunk;
  g.slots[1].chunk.Slot = 1;
  EXPECT_RESULT_ERROR(Prepare(g, kStateDetached, kReasonUserPutAway, kT0 + 1),
                      ErrMobileEventCapacity);
}

}  // namespace
}  // namespace cspendpointcatalog
