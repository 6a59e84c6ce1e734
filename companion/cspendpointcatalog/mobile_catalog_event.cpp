// The catalog writes of one "mobile" endpoint change: the next catalog state
// and the event chunk that records the change, prepared for the detach
// effect's vault commit.
#include <algorithm>
#include <map>

#include "companion/cspendpointcatalog/mobile_detach.h"
#include "companion/cspendpointcatalog/mobile_detach_errors.h"

namespace cspendpointcatalog {

base::Result<mobileCatalogWriteSet> VaultStream::prepareMobileCatalogEvent(
    const vaultGraph& graph, std::string_view state, std::string_view reason,
    base::WallTime now) const {
  const auto nowMS = positiveMS(now);
  if (!nowMS || !graph.exists) return base::Fail(ErrMobileTransition);
  vaultCatalogState s = graph.state;
  std::map<std::string, Entry> catalog;
  for (const Entry& e : s.Entries) catalog[e.Endpoint] = e;
  auto mobile = catalog.find("mobile");
  const bool toDetached =
      state == kStateDetached && mobile != catalog.end() &&
      (mobile->second.State == kStateAvailable || mobile->second.State == kStateDegraded);
  const bool toAvailable =
      state == kStateAvailable && mobile != catalog.end() && mobile->second.State == kStateDetached;
  if ((!toDetached && !toAvailable) || !reasonCode(reason)) return base::Fail(ErrMobileTransition);
  const std::vector<Entry> before = s.Entries;
  mobile->second = Entry{"mobile", std::string(state), std::string(reason)};

  if (s.HighWatermark != s.CatalogVersion || s.HighWatermark == UINT64_MAX)
    return base::Fail(ErrMobileCatalogSequence);
  const std::uint64_t seq = s.HighWatermark + 1;
  const std::uint64_t version = s.CatalogVersion + 1;
  const std::uint64_t emitted = std::max(*nowMS, s.UpdatedAtUnixMS);
  std::vector<Entry> after = sortedEntries(catalog);
  auto digest = catalogDigest(attachment_, boot_, version, after);
  if (!digest) return base::Fail(digest.error());
  Event event;
  event.Body = EventBody{1,
                         std::string(kEventName),
                         attachment_,
                         boot_,
                         seq,
                         "mobile",
                         std::string(state),
                         std::string(reason),
                         s.CatalogVersion,
                         version,
                         *digest,
                         emitted};
  auto eventDigest = digestEvent(event.Body);
  if (!eventDigest) return base::Fail(eventDigest.error());
  event.Digest = *eventDigest;

  std::uint64_t slot;
  vaultEventChunk chunk;
  if (!s.Chunks.empty() && s.Chunks.back().EndSequence == s.HighWatermark &&
      s.Chunks.back().EndSequence - s.Chunks.back().StartSequence + 1 < kEventsPerChunk) {
    slot = s.Chunks.back().Slot;
    chunk = graph.slots[slot].chunk;
  } else {
    // Reserved capacity: this path never evicts a retained chunk.
    slot = (s.HighWatermark / kEventsPerChunk) % kChunkSlots;
    for (const auto& ref : s.Chunks)
      if (ref.Slot == slot) return base::Fail(ErrMobileEventCapacity);
    chunk = vaultEventChunk{
        std::string(kChunkDomain), attachment_, boot_, slot, seq, {}, std::nullopt, false};
    if (!before.empty()) chunk.InitialEntries = before;
    s.Chunks.push_back(vaultChunkReference{slot, seq, seq, 0});
  }
  auto compact = compactEvent(event);
  if (!compact) return base::Fail(compact.error());
  if (chunk.EventBatches.empty() || chunk.EventBatches.back().size() >= kEventsPerBatch)
    chunk.EventBatches.emplace_back();
  chunk.EventBatches.back().push_back(std::move(*compact));

  vaultChunkReference& last = s.Chunks.back();
  last.EndSequence = seq;
  last.MaximumEmittedAtMS = std::max(last.MaximumEmittedAtMS, emitted);
  s.HighWatermark = seq;
  s.CatalogVersion = version;
  s.CatalogDigest = *digest;
  s.Entries = std::move(after);
  s.LowWatermark = s.Chunks.front().StartSequence;
  s.UpdatedAtUnixMS = emitted;
  if (validateVaultCatalogState(s) || validateVaultChunk(chunk, attachment_, boot_))
    return base::Fail(ErrMobileCatalogEvent);

  const auto stateID = catalogRecordID(attachment_, boot_);
  const auto chunkID = chunkRecordID(attachment_, boot_, slot);
  auto statePut = encodePut(stateID, kSchemaCatalogState, s);
  if (!statePut) return base::Fail(statePut.error());
  auto chunkPut = encodePut(chunkID, kSchemaEventChunk, chunk);
  if (!chunkPut) return base::Fail(chunkPut.error());
  mobileCatalogWriteSet out;
  out.state = std::move(s);
  out.puts.push_back(std::move(*statePut));
  out.puts.push_back(std::move(*chunkPut));
  out.expectations = {expectLoaded(stateID, graph.stateRecord),
                      graph.slots[slot].exists ? expectLoaded(chunkID, graph.slots[slot].loaded)
                                               : expectAbsent(chunkID)};
  return out;
}


}  // namespace cspendpointcatalog
