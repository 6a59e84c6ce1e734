// The detach effect (one vault commit over every attachment the phone
// serves), the catalog writes of one "mobile" endpoint change, and the four
// recorded clean-up steps that follow the commit.
#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>

#include "base/ct.h"
#include "companion/cspendpointcatalog/digest_bytes.h"
#include "companion/cspendpointcatalog/mobile_detach.h"
#include "companion/cspendpointcatalog/mobile_detach_errors.h"
#include "companion/cspendpointcatalog/mobile_detach_writes.h"

namespace cspendpointcatalog {

using internal::allZero;

namespace {

using internal::kMobileCommitWithin;
using internal::nextMobileCommitTime;

template <typename R>
base::Result<cspvault::Put> recordPut(const cspvault::RecordID& id, std::string_view purpose,
                                      std::uint64_t schema, const R& record) {
  return internal::mobileRecordPut(id, purpose, schema, record);
}

}  // namespace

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

base::Result<std::vector<MobileDetachTarget>> CommitMobileDetachEffect(
    std::span<VaultStream* const> streams, MobileDetachEffectAuthority* lease, base::WallTime now) {
  if (!lease) return base::Fail(ErrMobileEffectAuthority);
  return commitMobileDetachEffect(
      streams, now,
      [lease](const std::vector<attachsupervisor::MobileDetachFinalizationTarget>& targets,
              const Digest& digest) { return lease->Enter(targets, digest); },
      lease->AttemptID());
}

base::Result<std::vector<MobileDetachTarget>> commitMobileDetachEffect(
    std::span<VaultStream* const> streams, base::WallTime now, const MobileDetachEnter& enter,
    const MobileDetachAttemptID& attempt) {
  const auto nowMS = positiveMS(now);
  if (allZero(attempt) || !nowMS || streams.empty() || streams.size() > kMaxMobileDetachTargets ||
      !enter)
    return base::Fail(ErrMobileEffect);

  std::vector<VaultStream*> sorted(streams.begin(), streams.end());
  std::ranges::sort(sorted, [](const VaultStream* a, const VaultStream* b) {
    if (!a || !b) return a && !b;  // missing streams last
    return a->attachment() < b->attachment();
  });
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    if (!sorted[i] || !sorted[i]->store().present() || allZero(sorted[i]->attachment()) ||
        allZero(sorted[i]->boot()))
      return base::Fail(ErrMobileStreamSet);
    if (i > 0 && sorted[i - 1]->attachment() == sorted[i]->attachment())
      return base::Fail(ErrMobileStreamSet);
  }
  cspvault::Store store = sorted.front()->store();
  for (const VaultStream* s : sorted)
    if (!s->store().SameVault(store)) return base::Fail(ErrMobileStreamsVault);

  internal::mobileStreamLocks locks;
  for (VaultStream* s : sorted) locks.Lock(*s);

  auto snapshot = LoadMobileDetachVaultSnapshot(store);
  if (!snapshot || (snapshot->StateRecord && snapshot->StateRecord->State != kMobileDetachOpen))
    return base::Fail(ErrMobileNotOpen);
  auto lifecycle = loadVaultLifecycle(store);
  if (!lifecycle || !lifecycle->found) return base::Fail(ErrMobileLifecycle);
  const vaultLifecycleRegistry& registry = lifecycle->registry;

  cspvault::Transaction tx;
  std::vector<MobileDetachTarget> targets;
  for (VaultStream* s : sorted) {
    if (s->boot() != registry.BootGeneration ||
        !internal::liveInLifecycle(registry, s->attachment()))
      return base::Fail(ErrMobileLifecycleTarget);
    auto graph = loadGraph(store, s->attachment(), s->boot());
    if (!graph || !graph->exists || !companionAvailable(graph->state.Entries))
      return base::Fail(ErrMobileCatalog);
    auto journal = loadConfirmationJournal(store, s->attachment(), s->boot(), now);
    if (!journal || !journal->found) return base::Fail(ErrMobileConfirmation);
    auto target = mobileDetachTargetFromCurrent(*s, graph->state, journal->journal);
    if (!target) return base::Fail(target.error());
    targets.push_back(*target);
    auto writes = mobileDetachStreams::Prepare(*s, *graph, kStateDetached, kReasonUserPutAway, now);
    if (!writes) return base::Fail(writes.error());
    for (auto& put : writes->puts) tx.Puts.push_back(std::move(put));
    for (const auto& e : writes->expectations) tx.Expectations.push_back(e);
    tx.Expectations.push_back(
        expectLoaded(journalRecordID(s->attachment(), s->boot()), journal->record));
  }

