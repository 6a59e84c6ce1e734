// The four recorded clean-up steps that follow the detach effect's commit.
#include <algorithm>

#include "companion/cspendpointcatalog/digest_bytes.h"
#include "companion/cspendpointcatalog/mobile_detach.h"
#include "companion/cspendpointcatalog/mobile_detach_errors.h"
#include "companion/cspendpointcatalog/mobile_detach_writes.h"

namespace cspendpointcatalog {

using internal::allZero;

namespace {

using internal::kMobileCommitWithin;
using internal::nextMobileCommitTime;

}  // namespace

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
    auto auditPut =
        internal::mobileRecordPut(auditB, kPurposeAuditLog, kSchemaMobileDetachAudit, audit);
    if (!auditPut) return auditPut.error();
    auto indexPut = internal::mobileRecordPut(MobileDetachAuditIndexRecordID(), kPurposeAuditLog,
                                              kSchemaMobileDetachAuditIndex, index);
    if (!indexPut) return indexPut.error();
    tx.Puts.push_back(std::move(*auditPut));
    tx.Puts.push_back(std::move(*indexPut));
    tx.Expectations.push_back(
        expectLoaded(MobileDetachAuditIndexRecordID(), snapshot->AuditIndexLoaded));
    tx.Expectations.push_back(expectAbsent(auditB));
  }

  if (ValidateMobileDetachState(next)) return ErrMobileCleanupStateRejected;
  auto statePut =
      internal::mobileRecordPut(stateID, kPurposeMobileDetachState, kSchemaMobileDetachState, next);
  if (!statePut) return statePut.error();
  tx.Puts.push_back(std::move(*statePut));
  tx.Timestamp = base::WallTime::FromUnixMillis(static_cast<std::int64_t>(next.CommittedAtMS));
  return store.CommitWithin(tx, kMobileCommitWithin);
}

}  // namespace cspendpointcatalog
