// The fixed errors of prepared enrollment reconciliation: the clean-up intent
// and audit records, the candidate and graph checks, and the reconciliation
// itself.
#pragma once

#include "base/error.h"

namespace cspsupervisor {

// ---- Clean-up intent ---------------------------------------------------------------
inline const base::FixedError ErrCleanupTombstone{
    "prepared reconciliation cleanup tombstone rejected"};
inline const base::FixedError ErrCleanupUnavailable{"prepared reconciliation cleanup unavailable"};
inline const base::FixedError ErrCleanupCompletion{
    "prepared reconciliation cleanup completion rejected"};
inline const base::FixedError ErrCleanupIntentUnavailable{
    "prepared reconciliation cleanup intent unavailable"};
inline const base::FixedError ErrCleanupCompletionConflict{
    "prepared reconciliation cleanup completion conflict"};
inline const base::FixedError ErrCleanupRejected{"prepared reconciliation cleanup rejected"};
inline const base::FixedError ErrCleanupAttachment{
    "prepared reconciliation cleanup attachment rejected"};

// ---- Candidate history and graphs ------------------------------------------------------
inline const base::FixedError ErrHistoricalGraph{
    "prepared reconciliation historical graph mismatch"};
inline const base::FixedError ErrReconcileGraphState{
    "prepared reconciliation graph state rejected"};
inline const base::FixedError ErrReconcileGraphIncomplete{
    "prepared reconciliation graph is incomplete"};
inline const base::FixedError ErrPendingReceiptMissing{"pending reconciliation receipt missing"};
inline const base::FixedError ErrReconcileGraphRecord{
    "prepared reconciliation graph record unavailable"};
inline const base::FixedError ErrReconcileCredentialGraph{
    "prepared reconciliation credential graph rejected"};
inline const base::FixedError ErrReconcileReceipt{"prepared reconciliation receipt rejected"};
inline const base::FixedError ErrReconcileAudit{"prepared reconciliation audit unavailable"};
inline const base::FixedError ErrOrphanCredentialRecord{
    "orphan committed credential record rejected"};
inline const base::FixedError ErrIncompletePrecommit{"incomplete precommit enrollment graph"};
inline const base::FixedError ErrPrecommitGraph{"precommit enrollment graph rejected"};
inline const base::FixedError ErrPrecommitAuditUnavailable{
    "precommit enrollment audit unavailable"};
inline const base::FixedError ErrPrecommitAudit{"precommit enrollment audit rejected"};

// ---- The reconciliation ---------------------------------------------------------------
inline const base::FixedError ErrReconcileRejected{"prepared reconciliation rejected"};
inline const base::FixedError ErrReconcileHistory{
    "prepared reconciliation historical evidence rejected"};
inline const base::FixedError ErrForeignPending{
    "foreign pending credential graph blocks reconciliation"};
inline const base::FixedError ErrReconcileCollision{"prepared reconciliation graph collision"};
inline const base::FixedError ErrReconcileClassification{
    "prepared reconciliation classification rejected"};
inline const base::FixedError ErrPendingNotCleared{"pending credential graph was not cleared"};
inline const base::FixedError ErrReconcileRecordCollision{
    "prepared reconciliation record collision"};
inline const base::FixedError ErrReconcileTombstones{
    "prepared reconciliation tombstone capacity unavailable"};
inline const base::FixedError ErrReconcileCommitUnavailable{
    "prepared reconciliation commit unavailable"};
inline const base::FixedError ErrReconcileCAS{"prepared reconciliation CAS conflict"};
inline const base::FixedError ErrReconcilePublication{
    "prepared reconciliation publication unknown"};
inline const base::FixedError ErrReconcileResponse{"prepared reconciliation response unavailable"};

}  // namespace cspsupervisor