  // Every other live attachment must no longer show the phone, and must stay
  // so until the commit.
  for (const vaultLifecycleEntry& entry : registry.Entries) {
    if (entry.Retired || std::ranges::any_of(sorted, [&](const VaultStream* s) {
          return s->attachment() == entry.AttachmentID;
        }))
      continue;
    auto graph = loadGraph(store, entry.AttachmentID, registry.BootGeneration);
    if (!graph) return base::Fail(ErrMobileGlobalInventory);
    if (graph->exists && mobileDetachCatalogEligible(graph->state.Entries))
      return base::Fail(ErrMobileGlobalIncomplete);
    const auto id = catalogRecordID(entry.AttachmentID, registry.BootGeneration);
    tx.Expectations.push_back(graph->exists ? expectLoaded(id, graph->stateRecord)
                                            : expectAbsent(id));
  }

  if (!validMobileDetachTargets(targets, false)) return base::Fail(ErrMobileEffectTargetSet);
  auto digest = MobileDetachTargetDigest(targets);
  if (!digest) return base::Fail(digest.error());

  const cspvault::RecordID stateID = MobileDetachStateRecordID();
  MobileDetachStateRecord state;
  state.Domain = std::string(kMobileDetachStateDomain);
  state.State = std::string(kMobileDetachCleanupPending);
  state.BootGeneration = targets.front().BootGeneration;
  state.AttemptID = attempt;
  state.Targets = targets;
  state.TargetDigest = *digest;
  state.CleanupVersion = 1;
  state.CleanupBitmap = 0;
  if (snapshot->StateRecord) {
    state.StateGeneration = snapshot->StateLoaded.AAD.RecordGeneration + 1;
    state.CommittedAtMS = nextMobileCommitTime(snapshot->StateRecord->CommittedAtMS, *nowMS);
    tx.Expectations.push_back(mobileDetachVaultExpectation(stateID, snapshot->StateLoaded));
  } else {
    state.StateGeneration = 1;
    state.CommittedAtMS = *nowMS;
    tx.Expectations.push_back(expectAbsent(stateID));
  }
  if (ValidateMobileDetachState(state)) return base::Fail(ErrMobileEffectState);
  auto statePut = recordPut(stateID, kPurposeMobileDetachState, kSchemaMobileDetachState, state);
  if (!statePut) return base::Fail(statePut.error());
  tx.Puts.push_back(std::move(*statePut));
  tx.Expectations.push_back(expectLoaded(lifecycleRecordID(), lifecycle->record));

  for (const MobileDetachTarget& t : targets) {
    const auto id = MobileDetachConsumptionRecordID(t.AttachmentID, t.BootGeneration);
    if (mobileDetachManifestTombstoned(snapshot->Manifest, id))
      return base::Fail(ErrMobileConsumptionRetired);
    auto old = snapshot->Consumptions.find(id);
    // One confirmation never authorises two detaches.
    if (old != snapshot->Consumptions.end() &&
        old->second.DetachConsumedThrough >= t.ConfirmationSequence)
      return base::Fail(ErrMobileAlreadyConsumed);
    MobileDetachConsumptionRecord c{std::string(kMobileDetachConsumptionDomain),
                                    t.AttachmentID,
                                    t.BootGeneration,
                                    t.ConfirmationSequence,
                                    attempt,
                                    *digest,
                                    state.CommittedAtMS};
    auto put = recordPut(id, kPurposeMobileDetachConsumption, kSchemaMobileDetachConsumption, c);
    if (!put) return base::Fail(put.error());
    tx.Puts.push_back(std::move(*put));
    tx.Expectations.push_back(old != snapshot->Consumptions.end()
                                  ? expectLoaded(id, snapshot->ConsumptionsLoaded.at(id))
                                  : expectAbsent(id));
  }

