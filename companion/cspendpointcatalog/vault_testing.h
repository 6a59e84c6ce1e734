// For this package's tests only: a vault in a scratch folder (or in memory),
// stream identities, a seeder that writes a long stream in one commit, and a
// peer that reaches the retirement commit alone.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "companion/cspendpointcatalog/vault.h"
#include "companion/cspendpointcatalog/vault_errors.h"
#include "companion/cspendpointcatalog/vault_records.h"
#include "companion/cspvault/memory_root_testing.h"
#include "companion/internal/platform/scratch_dir.h"
#include "testkit/error_assert.h"
#include "testkit/must.h"

namespace cspendpointcatalog {

class VaultStreamTestPeer {
 public:
  // The retirement commit without its tombstone collection.
  static base::Error RetireCommitOnly(VaultStream& s, base::WallTime deadline,
                                      base::WallTime now, bool strict) {
    std::lock_guard lock(s.mu_);
    return s.retireCommitLocked(deadline, now, strict);
  }
  static base::Error RetireUnstrict(VaultStream& s, base::WallTime now) {
    return s.retire(now, now, false);
  }
};

namespace testing_util {

inline constexpr std::string_view kPassphrase = "correct horse battery staple";
inline constexpr std::int64_t kT0 = 1700000000000;

inline base::WallTime At(std::int64_t ms) { return base::WallTime::FromUnixMillis(ms); }

inline AttachmentID Attachment(std::uint8_t b) {
  AttachmentID a{};
  a.fill(b);
  return a;
}
inline BootGeneration Boot(std::uint8_t b) {
  BootGeneration g{};
  g.fill(b);
  return g;
}

inline base::Result<cspvault::Store> CreateVault(const std::string& root,
                                                 std::shared_ptr<cspvault::MemoryRootIO> io) {
  if (io) return cspvault::createWithRootIO(root, io, kPassphrase, At(kT0), {});
  return cspvault::Store::Create(root, kPassphrase, At(kT0), {});
}
inline base::Result<cspvault::Store> OpenVault(const std::string& root,
                                               std::shared_ptr<cspvault::MemoryRootIO> io) {
  if (io) return cspvault::openWithRootIO(root, io, kPassphrase, {});
  return cspvault::Store::Open(root, kPassphrase, {});
}

// Extends an existing stream by `count` events in one commit, bypassing the
// rate limit (a Publish rule, not a graph rule) so that long streams of any
// timing can be built quickly. Event n sets `companion` to available or
// degraded in turn, unless `endpointOf` names another (endpoint, state,
// reason); it is emitted at emittedAt(n). An empty stream's first event is
// `firstSequence`.
inline base::Error SeedEvents(cspvault::Store store, const AttachmentID& a,
                              const BootGeneration& b, std::uint64_t count,
                              const std::function<std::uint64_t(std::uint64_t)>& emittedAt,
                              const std::function<Entry(std::uint64_t)>& entryOf = nullptr,
                              std::uint64_t firstSequence = 1) {
  auto graph = loadGraph(store, a, b);
  if (!graph) return graph.error();
  if (!graph->exists) return ErrStateMissing;
  vaultGraph& g = *graph;
  vaultCatalogState& s = g.state;
  std::array<bool, 16> touched{};
  std::map<std::string, Entry> catalog;
  for (const auto& e : s.Entries) catalog[e.Endpoint] = e;
  for (std::uint64_t i = 0; i < count; ++i) {
    // An empty stream may start anywhere (to reach the end of the sequence).
    const std::uint64_t seq = s.HighWatermark == 0 ? firstSequence : s.HighWatermark + 1;
    Entry e = entryOf ? entryOf(seq)
                      : Entry{"companion", std::string(seq % 2 ? kStateAvailable : kStateDegraded),
                              std::string(seq % 2 ? kReasonTransportRestored
                                                  : kReasonTransportLost)};
    const std::vector<Entry> before = sortedEntries(catalog);
    catalog[e.Endpoint] = e;
    const std::vector<Entry> after = sortedEntries(catalog);
    auto digest = catalogDigest(a, b, seq, after);
    if (!digest) return digest.error();
    const std::uint64_t t = std::max(emittedAt(seq), s.UpdatedAtUnixMS);
    const std::uint64_t slot = ((seq - 1) / kEventsPerChunk) % kChunkSlots;
    if (s.Chunks.empty() || s.Chunks.back().Slot != slot) {
      g.slots[slot].chunk = vaultEventChunk{std::string(kChunkDomain), a, b, slot, seq, {},
                                            std::nullopt, false};
      if (!before.empty()) g.slots[slot].chunk.InitialEntries = before;
      s.Chunks.push_back({slot, seq, seq, 0});
    }
    auto& chunk = g.slots[slot].chunk;
    if (chunk.EventBatches.empty() || chunk.EventBatches.back().size() == kEventsPerBatch)
      chunk.EventBatches.emplace_back();
    chunk.EventBatches.back().push_back(vaultCompactEvent{
        e.Endpoint, *stateCode(e.State), *reasonCode(e.Reason), *digest, t});
    s.Chunks.back().EndSequence = seq;
    s.Chunks.back().MaximumEmittedAtMS = std::max(s.Chunks.back().MaximumEmittedAtMS, t);
    s.HighWatermark = s.CatalogVersion = seq;
    s.CatalogDigest = *digest;
    s.Entries = after;
    s.LowWatermark = s.Chunks.front().StartSequence;
    s.UpdatedAtUnixMS = t;
    touched[slot] = true;
  }
  cspvault::Transaction tx;
  tx.Puts.push_back(TESTKIT_MUST(encodePut(catalogRecordID(a, b), kSchemaCatalogState, s)));
  tx.Expectations.push_back(expectLoaded(catalogRecordID(a, b), g.stateRecord));
  for (std::uint64_t slot = 0; slot < kChunkSlots; ++slot) {
    if (!touched[slot]) continue;
    const auto id = chunkRecordID(a, b, slot);
    tx.Puts.push_back(TESTKIT_MUST(encodePut(id, kSchemaEventChunk, g.slots[slot].chunk)));
    tx.Expectations.push_back(g.slots[slot].exists ? expectLoaded(id, g.slots[slot].loaded)
                                                   : expectAbsent(id));
  }
  return store.Commit(tx);
}

// Puts one raw record (any purpose and schema) over whatever is there.
inline base::Error PutRaw(cspvault::Store store, const cspvault::RecordID& id,
                          std::string_view purpose, std::uint64_t schema, base::ByteView bytes) {
  cspvault::Transaction tx;
  tx.Puts.push_back(cspvault::Put{id, cspvault::Purpose(purpose), schema, base::SecretBytes(bytes)});
  return store.Commit(tx);
}

// A fixture with a fresh in-memory vault and one stream of attachment 0xA1 in
// boot 0xB1 opened at kT0.
class StreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto created = CreateVault(root, io);
    ASSERT_TRUE(created) << created.error();
    store = *created;
    auto s = NewVaultStream(store, attachment, boot, At(kT0));
    ASSERT_TRUE(s) << s.error();
    stream = std::move(*s);
  }
  void TearDown() override {
    stream.reset();
    (void)store.Close();
  }

  vaultGraph Graph() { return TESTKIT_MUST(loadGraph(store, attachment, boot)); }
  std::uint64_t Generation() const { return store.Manifest().TransactionGeneration; }

  std::shared_ptr<cspvault::MemoryRootIO> io = std::make_shared<cspvault::MemoryRootIO>();
  std::string root = "/memory/vault";
  cspvault::Store store;
  AttachmentID attachment = Attachment(0xA1);
  BootGeneration boot = Boot(0xB1);
  std::unique_ptr<VaultStream> stream;
};

}  // namespace testing_util
}  // namespace cspendpointcatalog
