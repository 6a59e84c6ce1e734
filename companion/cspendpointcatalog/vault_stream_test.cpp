#include <gtest/gtest.h>

#include <latch>
#include <thread>

#include "companion/cspendpointcatalog/vault_testing.h"

namespace cspendpointcatalog {
namespace {

using namespace testing_util;

constexpr auto kAvailable = kStateAvailable;
constexpr auto kRestored = kReasonTransportRestored;

// Sets companion to available and degraded in turn, n times.
void Toggle(VaultStream& s, int n, std::int64_t at = kT0) {
  for (int i = 0; i < n; ++i) {
    const bool even = TESTKIT_MUST(s.Snapshot()).HighWatermark % 2 == 0;
    auto e = s.Publish("companion", even ? kStateAvailable : kStateDegraded,
                       even ? kReasonTransportRestored : kReasonTransportLost, At(at));
    ASSERT_TRUE(e) << e.error();
  }
}

using StreamBasicsTest = StreamTest;

TEST_F(StreamBasicsTest, NewStreamIsEmpty) {
  const auto g = Graph();
  ASSERT_TRUE(g.exists);
  EXPECT_EQ(g.state.LowWatermark, 1u);
  EXPECT_EQ(g.state.HighWatermark, 0u);
  EXPECT_EQ(g.state.CatalogVersion, 0u);
  EXPECT_TRUE(g.state.Chunks.empty());
  EXPECT_EQ(g.state.CatalogDigest, TESTKIT_MUST(catalogDigest(attachment, boot, 0, {})));
  auto p = stream->Poll(0, 10, At(kT0));
  ASSERT_TRUE(p) << p.error();
  EXPECT_TRUE(p->Events.empty());
  EXPECT_FALSE(p->SnapshotRequired);
  EXPECT_RESULT_ERROR(stream->Poll(1, 10, At(kT0)), ErrCursorAhead);
  auto snap = stream->Snapshot();
  ASSERT_TRUE(snap) << snap.error();
  EXPECT_EQ(snap->HighWatermark, 0u);
  EXPECT_TRUE(snap->Entries.empty());
}

TEST_F(StreamBasicsTest, FirstEventAndUnchangedPublish) {
  auto e = stream->Publish("companion", kAvailable, kRestored, At(kT0 + 7));
  ASSERT_TRUE(e) << e.error();
  EXPECT_EQ(e->Body.Sequence, 1u);
  EXPECT_EQ(e->Body.CatalogVersion, 1u);
  EXPECT_EQ(e->Body.EmittedAtUnixMS, static_cast<std::uint64_t>(kT0 + 7));
  EXPECT_FALSE(validateEvent(*e));
  const auto g = Graph();
  ASSERT_EQ(g.state.Chunks.size(), 1u);
  EXPECT_EQ(g.state.Chunks[0], (vaultChunkReference{0, 1, 1, kT0 + 7}));
  EXPECT_EQ(g.state.LowWatermark, 1u);
  EXPECT_FALSE(g.slots[0].chunk.InitialEntries.has_value());
  EXPECT_EQ(g.state.CatalogDigest, e->Body.CatalogDigest);

  const auto generation = Generation();
  EXPECT_RESULT_ERROR(stream->Publish("companion", kAvailable, kRestored, At(kT0 + 8)),
                      ErrAvailabilityUnchanged);
  EXPECT_EQ(Generation(), generation);

  auto p = stream->Poll(0, 10, At(kT0));
  ASSERT_TRUE(p) << p.error();
  ASSERT_EQ(p->Events.size(), 1u);
  EXPECT_EQ(p->Events[0], *e);
}

TEST_F(StreamBasicsTest, BadArgumentsAreRefused) {
  const struct {
    std::string endpoint, state, reason;
    std::int64_t now;
  } cases[] = {
      {std::string(65, 'a'), "available", "revoked", kT0},
      {"Upper", "available", "revoked", kT0},
      {"a.b", "available", "revoked", kT0},
      {"caf\xc3\xa9", "available", "revoked", kT0},
      {"x", "up", "revoked", kT0},
      {"x", "available", "because", kT0},
      {"x", "available", "revoked", 0},
  };
  for (const auto& c : cases)
    EXPECT_RESULT_ERROR(stream->Publish(c.endpoint, c.state, c.reason, At(c.now)),
                        ErrPublishRejected)
        << c.endpoint;
  EXPECT_TRUE(stream->Publish(std::string(64, 'a'), kAvailable, kRestored, At(kT0)));
  EXPECT_RESULT_ERROR(stream->Publish("x", kAvailable, kRestored, base::WallTime()),
                      ErrPublishRejected);
  for (int limit : {0, 257})
    EXPECT_RESULT_ERROR(stream->Poll(0, limit, At(kT0)), ErrPollRejected) << limit;
  EXPECT_RESULT_ERROR(stream->Poll(0, 1, base::WallTime()), ErrPollRejected);
  EXPECT_TRUE(stream->Poll(0, 256, At(kT0)));
  VaultStream absent(cspvault::Store(), attachment, boot);
  EXPECT_RESULT_ERROR(absent.Snapshot(), ErrStreamUnavailable);
  EXPECT_RESULT_ERROR(NewVaultStream(store, AttachmentID{}, boot, At(kT0)), ErrStreamRejected);
  EXPECT_RESULT_ERROR(NewVaultStream(store, attachment, boot, At(0)), ErrStreamRejected);
}

TEST_F(StreamBasicsTest, EmissionTimeNeverGoesBack) {
  ASSERT_TRUE(stream->Publish("companion", kAvailable, kRestored, At(kT0 + 1000)));
  auto e = stream->Publish("mobile", kAvailable, kRestored, At(kT0 + 10));
  ASSERT_TRUE(e) << e.error();
  EXPECT_EQ(e->Body.EmittedAtUnixMS, static_cast<std::uint64_t>(kT0 + 1000));
}

TEST_F(StreamBasicsTest, SixtyFifthEndpointLeavesTheCatalogAsItWas) {
  for (int i = 0; i < 64; ++i)
    ASSERT_TRUE(stream->Publish("e" + std::to_string(100 + i), kAvailable, kRestored, At(kT0)));
  const auto before = Graph().state;
  EXPECT_RESULT_ERROR(stream->Publish("e999", kAvailable, kRestored, At(kT0)), ErrCatalogBody);
  EXPECT_EQ(Graph().state.HighWatermark, before.HighWatermark);
  EXPECT_EQ(Graph().state.Entries, before.Entries);
}

TEST_F(StreamBasicsTest, BatchesAndSlotsFillInTurn) {
  Toggle(*stream, 128);
  EXPECT_EQ(Graph().slots[0].chunk.EventBatches.size(), 1u);
  Toggle(*stream, 1);  // the 129th opens the second batch
  EXPECT_EQ(Graph().slots[0].chunk.EventBatches.size(), 2u);
  Toggle(*stream, 384 - 129);
  const auto full = Graph();
  ASSERT_EQ(full.state.Chunks.size(), 1u);
  EXPECT_EQ(full.slots[0].chunk.EventBatches.size(), 3u);
  const auto after384 = full.state.Entries;

  Toggle(*stream, 1);  // the 385th opens slot 1
  const auto g = Graph();
  ASSERT_EQ(g.state.Chunks.size(), 2u);
  EXPECT_EQ(g.state.Chunks[1].Slot, 1u);
  EXPECT_EQ(g.state.Chunks[1].StartSequence, 385u);
  EXPECT_EQ(g.slots[1].chunk.StartSequence, 385u);
  ASSERT_TRUE(g.slots[1].chunk.InitialEntries.has_value());
  EXPECT_EQ(*g.slots[1].chunk.InitialEntries, after384);

  auto p = stream->Poll(383, 1, At(kT0));
  ASSERT_TRUE(p) << p.error();
  ASSERT_EQ(p->Events.size(), 1u);
  EXPECT_EQ(p->Events[0].Body.Sequence, 384u);
  p = stream->Poll(100, 256, At(kT0));
  ASSERT_TRUE(p) << p.error();
  ASSERT_EQ(p->Events.size(), 256u);
  EXPECT_EQ(p->Events.back().Body.Sequence, 356u);
  p = stream->Poll(385, 5, At(kT0));
  ASSERT_TRUE(p) << p.error();
  EXPECT_TRUE(p->Events.empty());
  EXPECT_EQ(p->CurrentHighWatermark, 385u);
}

TEST_F(StreamBasicsTest, RateLimitExemptions) {
  // 5760 events in the last day, ending with the entries the cases start from.
  auto tail = [](std::uint64_t n) -> Entry {
    if (n == 5758) return {"lost", "detached", "transport_lost"};
    if (n == 5759) return {"revoked", "detached", "revoked"};
    if (n == 5760) return {"up", "available", "transport_restored"};
    return {"companion", n % 2 ? "available" : "degraded", "transport_lost"};
  };
  ASSERT_FALSE(
      SeedEvents(store, attachment, boot, 5760, [](std::uint64_t n) { return kT0 + n; }, tail));
  const std::int64_t now = kT0 + 6000;
  const struct {
    const char *endpoint, *state, *reason;
    bool allowed;
  } cases[] = {
      {"fresh", "available", "transport_restored", false},
      {"up", "degraded", "transport_lost", false},
      {"fresh", "detached", "transport_lost", true},
      {"up", "detached", "user_put_away", true},
      {"lost", "detached", "revoked", true},
      {"revoked", "detached", "endpoint_shutdown", false},
  };
  for (const auto& c : cases) {
    auto e = stream->Publish(c.endpoint, c.state, c.reason, At(now));
    if (c.allowed)
      EXPECT_TRUE(e) << c.endpoint << " " << c.state << " " << testkit::ErrorOf(e);
    else
      EXPECT_RESULT_ERROR(e, ErrAvailabilityRateLimited) << c.endpoint << " " << c.state;
  }
  // A day later the old events no longer count.
  EXPECT_TRUE(stream->Publish("later", kAvailable, kRestored, At(kT0 + 1 + kDayMS + 5000)));
}

TEST_F(StreamBasicsTest, SequenceEnd) {
  ASSERT_FALSE(SeedEvents(
      store, attachment, boot, 1, [](std::uint64_t) { return kT0; }, nullptr, UINT64_MAX));
  EXPECT_EQ(Graph().state.HighWatermark, UINT64_MAX);
  EXPECT_RESULT_ERROR(stream->Publish("mobile", kAvailable, kRestored, At(kT0)),
                      ErrSequenceExhausted);
  auto p = stream->Poll(UINT64_MAX - 1, 5, At(kT0));
  ASSERT_TRUE(p) << p.error();
  ASSERT_EQ(p->Events.size(), 1u);
  EXPECT_EQ(p->Events[0].Body.Sequence, UINT64_MAX);
}

TEST_F(StreamBasicsTest, CompactEventsAreCheckedWhenExpanded) {
  const Digest d = TESTKIT_MUST(catalogDigest(attachment, boot, 0, {}));
  const vaultCompactEvent good{"companion", 1, 6, d, 1};
  EXPECT_TRUE(expandEvent(1, attachment, boot, good));
  const struct {
    const char* what;
    std::uint64_t sequence;
    std::function<void(vaultCompactEvent&)> change;
  } cases[] = {
      {"sequence 0", 0, [](vaultCompactEvent&) {}},
      {"state code 0", 1, [](vaultCompactEvent& c) { c.StateCode = 0; }},
      {"state code 4", 1, [](vaultCompactEvent& c) { c.StateCode = 4; }},
      {"reason code 7", 1, [](vaultCompactEvent& c) { c.ReasonCode = 7; }},
      {"name", 1, [](vaultCompactEvent& c) { c.Endpoint = "A"; }},
      {"zero digest", 1, [](vaultCompactEvent& c) { c.CatalogDigest = {}; }},
      {"emitted 0", 1, [](vaultCompactEvent& c) { c.EmittedAtUnixMS = 0; }},
      {"emitted 2^63", 1, [](vaultCompactEvent& c) { c.EmittedAtUnixMS = 1ULL << 63; }},
  };
  for (const auto& c : cases) {
    vaultCompactEvent e = good;
    c.change(e);
    EXPECT_RESULT_ERROR(expandEvent(c.sequence, attachment, boot, e), ErrCompactEvent) << c.what;
  }
  Event broken = TESTKIT_MUST(expandEvent(1, attachment, boot, good));
  broken.Digest[0] ^= 1;
  EXPECT_RESULT_ERROR(compactEvent(broken), ErrEventCompaction);
}

TEST_F(StreamBasicsTest, TwoStreamObjectsPublishConsecutively) {
  auto other = TESTKIT_MUST(NewVaultStream(store, attachment, boot, At(kT0)));
  for (int round = 0; round < 8; ++round) {
    std::latch start(2);
    base::Result<Event> a = base::Fail("not run"), b = base::Fail("not run");
    const std::string suffix = std::to_string(round);
    std::thread ta([&] {
      start.arrive_and_wait();
      a = stream->Publish("a" + suffix, kAvailable, kRestored, At(kT0));
    });
    std::thread tb([&] {
      start.arrive_and_wait();
      b = other->Publish("b" + suffix, kAvailable, kRestored, At(kT0));
    });
    ta.join();
    tb.join();
    ASSERT_TRUE(a) << a.error();
    ASSERT_TRUE(b) << b.error();
    const auto low = std::min(a->Body.Sequence, b->Body.Sequence);
    EXPECT_EQ(low, static_cast<std::uint64_t>(2 * round + 1));
    EXPECT_EQ(std::max(a->Body.Sequence, b->Body.Sequence), low + 1);
  }
  EXPECT_EQ(Graph().state.HighWatermark, 16u);
}

// ---- Graph integrity ----------------------------------------------------------

class GraphIntegrityTest : public StreamTest {
 protected:
  void SetUp() override {
    StreamTest::SetUp();
    // Two chunks: events 1 to 384 in slot 0, 385 to 390 in slot 1.
    ASSERT_FALSE(SeedEvents(
        store, attachment, boot, 390, [](std::uint64_t) { return kT0; },
        [](std::uint64_t n) {
          return Entry{"e" + std::to_string(n % 5), "available",
                       n % 2 ? "transport_lost" : "transport_restored"};
        }));
    ASSERT_TRUE(loadGraph(store, attachment, boot));
  }
  void PutChunk(std::uint64_t slotID, const vaultEventChunk& c) {
    ASSERT_FALSE(PutRaw(store, chunkRecordID(attachment, boot, slotID), kPurposeCatalog, 2,
                        TESTKIT_MUST(cspwire::Marshal(c))));
  }
  void PutState(const vaultCatalogState& s) {
    ASSERT_FALSE(PutRaw(store, catalogRecordID(attachment, boot), kPurposeCatalog, 1,
                        TESTKIT_MUST(cspwire::Marshal(s))));
  }
  // Every operation refuses the graph with `want`.
  void ExpectRefused(const base::Error& want) {
    EXPECT_RESULT_ERROR(loadGraph(store, attachment, boot), want);
    EXPECT_RESULT_ERROR(stream->Poll(0, 1, At(kT0)), want);
    EXPECT_RESULT_ERROR(stream->Snapshot(), want);
    EXPECT_RESULT_ERROR(stream->Publish("zz", kAvailable, kRestored, At(kT0)), want);
  }
};

TEST_F(GraphIntegrityTest, OrphanChunk) {
  vaultEventChunk c = Graph().slots[1].chunk;
  c.Slot = 5;
  PutChunk(5, c);
  ExpectRefused(ErrOrphanChunk);
}

TEST_F(GraphIntegrityTest, RetiredUnreferencedChunkIsFine) {
  PutChunk(5, retiredChunk(attachment, boot, 5));
  EXPECT_TRUE(loadGraph(store, attachment, boot));
}

TEST_F(GraphIntegrityTest, OrphanChunksWithoutState) {
  const auto other = Attachment(0x77);
  ASSERT_FALSE(PutRaw(store, chunkRecordID(other, boot, 0), kPurposeCatalog, 2,
                      TESTKIT_MUST(cspwire::Marshal(retiredChunk(other, boot, 0)))));
  EXPECT_RESULT_ERROR(loadGraph(store, other, boot), ErrOrphanChunks);
  EXPECT_FALSE(TESTKIT_MUST(loadGraph(store, Attachment(0x78), boot)).exists);
}

TEST_F(GraphIntegrityTest, Continuity) {
  // Slot 1 rebuilt, consistent in itself and with the state, from another
  // catalog than the one slot 0 ends with.
  auto g = Graph();
  vaultEventChunk c = g.slots[1].chunk;
  c.InitialEntries->pop_back();
  std::map<std::string, Entry> catalog;
  for (const auto& e : *c.InitialEntries) catalog[e.Endpoint] = e;
  std::uint64_t seq = c.StartSequence;
  for (auto& ce : c.EventBatches[0]) {
    const Event e = TESTKIT_MUST(expandEvent(seq, attachment, boot, ce));
    catalog[ce.Endpoint] = Entry{e.Body.Endpoint, e.Body.State, e.Body.Reason};
    ce.CatalogDigest = TESTKIT_MUST(catalogDigest(attachment, boot, seq, sortedEntries(catalog)));
    ++seq;
  }
  PutChunk(1, c);
  auto s = g.state;
  s.Entries = sortedEntries(catalog);
  s.CatalogDigest = c.EventBatches[0].back().CatalogDigest;
  PutState(s);
  ExpectRefused(ErrChunkContinuity);
}

TEST_F(GraphIntegrityTest, TerminalBinding) {
  auto s = Graph().state;
  s.Entries.pop_back();
  s.CatalogDigest = TESTKIT_MUST(catalogDigest(attachment, boot, s.CatalogVersion, s.Entries));
  PutState(s);
  ExpectRefused(ErrTerminalBinding);
}

TEST_F(GraphIntegrityTest, SlotMismatch) {
  PutChunk(3, retiredChunk(attachment, boot, 4));
  auto g = loadGraph(store, attachment, boot);
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error().Message(), "endpoint catalog Vault chunk 3 occupied by slot 4");
}

TEST_F(GraphIntegrityTest, ChunkErrorsNameTheSlotAndKeepTheCause) {
  auto c = Graph().slots[1].chunk;
  c.EventBatches[0][2].CatalogDigest[0] ^= 1;
  PutChunk(1, c);
  auto g = loadGraph(store, attachment, boot);
  ASSERT_FALSE(g);
  EXPECT_TRUE(base::Is(g.error(), ErrChunkTransitionDigest));
  EXPECT_EQ(g.error().Message(),
            "endpoint catalog Vault chunk 1 rejected: endpoint catalog chunk transition digest "
            "rejected");

  ASSERT_FALSE(
      PutRaw(store, chunkRecordID(attachment, boot, 1), kPurposeCatalog, 2, base::AsBytes("\xa0")));
  g = loadGraph(store, attachment, boot);
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error().Message(), "endpoint catalog Vault chunk 1 decode rejected");
}