  const cspvault::RecordID indexID = MobileDetachAuditIndexRecordID();
  MobileDetachAuditIndex index;
  cspvault::Expectation indexExpectation;
  if (snapshot->AuditIndex) {
    index = *snapshot->AuditIndex;
    index.IndexGeneration = snapshot->AuditIndexLoaded.AAD.RecordGeneration + 1;
    indexExpectation = expectLoaded(indexID, snapshot->AuditIndexLoaded);
  } else {
    index = MobileDetachAuditIndex{std::string(kMobileDetachAuditIndexDomain), 1, {}};
    indexExpectation = expectAbsent(indexID);
  }
  // The index is never pruned: two more entries must fit its bound of 64.
  if (index.Entries.size() > kMaxMobileDetachAuditEntries - 2)
    return base::Fail(ErrMobileAuditCapacity);

  const auto auditA = MobileDetachAuditRecordID(attempt, kDetachCommitted);
  const auto auditB = MobileDetachAuditRecordID(attempt, kCleanupCompleted);
  if (mobileDetachManifestTombstoned(snapshot->Manifest, auditA) ||
      mobileDetachManifestTombstoned(snapshot->Manifest, auditB))
    return base::Fail(ErrMobileAttemptRetired);
  if (snapshot->Audits.contains(auditA) || mobileDetachManifestLists(snapshot->Manifest, auditA))
    return base::Fail(ErrMobileAttemptAuditExists);
  for (const auto& e : index.Entries)
    if (e.RecordID == auditA || e.RecordID == auditB) return base::Fail(ErrMobileAttemptSlotExists);

  MobileDetachAuditRecord audit{
      std::string(kMobileDetachAuditDomain), attempt, state.BootGeneration,
      std::string(kDetachCommitted),         *digest, state.CommittedAtMS};
  index.Entries.push_back({auditA, attempt, std::string(kDetachCommitted),
                           std::string(kAuditCommitted), state.CommittedAtMS,
                           state.CommittedAtMS + kMobileDetachRetentionMS});
  index.Entries.push_back(
      {auditB, attempt, std::string(kCleanupCompleted), std::string(kAuditReserved), 0, 0});
  SortMobileDetachAuditEntries(index.Entries);
  if (ValidateMobileDetachAuditIndex(index, index.IndexGeneration))
    return base::Fail(ErrMobileAuditIndexEffect);
  auto auditPut = recordPut(auditA, kPurposeAuditLog, kSchemaMobileDetachAudit, audit);
  if (!auditPut) return base::Fail(auditPut.error());
  auto indexPut = recordPut(indexID, kPurposeAuditLog, kSchemaMobileDetachAuditIndex, index);
  if (!indexPut) return base::Fail(indexPut.error());
  tx.Puts.push_back(std::move(*auditPut));
  tx.Puts.push_back(std::move(*indexPut));
  tx.Expectations.push_back(indexExpectation);
  tx.Expectations.push_back(expectAbsent(auditA));
  tx.Expectations.push_back(expectAbsent(auditB));

  std::vector<attachsupervisor::MobileDetachFinalizationTarget> finalization;
  for (const MobileDetachTarget& t : targets)
    finalization.push_back({attachsupervisor::AttachmentID(t.AttachmentID),
                            attachsupervisor::BootGeneration(t.BootGeneration),
                            attachsupervisor::ChannelSlotID(t.ChannelSlotID), t.ChannelGeneration});
  if (base::Error err = enter(finalization, *digest)) return base::Fail(err);

  tx.Timestamp = base::WallTime::FromUnixMillis(static_cast<std::int64_t>(state.CommittedAtMS));
  if (base::Error err = store.CommitWithin(tx, kMobileCommitWithin)) return base::Fail(err);
  return targets;
}

