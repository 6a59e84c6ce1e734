// The append of one catalog event to a loaded graph: the availability rate
// limit, the next catalog state and the event's place in the last chunk or
// in a new one.
#include <algorithm>
#include <map>
#include <string>

#include "companion/cspendpointcatalog/vault.h"
#include "companion/cspendpointcatalog/vault_errors.h"
#include "companion/cspendpointcatalog/vault_records.h"

namespace cspendpointcatalog {

base::Result<appendedEvent> appendEvent(vaultGraph& g, std::string_view endpoint,
                                        std::string_view state, std::string_view reason,
                                        std::uint64_t nowMS) {
  vaultCatalogState& s = g.state;
  std::map<std::string, Entry> catalog;
  for (const Entry& e : s.Entries) catalog[e.Endpoint] = e;
  auto current = catalog.find(std::string(endpoint));
  if (current != catalog.end() && current->second.State == state &&
      current->second.Reason == reason)
    return base::Fail(ErrAvailabilityUnchanged);

  const std::uint64_t t = std::max(nowMS, s.UpdatedAtUnixMS);
  const std::uint64_t cutoff = t > kDayMS ? t - kDayMS : 0;
  std::uint64_t recent = 0;
  for (const auto& ref : s.Chunks)
    for (const auto& batch : g.slots[ref.Slot].chunk.EventBatches)
      for (const auto& e : batch)
        if (e.EmittedAtUnixMS >= cutoff) ++recent;
  if (recent >= kRateLimitEvents) {
    const bool toFinal = reason == kReasonRevoked || reason == kReasonEndpointShutdown;
    bool exempt = false;
    if (state == kStateDetached) {
      if (current == catalog.end() || current->second.State != kStateDetached) {
        exempt = true;
      } else {
        const std::string& was = current->second.Reason;
        exempt = was != kReasonRevoked && was != kReasonEndpointShutdown && toFinal;
      }
    }
    if (!exempt) return base::Fail(ErrAvailabilityRateLimited);
  }

  const std::vector<Entry> before = s.Entries;
  catalog[std::string(endpoint)] =
      Entry{std::string(endpoint), std::string(state), std::string(reason)};
  if (s.HighWatermark == UINT64_MAX || s.CatalogVersion == UINT64_MAX ||
      s.HighWatermark != s.CatalogVersion)
    return base::Fail(ErrSequenceExhausted);
  const std::uint64_t v = s.CatalogVersion + 1;
  const std::uint64_t seq = s.HighWatermark + 1;
  std::vector<Entry> after = sortedEntries(catalog);
  auto digest = catalogDigest(s.AttachmentID, s.BootGeneration, v, after);
  if (!digest) return base::Fail(digest.error());
  Event event;
  event.Body = EventBody{1,
                         std::string(kEventName),
                         s.AttachmentID,
                         s.BootGeneration,
                         seq,
                         std::string(endpoint),
                         std::string(state),
                         std::string(reason),
                         s.CatalogVersion,
                         v,
                         *digest,
                         t};
  auto eventDigest = digestEvent(event.Body);
  if (!eventDigest) return base::Fail(eventDigest.error());
  event.Digest = *eventDigest;

  std::uint64_t slot;
  if (!s.Chunks.empty() && s.Chunks.back().EndSequence == s.HighWatermark &&
      s.Chunks.back().EndSequence - s.Chunks.back().StartSequence + 1 < kEventsPerChunk) {
    slot = s.Chunks.back().Slot;
  } else {
    slot = (s.HighWatermark / kEventsPerChunk) % kChunkSlots;
    for (const auto& ref : s.Chunks)
      if (ref.Slot == slot) return base::Fail(ErrRetentionCapacityExhausted);
    vaultEventChunk fresh{std::string(kChunkDomain),
                          s.AttachmentID,
                          s.BootGeneration,
                          slot,
                          seq,
                          {},
                          std::nullopt,
                          false};
    if (!before.empty()) fresh.InitialEntries = before;
    g.slots[slot].chunk = std::move(fresh);
    s.Chunks.push_back(vaultChunkReference{slot, seq, seq, 0});
  }

  auto compact = compactEvent(event);
  if (!compact) return base::Fail(compact.error());
  vaultEventChunk& chunk = g.slots[slot].chunk;
  if (chunk.EventBatches.empty() || chunk.EventBatches.back().size() >= kEventsPerBatch)
    chunk.EventBatches.emplace_back();
  chunk.EventBatches.back().push_back(std::move(*compact));
  if (chunk.EventCount() > kEventsPerChunk) return base::Fail(ErrChunkCapacity);
  vaultChunkReference& last = s.Chunks.back();
  if (chunk.Slot != last.Slot || chunk.StartSequence != last.StartSequence)
    return base::Fail(ErrChunkReferenceMismatch);

  last.EndSequence = seq;
  last.MaximumEmittedAtMS = std::max(last.MaximumEmittedAtMS, t);
  s.HighWatermark = seq;
  s.CatalogVersion = v;
  s.CatalogDigest = *digest;
  s.Entries = std::move(after);
  s.LowWatermark = s.Chunks.front().StartSequence;
  s.UpdatedAtUnixMS = t;
  if (base::Error err = validateVaultCatalogState(s)) return base::Fail(err);
  return appendedEvent{std::move(event), slot};
}

}  // namespace cspendpointcatalog