TEST_F(GraphIntegrityTest, ChunkRules) {
  const vaultEventChunk good = Graph().slots[0].chunk;  // 384 events in 3 batches
  ASSERT_FALSE(validateVaultChunk(good, attachment, boot));
  const struct {
    const char* what;
    std::function<void(vaultEventChunk&)> change;
    base::Error want;
  } cases[] = {
      {"domain", [](auto& c) { c.Domain = "x"; }, ErrVaultChunk},
      {"other boot", [](auto& c) { c.BootGeneration[0] ^= 1; }, ErrVaultChunk},
      {"slot 16", [](auto& c) { c.Slot = 16; }, ErrVaultChunk},
      {"retired with events", [](auto& c) { c.Retired = true; }, ErrRetiredChunk},
      {"no events", [](auto& c) { c.EventBatches.clear(); }, ErrActiveChunk},
      {"start 0", [](auto& c) { c.StartSequence = 0; }, ErrActiveChunk},
      {"short middle batch", [](auto& c) { c.EventBatches[1].pop_back(); }, ErrEventBatch},
      {"empty last batch", [](auto& c) { c.EventBatches.emplace_back(); }, ErrActiveChunk},
      {"stored state code", [](auto& c) { c.EventBatches[0][0].StateCode = 9; }, ErrCompactEvent},
      {"replay", [](auto& c) { std::swap(c.EventBatches[0][0], c.EventBatches[0][1]); },
       ErrChunkTransitionDigest},
  };
  for (const auto& c : cases) {
    vaultEventChunk chunk = good;
    c.change(chunk);
    EXPECT_ERROR(validateVaultChunk(chunk, attachment, boot), c.want) << c.what;
  }
  EXPECT_RESULT_ERROR(vaultChunkFinalEntries(retiredChunk(attachment, boot, 3)),
                      ErrRetiredChunkNoFinal);
  EXPECT_EQ(TESTKIT_MUST(vaultChunkFinalEntries(Graph().slots[1].chunk)), Graph().state.Entries);
}