base::Error AdvanceMobileDetachCleanup(const cspvault::Store& vault,
                                       MobileDetachProductCleanupStep step, base::WallTime now,
                                       const MobileDetachAttemptID& attempt) {
  cspvault::Store store = vault;
  const auto nowMS = positiveMS(now);
  if (!store.present() || allZero(attempt) || step > 3 || !nowMS) return ErrMobileCleanupAdvance;
  auto snapshot = LoadMobileDetachVaultSnapshot(store);
  if (!snapshot || !snapshot->StateRecord ||
      snapshot->StateRecord->State != kMobileDetachCleanupPending ||
      snapshot->StateRecord->AttemptID != attempt)
    return ErrMobileCleanupState;
  const MobileDetachStateRecord& old = *snapshot->StateRecord;
  if (old.CleanupBitmap != (std::uint64_t{1} << step) - 1) return ErrMobileCleanupOrder;

  const cspvault::RecordID stateID = MobileDetachStateRecordID();
  MobileDetachStateRecord next = old;
  next.StateGeneration = snapshot->StateLoaded.AAD.RecordGeneration + 1;
  next.CleanupBitmap |= std::uint64_t{1} << step;
  next.CommittedAtMS = nextMobileCommitTime(old.CommittedAtMS, *nowMS);
  cspvault::Transaction tx;
  tx.Expectations.push_back(mobileDetachVaultExpectation(stateID, snapshot->StateLoaded));

  if (step == 3) {
    next.State = std::string(kMobileDetachDetached);
    if (!snapshot->AuditIndex) return ErrMobileCleanupIndex;
    const auto auditB = MobileDetachAuditRecordID(attempt, kCleanupCompleted);
    MobileDetachAuditIndex index = *snapshot->AuditIndex;
    auto entry =
        std::ranges::find_if(index.Entries, [&](const auto& e) { return e.RecordID == auditB; });
    if (entry == index.Entries.end() || mobileDetachManifestTombstoned(snapshot->Manifest, auditB))
      return ErrMobileCleanupReservationMissing;
    if (entry->AttemptID != attempt || entry->Transition != kCleanupCompleted ||
        entry->Status != kAuditReserved)
      return ErrMobileCleanupReservation;
    entry->Status = std::string(kAuditCommitted);
    entry->CommittedAtMS = next.CommittedAtMS;
    entry->RetentionNotBeforeMS = next.CommittedAtMS + kMobileDetachRetentionMS;
    index.IndexGeneration = snapshot->AuditIndexLoaded.AAD.RecordGeneration + 1;
    if (ValidateMobileDetachAuditIndex(index, index.IndexGeneration))
      return ErrMobileCleanupIndexRejected;
    MobileDetachAuditRecord audit{
        std::string(kMobileDetachAuditDomain), attempt,          old.BootGeneration,
        std::string(kCleanupCompleted),        old.TargetDigest, next.CommittedAtMS};
    auto auditPut = recordPut(auditB, kPurposeAuditLog, kSchemaMobileDetachAudit, audit);
    if (!auditPut) return auditPut.error();
    auto indexPut = recordPut(MobileDetachAuditIndexRecordID(), kPurposeAuditLog,
                              kSchemaMobileDetachAuditIndex, index);
    if (!indexPut) return indexPut.error();
    tx.Puts.push_back(std::move(*auditPut));
    tx.Puts.push_back(std::move(*indexPut));
    tx.Expectations.push_back(
        expectLoaded(MobileDetachAuditIndexRecordID(), snapshot->AuditIndexLoaded));
    tx.Expectations.push_back(expectAbsent(auditB));
  }

  if (ValidateMobileDetachState(next)) return ErrMobileCleanupStateRejected;
  auto statePut = recordPut(stateID, kPurposeMobileDetachState, kSchemaMobileDetachState, next);
  if (!statePut) return statePut.error();
  tx.Puts.push_back(std::move(*statePut));
  tx.Timestamp = base::WallTime::FromUnixMillis(static_cast<std::int64_t>(next.CommittedAtMS));
  return store.CommitWithin(tx, kMobileCommitWithin);
}

}  // namespace cspendpointcatalog
