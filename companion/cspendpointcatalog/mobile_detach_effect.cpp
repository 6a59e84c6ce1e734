// The detach effect: one vault commit over every attachment the phone serves
// (the catalog writes are mobile_catalog_event.cpp's, the clean-up steps
// that follow the commit mobile_detach_cleanup.cpp's).
#include <algorithm>
#include <chrono>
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

}  // namespace cspendpointcatalog
