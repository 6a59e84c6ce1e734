// Pruning, retirement and the restart recovery.
#include <algorithm>

#include "base/ct.h"
#include "companion/cspendpointcatalog/vault.h"
#include "companion/cspendpointcatalog/vault_errors.h"
#include "companion/cspendpointcatalog/vault_records.h"

namespace cspendpointcatalog {

prunedReferences pruneVaultReferences(const std::vector<vaultChunkReference>& refs,
                                      std::uint64_t high, base::WallTime now) {
  prunedReferences out;
  const auto ms = now.UnixMillis();
  const std::int64_t cutoff = ms ? *ms - static_cast<std::int64_t>(kDayMS) : 0;
  std::size_t i = 0;
  if (cutoff > 0) {
    for (; i < refs.size(); ++i) {
      const auto& r = refs[i];
      if (high < r.EndSequence || high - r.EndSequence < kPruneSequenceDistance ||
          r.MaximumEmittedAtMS > static_cast<std::uint64_t>(cutoff))
        break;
      out.removed.push_back(r);
    }
  }
  out.kept.assign(refs.begin() + static_cast<std::ptrdiff_t>(i), refs.end());
  return out;
}

std::array<cspvault::RecordID, 19> allRecordIDs(const AttachmentID& a, const BootGeneration& b) {
  std::array<cspvault::RecordID, 19> ids{};
  ids[0] = catalogRecordID(a, b);
  for (std::uint64_t s = 0; s < kChunkSlots; ++s) ids[1 + s] = chunkRecordID(a, b, s);
  ids[17] = journalRecordID(a, b);
  ids[18] = cursorRecordID(a, b);
  return ids;
}

std::vector<cspvault::TombstoneEligibility> retirementEligibility(const AttachmentID& a,
                                                                  const BootGeneration& b,
                                                                  base::WallTime deadline) {
  std::vector<cspvault::TombstoneEligibility> out;
  const auto ids = allRecordIDs(a, b);
  for (std::size_t i = 0; i < ids.size(); ++i)
    out.push_back(
        {ids[i], cspvault::Purpose(i == 18 ? kPurposeCursor : kPurposeCatalog), deadline});
  return out;
}

base::Error VaultStream::PruneTrusted(base::WallTime now) {
  auto nowMS = positiveMS(now);
  if (!present() || !nowMS) return ErrPruneRejected;
  std::lock_guard lock(mu_);
  for (int attempt = 0; attempt < kVaultAttempts; ++attempt) {
    auto graph = loadGraph(store_, attachment_, boot_);
    if (!graph) return graph.error();
    if (!graph->exists) return ErrStateMissing;
    vaultCatalogState& s = graph->state;
    if (*nowMS < s.UpdatedAtUnixMS) return ErrPruneClockBackwards;
    auto selected = pruneVaultReferences(s.Chunks, s.HighWatermark, now);
    if (selected.removed.empty()) return base::Error();
    s.Chunks = selected.kept;
    s.LowWatermark = s.Chunks.front().StartSequence;
    const auto stateID = catalogRecordID(attachment_, boot_);
    auto statePut = encodePut(stateID, kSchemaCatalogState, s);
    if (!statePut) return statePut.error();
    cspvault::Transaction tx;
    tx.Puts.push_back(std::move(*statePut));
    tx.Expectations.push_back(expectLoaded(stateID, graph->stateRecord));
    for (const auto& ref : selected.removed) {
      const auto chunkID = chunkRecordID(attachment_, boot_, ref.Slot);
      auto put = encodePut(chunkID, kSchemaEventChunk, retiredChunk(attachment_, boot_, ref.Slot));
      if (!put) return put.error();
      tx.Puts.push_back(std::move(*put));
      tx.Expectations.push_back(expectLoaded(chunkID, graph->slots[ref.Slot].loaded));
    }
    tx.Timestamp = now;
    base::Error err = store_.Commit(tx);
    if (base::Is(err, cspvault::ErrExpectationConflict)) continue;
    return err;
  }
  return ErrPruneCAS;
}

base::Error VaultStream::Retire(base::WallTime retentionDeadline, base::WallTime now) {
  return retire(retentionDeadline, now, true);
}

base::Error VaultStream::retire(base::WallTime deadline, base::WallTime now, bool strict) {
  if (!present() || deadline.IsZero() || now.IsZero() || now < deadline)
    return ErrRetirementRejected;
  std::lock_guard lock(mu_);
  if (base::Error err = retireCommitLocked(deadline, now, strict)) return err;
  return collectRetired(deadline, now);
}

base::Error VaultStream::collectRetired(base::WallTime deadline, base::WallTime now) {
  const auto eligibility = retirementEligibility(attachment_, boot_, deadline);
  return store_.CollectGarbage(eligibility, now);
}

base::Error VaultStream::retireCommitLocked(base::WallTime deadline, base::WallTime now,
                                            bool strict) {
  for (int attempt = 0; attempt < kVaultAttempts; ++attempt) {
    auto graph = loadGraph(store_, attachment_, boot_);
    if (!graph) return graph.error();
    auto lifecycle = loadVaultLifecycle(store_);
    if (!lifecycle) return lifecycle.error();
    if (!lifecycle->found || lifecycle->registry.BootGeneration != boot_)
      return ErrRetirementLifecycleUnavailable;
    auto& entries = lifecycle->registry.Entries;
    auto entry = std::find_if(entries.begin(), entries.end(), [&](const vaultLifecycleEntry& e) {
      return e.AttachmentID == attachment_;
    });
    if (entry == entries.end()) return ErrLifecycleAttachmentMissing;

    if (entry->Retired) {
      if (graph->exists) {
        auto again = loadGraph(store_, attachment_, boot_);
        if (!again) return again.error();
        if (again->exists) return ErrRetiredGraphLive;
      }
      return base::Error();
    }
    if (strict) {
      if (!graph->exists) return ErrActiveLostGraph;
      auto earliest =
          base::WallTime::FromUnixMillis(static_cast<std::int64_t>(graph->state.UpdatedAtUnixMS))
              .Add(std::chrono::milliseconds(kDayMS));
      if (!earliest || deadline < *earliest) return ErrRetentionDeadlineEarly;
    }

    const auto ids = allRecordIDs(attachment_, boot_);
    auto read = store_.GetMany(ids);
    if (!read) return read.error();
    cspvault::Transaction tx;
    tx.Expectations.push_back(expectLoaded(lifecycleRecordID(), lifecycle->record));
    for (const auto& id : ids) {
      auto it = read->find(id);
      if (it == read->end()) continue;
      tx.Expectations.push_back(expectLoaded(id, it->second));
      tx.Deletes.push_back(id);
    }
    entry->Retired = true;
    lifecycle->registry.UpdatedAtUnixMS =
        std::max(lifecycle->registry.UpdatedAtUnixMS, positiveMS(now).value_or(0));
    auto put = encodePut(lifecycleRecordID(), kSchemaLifecycle, lifecycle->registry);
    if (!put) return put.error();
    tx.Puts.push_back(std::move(*put));
    tx.Timestamp = now;
    base::Error err = store_.Commit(tx);
    if (base::Is(err, cspvault::ErrExpectationConflict)) continue;
    return err;
  }
  return ErrRetirementCAS;
}

base::Error RecoverVaultLifecycleAfterExclusiveRestart(const cspvault::Store& store,
                                                       base::WallTime now,
                                                       const BootGeneration& current) {
  if (!store.present() || base::crypto::IsAllZero(current) || !positiveMS(now))
    return ErrRecoveryRejected;
  auto loaded = loadVaultLifecycle(store);
  if (!loaded) return loaded.error();
  if (!loaded->found || loaded->registry.BootGeneration == current) return base::Error();
  const BootGeneration previous = loaded->registry.BootGeneration;
  for (const auto& entry : loaded->registry.Entries) {
    VaultStream stream(store, entry.AttachmentID, previous);
    if (base::Error err = stream.retire(now, now, false)) return err;
  }
  return RotateVaultLifecycle(store, now, previous, current);
}

}  // namespace cspendpointcatalog