TEST_F(GraphIntegrityTest, ReferenceAndRecordTypes) {
  auto s = Graph().state;
  s.Chunks[1].MaximumEmittedAtMS += 1;
  PutState(s);
  ExpectRefused(ErrChunkGraph);

  ASSERT_FALSE(
      store.Commit(cspvault::Transaction{{}, {chunkRecordID(attachment, boot, 1)}, {}, {}}));
  ExpectRefused(ErrReferencedChunkMissing);
}

TEST_F(GraphIntegrityTest, ChunkRecordOfAnotherSchema) {
  const auto chunk = TESTKIT_MUST(cspwire::Marshal(retiredChunk(attachment, boot, 7)));
  ASSERT_FALSE(PutRaw(store, chunkRecordID(attachment, boot, 7), kPurposeCatalog, 3, chunk));
  ExpectRefused(ErrChunkRecordType);
}

TEST_F(GraphIntegrityTest, StateRecordTypeAndShape) {
  auto s = Graph().state;
  ASSERT_FALSE(PutRaw(store, catalogRecordID(attachment, boot), kPurposeCatalog, 9,
                      TESTKIT_MUST(cspwire::Marshal(s))));
  ExpectRefused(ErrStateRecordType);
  s.Chunks[1].Slot = 0;
  EXPECT_ERROR(validateVaultCatalogState(s), ErrChunkSlotReused);
  PutState(s);
  ExpectRefused(ErrVaultState);
}

