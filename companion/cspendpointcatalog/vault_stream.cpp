// Stream creation, publication, polling and snapshots.
#include "base/ct.h"
#include "companion/cspendpointcatalog/vault.h"
#include "companion/cspendpointcatalog/vault_errors.h"
#include "companion/cspendpointcatalog/vault_records.h"

namespace cspendpointcatalog {

bool VaultStream::present() const {
  return store_.present() && !base::crypto::IsAllZero(attachment_) &&
         !base::crypto::IsAllZero(boot_);
}

base::Result<std::unique_ptr<VaultStream>> NewVaultStream(const cspvault::Store& store,
                                                          const AttachmentID& attachment,
                                                          const BootGeneration& boot,
                                                          base::WallTime now) {
  auto nowMS = positiveMS(now);
  if (!store.present() || base::crypto::IsAllZero(attachment) || base::crypto::IsAllZero(boot) ||
      !nowMS)
    return base::Fail(ErrStreamRejected);
  if (base::Error err = activateVaultLifecycle(store, now, attachment, boot))
    return base::Fail(err);
  cspvault::Store s = store;
  for (int attempt = 0; attempt < kVaultAttempts; ++attempt) {
    auto graph = loadGraph(s, attachment, boot);
    if (!graph) return base::Fail(graph.error());
    if (graph->exists) return std::make_unique<VaultStream>(s, attachment, boot);
    auto state = newVaultCatalogState(attachment, boot, *nowMS);
    if (!state) return base::Fail(state.error());
    auto lifecycle = activeVaultLifecycleExpectation(s, attachment, boot);
    if (!lifecycle) return base::Fail(lifecycle.error());
    auto put = encodePut(catalogRecordID(attachment, boot), kSchemaCatalogState, *state);
    if (!put) return base::Fail(put.error());
    cspvault::Transaction tx;
    tx.Puts.push_back(std::move(*put));
    tx.Expectations = {*lifecycle, expectAbsent(catalogRecordID(attachment, boot))};
    tx.Timestamp = now;
    base::Error err = s.Commit(tx);
    if (base::Is(err, cspvault::ErrExpectationConflict)) continue;
    if (err) return base::Fail(err);
    return std::make_unique<VaultStream>(s, attachment, boot);
  }
  return base::Fail(ErrInitializationCAS);
}

base::Result<Event> VaultStream::Publish(std::string_view endpoint, std::string_view state,
                                         std::string_view reason, base::WallTime now) {
  auto nowMS = positiveMS(now);
  if (!present() || !ValidEndpointName(endpoint) || !ValidState(state) || !ValidReason(reason) ||
      !nowMS)
    return base::Fail(ErrPublishRejected);
  std::lock_guard lock(mu_);
  for (int attempt = 0; attempt < kVaultAttempts; ++attempt) {
    auto graph = loadGraph(store_, attachment_, boot_);
    if (!graph) return base::Fail(graph.error());
    if (!graph->exists) return base::Fail(ErrStateMissing);
    auto appended = appendEvent(*graph, endpoint, state, reason, *nowMS);
    if (!appended) return base::Fail(appended.error());
    const vaultSlot& slot = graph->slots[appended->slot];
    const auto stateID = catalogRecordID(attachment_, boot_);
    const auto chunkID = chunkRecordID(attachment_, boot_, appended->slot);
    auto statePut = encodePut(stateID, kSchemaCatalogState, graph->state);
    if (!statePut) return base::Fail(statePut.error());
    auto chunkPut = encodePut(chunkID, kSchemaEventChunk, slot.chunk);
    if (!chunkPut) return base::Fail(chunkPut.error());
    cspvault::Transaction tx;
    tx.Puts.push_back(std::move(*statePut));
    tx.Puts.push_back(std::move(*chunkPut));
    tx.Expectations = {expectLoaded(stateID, graph->stateRecord),
                       slot.exists ? expectLoaded(chunkID, slot.loaded) : expectAbsent(chunkID)};
    tx.Timestamp = now;
    base::Error err = store_.Commit(tx);
    if (base::Is(err, cspvault::ErrExpectationConflict)) continue;
    if (err) return base::Fail(err);
    return std::move(appended->event);
  }
  return base::Fail(ErrPublishCAS);
}

base::Result<PollResult> VaultStream::Poll(std::uint64_t cursor, int limit, base::WallTime now) {
  if (!present() || limit < 1 || limit > kMaxPollLimit || !positiveMS(now))
    return base::Fail(ErrPollRejected);
  std::lock_guard lock(mu_);
  auto graph = loadGraph(store_, attachment_, boot_);
  if (!graph) return base::Fail(graph.error());
  if (!graph->exists) return base::Fail(ErrStateMissing);
  const vaultCatalogState& s = graph->state;
  PollResult out;
  out.RetainedLowWatermark = s.LowWatermark;
  out.CurrentHighWatermark = s.HighWatermark;
  out.CurrentCatalogVersion = s.CatalogVersion;
  out.CurrentCatalogDigest = s.CatalogDigest;
  if (cursor > s.HighWatermark) return base::Fail(ErrCursorAhead);
  if (s.HighWatermark != 0 && cursor < s.LowWatermark - 1) {
    out.SnapshotRequired = true;
    return out;
  }
  for (const auto& ref : s.Chunks) {
    std::uint64_t sequence = ref.StartSequence;
    for (const auto& batch : graph->slots[ref.Slot].chunk.EventBatches) {
      for (const auto& compact : batch) {
        if (sequence > cursor) {
          auto event = expandEvent(sequence, attachment_, boot_, compact);
          if (!event) return base::Fail(event.error());
          out.Events.push_back(std::move(*event));
          if (out.Events.size() == static_cast<std::size_t>(limit)) return out;
        }
        ++sequence;
      }
    }
  }
  return out;
}

base::Result<Snapshot> VaultStream::Snapshot() {
  if (!present()) return base::Fail(ErrStreamUnavailable);
  std::lock_guard lock(mu_);
  auto graph = loadGraph(store_, attachment_, boot_);
  if (!graph) return base::Fail(graph.error());
  if (!graph->exists) return base::Fail(ErrStateMissing);
  const vaultCatalogState& s = graph->state;
  return cspendpointcatalog::Snapshot{attachment_,      boot_,           s.HighWatermark,
                                      s.CatalogVersion, s.CatalogDigest, s.Entries};
}

base::Result<Event> PublishWithRetention(VaultStream& stream, std::string_view endpoint,
                                         std::string_view state, std::string_view reason,
                                         base::WallTime now) {
  auto event = stream.Publish(endpoint, state, reason, now);
  if (event || !base::Is(event.error(), ErrRetentionCapacityExhausted)) return event;
  if (base::Error err = stream.PruneTrusted(now)) return base::Fail(err);
  return stream.Publish(endpoint, state, reason, now);
}

}  // namespace cspendpointcatalog
