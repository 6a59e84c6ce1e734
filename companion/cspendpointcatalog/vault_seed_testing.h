// For tests and benchmarks only: writes long catalog streams in one commit.
#pragma once

#include <algorithm>
#include <array>
#include <functional>
#include <map>
#include <string>

#include "companion/cspendpointcatalog/vault.h"
#include "companion/cspendpointcatalog/vault_errors.h"
#include "companion/cspendpointcatalog/vault_records.h"
#include "testkit/must.h"

namespace cspendpointcatalog::testing_util {

// Extends an existing stream by `count` events in one commit, bypassing the
// rate limit (a Publish rule, not a graph rule) so that long streams of any
// timing can be built quickly. Event n sets `companion` to available or
// degraded in turn, unless `endpointOf` names another (endpoint, state,
// reason); it is emitted at emittedAt(n). An empty stream's first event is
// `firstSequence`.
inline base::Error SeedEvents(cspvault::Store store, const AttachmentID& a, const BootGeneration& b,
                              std::uint64_t count,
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
    Entry e = entryOf
                  ? entryOf(seq)
                  : Entry{"companion", std::string(seq % 2 ? kStateAvailable : kStateDegraded),
                          std::string(seq % 2 ? kReasonTransportRestored : kReasonTransportLost)};
    const std::vector<Entry> before = sortedEntries(catalog);
    catalog[e.Endpoint] = e;
    const std::vector<Entry> after = sortedEntries(catalog);
    auto digest = catalogDigest(a, b, seq, after);
    if (!digest) return digest.error();
    const std::uint64_t t = std::max(emittedAt(seq), s.UpdatedAtUnixMS);
    const std::uint64_t slot = ((seq - 1) / kEventsPerChunk) % kChunkSlots;
    if (s.Chunks.empty() || s.Chunks.back().Slot != slot) {
      g.slots[slot].chunk =
          vaultEventChunk{std::string(kChunkDomain), a, b, slot, seq, {}, std::nullopt, false};
      if (!before.empty()) g.slots[slot].chunk.InitialEntries = before;
      s.Chunks.push_back({slot, seq, seq, 0});
    }
    auto& chunk = g.slots[slot].chunk;
    if (chunk.EventBatches.empty() || chunk.EventBatches.back().size() == kEventsPerBatch)
      chunk.EventBatches.emplace_back();
    chunk.EventBatches.back().push_back(
        vaultCompactEvent{e.Endpoint, *stateCode(e.State), *reasonCode(e.Reason), *digest, t});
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

}  // namespace cspendpointcatalog::testing_util