TEST(CatalogStateCheckTest, RulesInOrder) {
  const AttachmentID a = Attachment(1);
  const BootGeneration b = Boot(2);
  const std::vector<Entry> one = {{"companion", "available", "transport_restored"}};
  const vaultCatalogState good{std::string(kStateDomain),
                               a,
                               b,
                               1,
                               400,
                               400,
                               TESTKIT_MUST(catalogDigest(a, b, 400, one)),
                               one,
                               {{0, 1, 384, 5}, {1, 385, 400, 6}},
                               6};
  ASSERT_FALSE(validateVaultCatalogState(good));
  const struct {
    const char* what;
    std::function<void(vaultCatalogState&)> change;
    base::Error want;
  } cases[] = {
      {"version and high differ", [](auto& s) { s.CatalogVersion = 399; }, ErrVaultState},
      {"updated 0", [](auto& s) { s.UpdatedAtUnixMS = 0; }, ErrVaultState},
      {"digest", [](auto& s) { s.CatalogDigest[0] ^= 1; }, ErrVaultDigest},
      {"empty with low 2",
       [&](auto& s) {
         s = vaultCatalogState{std::string(kStateDomain),
                               a,
                               b,
                               2,
                               0,
                               0,
                               TESTKIT_MUST(catalogDigest(a, b, 0, {})),
                               {},
                               {},
                               6};
       },
       ErrEmptyWatermarks},
      {"low", [](auto& s) { s.LowWatermark = 2; }, ErrWatermarks},
      {"gap", [](auto& s) { s.Chunks[1].StartSequence = 386; }, ErrChunkReference},
      {"385 in a chunk",
       [](auto& s) {
         s.Chunks[0].EndSequence = 385;
         s.Chunks[1].StartSequence = 386;
       },
       ErrChunkReference},
      {"slot 16", [](auto& s) { s.Chunks[1].Slot = 16; }, ErrChunkReference},
      {"slot twice", [](auto& s) { s.Chunks[1].Slot = 0; }, ErrChunkSlotReused},
  };
  for (const auto& c : cases) {
    vaultCatalogState s = good;
    c.change(s);
    EXPECT_ERROR(validateVaultCatalogState(s), c.want) << c.what;
  }
}

}  // namespace
}  // namespace cspendpointcatalog
