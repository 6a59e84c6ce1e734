// Record identifiers, the state and chunk checks, compaction, and the graph
// load that every stream operation starts from.
#include <algorithm>
#include <map>
#include <string>

#include "base/ct.h"
#include "base/hash.h"
#include "companion/cspendpointcatalog/digest_bytes.h"
#include "companion/cspendpointcatalog/vault.h"
#include "companion/cspendpointcatalog/vault_errors.h"
#include "companion/cspendpointcatalog/vault_records.h"

namespace cspendpointcatalog {
namespace {

using internal::allZero;
using internal::bigEndian;
using internal::kZero;

bool validMS(std::uint64_t ms) { return ms >= 1 && ms <= kMaxUnixMS; }

// Applies every event of an active chunk to its initial catalog, checking each
// transition's digest; the catalog after the last event.
base::Result<std::vector<Entry>> replayChunk(const vaultEventChunk& c, const AttachmentID& a,
                                             const BootGeneration& b) {
  std::map<std::string, Entry> catalog;
  if (c.InitialEntries)
    for (const Entry& e : *c.InitialEntries) catalog[e.Endpoint] = e;
  std::uint64_t k = 0;
  for (const auto& batch : c.EventBatches) {
    for (const vaultCompactEvent& ce : batch) {
      const std::uint64_t sequence = c.StartSequence + k++;
      auto event = expandEvent(sequence, a, b, ce);
      if (!event) return base::Fail(event.error());
      catalog[ce.Endpoint] = Entry{event->Body.Endpoint, event->Body.State, event->Body.Reason};
      auto digest = catalogDigest(a, b, sequence, sortedEntries(catalog));
      if (!digest || !base::crypto::ConstantTimeEqual(*digest, ce.CatalogDigest))
        return base::Fail(ErrChunkTransitionDigest);
    }
  }
  return sortedEntries(catalog);
}

base::Error checkChunkShape(const vaultEventChunk& c, const AttachmentID& a,
                            const BootGeneration& b) {
  if (c.Domain != kChunkDomain || c.AttachmentID != a || c.BootGeneration != b ||
      c.Slot >= kChunkSlots)
    return ErrVaultChunk;
  if (c.Retired) {
    if (c.StartSequence != 0 || !c.EventBatches.empty() ||
        (c.InitialEntries && !c.InitialEntries->empty()))
      return ErrRetiredChunk;
    return base::Error();
  }
  const std::size_t n = c.EventCount();
  if (c.StartSequence < 1 || n < 1 || n > kEventsPerChunk ||
      (c.InitialEntries && !sortedUniqueEntries(*c.InitialEntries)) || c.EventBatches.size() > 3)
    return ErrActiveChunk;
  for (std::size_t i = 0; i < c.EventBatches.size(); ++i) {
    const std::size_t size = c.EventBatches[i].size();
    const bool last = i + 1 == c.EventBatches.size();
    if (size < 1 || size > kEventsPerBatch || (!last && size != kEventsPerBatch))
      return ErrEventBatch;
  }
  return base::Error();
}

std::vector<Entry> initialOf(const vaultEventChunk& c) {
  return c.InitialEntries ? *c.InitialEntries : std::vector<Entry>{};
}

}  // namespace

std::size_t vaultEventChunk::EventCount() const {
  std::size_t n = 0;
  for (const auto& batch : EventBatches) n += batch.size();
  return n;
}

cspvault::RecordID endpointVaultRecordID(std::string_view label,
                                         std::initializer_list<base::ByteView> parts) {
  base::crypto::Sha256Hasher h;
  h.Update(base::AsBytes(label));
  h.Update(kZero);
  for (base::ByteView part : parts) {
    h.Update(bigEndian(part.size()));
    h.Update(part);
  }
  return h.Final();
}

cspvault::RecordID catalogRecordID(const AttachmentID& a, const BootGeneration& b) {
  return endpointVaultRecordID("QS endpoint catalog Vault record id v1", {a, b});
}
cspvault::RecordID chunkRecordID(const AttachmentID& a, const BootGeneration& b,
                                 std::uint64_t slot) {
  const auto s = bigEndian(slot);
  return endpointVaultRecordID("QS endpoint catalog Vault chunk slot id v1", {a, b, s});
}
cspvault::RecordID lifecycleRecordID() {
  return endpointVaultRecordID("QS endpoint catalog Vault lifecycle record id v1", {});
}
cspvault::RecordID journalRecordID(const AttachmentID& a, const BootGeneration& b) {
  return endpointVaultRecordID("QS endpoint catalog confirmation receipt id v1", {a, b});
}
cspvault::RecordID cursorRecordID(const AttachmentID& a, const BootGeneration& b) {
  return endpointVaultRecordID("QS endpoint catalog Vault client cursor id v1", {a, b});
}

std::optional<std::uint64_t> stateCode(std::string_view s) {
  if (s == kStateAvailable) return 1;
  if (s == kStateDegraded) return 2;
  if (s == kStateDetached) return 3;
  return std::nullopt;
}

std::optional<std::uint64_t> reasonCode(std::string_view r) {
  if (r == kReasonUserPutAway) return 1;
  if (r == kReasonBackgroundRestricted) return 2;
  if (r == kReasonTransportLost) return 3;
  if (r == kReasonRevoked) return 4;
  if (r == kReasonEndpointShutdown) return 5;
  if (r == kReasonTransportRestored) return 6;
  return std::nullopt;
}

namespace {
std::optional<std::string_view> stateOfCode(std::uint64_t c) {
  static constexpr std::string_view kStates[] = {kStateAvailable, kStateDegraded, kStateDetached};
  if (c < 1 || c > 3) return std::nullopt;
  return kStates[c - 1];
}
std::optional<std::string_view> reasonOfCode(std::uint64_t c) {
  static constexpr std::string_view kReasons[] = {
      kReasonUserPutAway, kReasonBackgroundRestricted, kReasonTransportLost,
      kReasonRevoked,     kReasonEndpointShutdown,     kReasonTransportRestored};
  if (c < 1 || c > 6) return std::nullopt;
  return kReasons[c - 1];
}
}  // namespace

std::optional<std::uint64_t> positiveMS(base::WallTime t) {
  auto ms = t.UnixMillis();
  if (!ms || *ms < 1) return std::nullopt;
  return static_cast<std::uint64_t>(*ms);
}

base::Error validateVaultCatalogState(const vaultCatalogState& s) {
  if (s.Domain != kStateDomain || allZero(s.AttachmentID) || allZero(s.BootGeneration) ||
      s.HighWatermark != s.CatalogVersion || !validMS(s.UpdatedAtUnixMS) ||
      !sortedUniqueEntries(s.Entries) || s.Chunks.size() > kChunkSlots)
    return ErrVaultState;
  auto digest = catalogDigest(s.AttachmentID, s.BootGeneration, s.CatalogVersion, s.Entries);
  if (!digest || !base::crypto::ConstantTimeEqual(*digest, s.CatalogDigest)) return ErrVaultDigest;
  if (s.HighWatermark == 0) {
    if (s.LowWatermark != 1 || !s.Chunks.empty()) return ErrEmptyWatermarks;
    return base::Error();
  }
  if (s.Chunks.empty() || s.LowWatermark != s.Chunks.front().StartSequence ||
      s.HighWatermark != s.Chunks.back().EndSequence)
    return ErrWatermarks;
  std::array<bool, kChunkSlots> used{};
  for (std::size_t i = 0; i < s.Chunks.size(); ++i) {
    const vaultChunkReference& r = s.Chunks[i];
    if (r.Slot >= kChunkSlots || r.StartSequence < 1 || r.EndSequence < r.StartSequence ||
        r.EndSequence - r.StartSequence >= kEventsPerChunk || !validMS(r.MaximumEmittedAtMS) ||
        (i > 0 && r.StartSequence != s.Chunks[i - 1].EndSequence + 1))
      return ErrChunkReference;
    if (used[r.Slot]) return ErrChunkSlotReused;
    used[r.Slot] = true;
  }
  return base::Error();
}

base::Error validateVaultChunk(const vaultEventChunk& chunk, const AttachmentID& a,
                               const BootGeneration& b) {
  if (base::Error err = checkChunkShape(chunk, a, b)) return err;
  if (chunk.Retired) return base::Error();
  auto final = replayChunk(chunk, a, b);
  return final ? base::Error() : final.error();
}

base::Result<vaultCompactEvent> compactEvent(const Event& event) {
  auto s = stateCode(event.Body.State);
  auto r = reasonCode(event.Body.Reason);
  if (validateEvent(event) || !s || !r) return base::Fail(ErrEventCompaction);
  return vaultCompactEvent{event.Body.Endpoint, *s, *r, event.Body.CatalogDigest,
                           event.Body.EmittedAtUnixMS};
}

base::Result<Event> expandEvent(std::uint64_t n, const AttachmentID& a, const BootGeneration& b,
                                const vaultCompactEvent& c) {
  auto state = stateOfCode(c.StateCode);
  auto reason = reasonOfCode(c.ReasonCode);
  if (n < 1 || !ValidEndpointName(c.Endpoint) || !state || !reason || allZero(c.CatalogDigest) ||
      !validMS(c.EmittedAtUnixMS))
    return base::Fail(ErrCompactEvent);
  Event e;
  e.Body = EventBody{1,
                     std::string(kEventName),
                     a,
                     b,
                     n,
                     c.Endpoint,
                     std::string(*state),
                     std::string(*reason),
                     n - 1,
                     n,
                     c.CatalogDigest,
                     c.EmittedAtUnixMS};
  auto digest = digestEvent(e.Body);
  if (!digest) return base::Fail(digest.error());
  e.Digest = *digest;
  return e;
}

bool chunkMatchesReference(const vaultChunkReference& ref, const vaultEventChunk& chunk) {
  const std::size_t n = chunk.EventCount();
  if (ref.Slot != chunk.Slot || ref.StartSequence != chunk.StartSequence || n == 0 ||
      chunk.StartSequence + n != ref.EndSequence + 1)
    return false;
  std::uint64_t max = 0;
  for (const auto& batch : chunk.EventBatches)
    for (const auto& e : batch) max = std::max(max, e.EmittedAtUnixMS);
  return max == ref.MaximumEmittedAtMS;
}

base::Result<std::vector<Entry>> vaultChunkFinalEntries(const vaultEventChunk& chunk) {
  if (base::Error err = checkChunkShape(chunk, chunk.AttachmentID, chunk.BootGeneration))
    return base::Fail(err);
  if (chunk.Retired) return base::Fail(ErrRetiredChunkNoFinal);
  return replayChunk(chunk, chunk.AttachmentID, chunk.BootGeneration);
}

base::Result<vaultCatalogState> newVaultCatalogState(const AttachmentID& a, const BootGeneration& b,
                                                     std::uint64_t nowMS) {
  auto digest = catalogDigest(a, b, 0, {});
  if (!digest) return base::Fail(digest.error());
  return vaultCatalogState{std::string(kStateDomain), a, b, 1, 0, 0, *digest, {}, {}, nowMS};
}

vaultEventChunk retiredChunk(const AttachmentID& a, const BootGeneration& b, std::uint64_t slot) {
  return vaultEventChunk{std::string(kChunkDomain), a, b, slot, 0, {}, std::vector<Entry>{}, true};
}

cspvault::Expectation expectLoaded(const cspvault::RecordID& id,
                                   const cspvault::LoadedRecord& record) {
  return cspvault::Expectation{id, true, record.AAD.RecordGeneration, record.Digest};
}

cspvault::Expectation expectAbsent(const cspvault::RecordID& id) {
  return cspvault::Expectation{id, false, 0, {}};
}

base::Result<vaultGraph> loadGraph(const cspvault::Store& store, const AttachmentID& a,
                                   const BootGeneration& b) {
  std::vector<cspvault::RecordID> ids;
  ids.reserve(1 + kChunkSlots);
  ids.push_back(catalogRecordID(a, b));
  for (std::uint64_t s = 0; s < kChunkSlots; ++s) ids.push_back(chunkRecordID(a, b, s));
  auto read = store.GetMany(ids);
  if (!read) return base::Fail(read.error());

  vaultGraph g;
  auto stateIt = read->find(ids[0]);
  if (stateIt == read->end()) {
    if (read->size() != 0) return base::Fail(ErrOrphanChunks);
    return g;
  }
  g.exists = true;
  g.stateRecord = std::move(stateIt->second);
  if (g.stateRecord.AAD.Purpose != cspvault::Purpose(kPurposeCatalog) ||
      g.stateRecord.AAD.SchemaVersion != kSchemaCatalogState)
    return base::Fail(ErrStateRecordType);
  // Every way a stored state fails is the one refusal; the finer texts of
  // validateVaultCatalogState are for the writers that check a new state.
  if (cspwire::UnmarshalExact(g.stateRecord.Plaintext.view(), g.state) ||
      validateVaultCatalogState(g.state) || g.state.AttachmentID != a ||
      g.state.BootGeneration != b)
    return base::Fail(ErrVaultState);

  std::array<const vaultChunkReference*, kChunkSlots> refOfSlot{};
  for (const auto& r : g.state.Chunks) refOfSlot[r.Slot] = &r;

  for (std::uint64_t s = 0; s < kChunkSlots; ++s) {
    vaultSlot& slot = g.slots[s];
    auto it = read->find(ids[1 + s]);
    if (it == read->end()) {
      if (refOfSlot[s] != nullptr) return base::Fail(ErrReferencedChunkMissing);
      continue;
    }
    slot.exists = true;
    slot.loaded = std::move(it->second);
    if (slot.loaded.AAD.Purpose != cspvault::Purpose(kPurposeCatalog) ||
        slot.loaded.AAD.SchemaVersion != kSchemaEventChunk)
      return base::Fail(ErrChunkRecordType);
    const std::string n = std::to_string(s);
    if (cspwire::UnmarshalExact(slot.loaded.Plaintext.view(), slot.chunk))
      return base::Fail(base::Error::New("endpoint catalog Vault chunk " + n + " decode rejected"));
    base::Error shape = checkChunkShape(slot.chunk, a, b);
    if (!shape && !slot.chunk.Retired) {
      auto final = replayChunk(slot.chunk, a, b);
      if (final)
        slot.finalEntries = std::move(*final);
      else
        shape = final.error();
    }
    if (shape)
      return base::Fail(base::Wrap(shape, "endpoint catalog Vault chunk " + n + " rejected"));
    if (slot.chunk.Slot != s)
      return base::Fail(base::Error::New("endpoint catalog Vault chunk " + n +
                                         " occupied by slot " + std::to_string(slot.chunk.Slot)));
    if (refOfSlot[s] != nullptr) {
      if (slot.chunk.Retired || !chunkMatchesReference(*refOfSlot[s], slot.chunk))
        return base::Fail(ErrChunkGraph);
    } else if (!slot.chunk.Retired) {
      return base::Fail(ErrOrphanChunk);
    }
  }

  if (g.state.HighWatermark != 0) {
    const auto& refs = g.state.Chunks;
    for (std::size_t i = 0; i + 1 < refs.size(); ++i)
      if (g.slots[refs[i].Slot].finalEntries != initialOf(g.slots[refs[i + 1].Slot].chunk))
        return base::Fail(ErrChunkContinuity);
    const vaultSlot& last = g.slots[refs.back().Slot];
    if (last.chunk.EventBatches.empty() || last.chunk.EventBatches.back().empty())
      return base::Fail(ErrTerminalEventMissing);
    auto terminal =
        expandEvent(refs.back().EndSequence, a, b, last.chunk.EventBatches.back().back());
    if (!terminal ||
        !base::crypto::ConstantTimeEqual(terminal->Body.CatalogDigest, g.state.CatalogDigest))
      return base::Fail(ErrTerminalBinding);
    if (last.finalEntries != g.state.Entries) return base::Fail(ErrTerminalEntries);
  }
  return g;
}

}  // namespace cspendpointcatalog
