// The fixed errors of prepared enrollment reconciliation: the clean-up intent
// and audit records, the candidate and graph checks, and the reconciliation
// itself.
#pragma once

#include "base/error.h"

namespace cspsupervisor {

// ---- Clean-up intent ---------------------------------------------------------------
inline const base::Error ErrCleanupTombstone =
    base::Error::Fixed("prepared reconciliation cleanup tombstone rejected");
inline const base::Error ErrCleanupUnavailable =
    base::Error::Fixed("prepared reconciliation cleanup unavailable");
inline const base::Error ErrCleanupCompletion =
    base::Error::Fixed("prepared reconciliation cleanup completion rejected");
inline const base::Error ErrCleanupIntentUnavailable =
    base::Error::Fixed("prepared reconciliation cleanup intent unavailable");
inline const base::Error ErrCleanupCompletionConflict =
    base::Error::Fixed("prepared reconciliation cleanup completion conflict");
inline const base::Error ErrCleanupRejected =
    base::Error::Fixed("prepared reconciliation cleanup rejected");
inline const base::Error ErrCleanupAttachment =
    base::Error::Fixed("prepared reconciliation cleanup attachment rejected");

// ---- Candidate history and graphs ------------------------------------------------------
inline const base::Error ErrHistoricalGraph =
    base::Error::Fixed("prepared reconciliation historical graph mismatch");
inline const base::Error ErrReconcileGraphState =
    base::Error::Fixed("prepared reconciliation graph state rejected");
inline const base::Error ErrReconcileGraphIncomplete =
    base::Error::Fixed("prepared reconciliation graph is incomplete");
inline const base::Error ErrPendingReceiptMissing =
    base::Error::Fixed("pending reconciliation receipt missing");
inline const base::Error ErrReconcileGraphRecord =
    base::Error::Fixed("prepared reconciliation graph record unavailable");
inline const base::Error ErrReconcileCredentialGraph =
    base::Error::Fixed("prepared reconciliation credential graph rejected");
inline const base::Error ErrReconcileReceipt =
    base::Error::Fixed("prepared reconciliation receipt rejected");
inline const base::Error ErrReconcileAudit =
    base::Error::Fixed("prepared reconciliation audit unavailable");
inline const base::Error ErrOrphanCredentialRecord =
    base::Error::Fixed("orphan committed credential record rejected");
inline const base::Error ErrIncompletePrecommit =
    base::Error::Fixed("incomplete precommit enrollment graph");
inline const base::Error ErrPrecommitGraph =
    base::Error::Fixed("precommit enrollment graph rejected");
inline const base::Error ErrPrecommitAuditUnavailable =
    base::Error::Fixed("precommit enrollment audit unavailable");
inline const base::Error ErrPrecommitAudit =
    base::Error::Fixed("precommit enrollment audit rejected");

// ---- The reconciliation ---------------------------------------------------------------
inline const base::Error ErrReconcileRejected =
    base::Error::Fixed("prepared reconciliation rejected");
inline const base::Error ErrReconcileHistory =
    base::Error::Fixed("prepared reconciliation historical evidence rejected");
inline const base::Error ErrForeignPending =
    base::Error::Fixed("foreign pending credential graph blocks reconciliation");
inline const base::Error ErrReconcileCollision =
    base::Error::Fixed("prepared reconciliation graph collision");
inline const base::Error ErrReconcileClassification =
    base::Error::Fixed("prepared reconciliation classification rejected");
inline const base::Error ErrPendingNotCleared =
    base::Error::Fixed("pending credential graph was not cleared");
inline const base::Error ErrReconcileRecordCollision =
    base::Error::Fixed("prepared reconciliation record collision");
inline const base::Error ErrReconcileTombstones =
    base::Error::Fixed("prepared reconciliation tombstone capacity unavailable");
inline const base::Error ErrReconcileCommitUnavailable =
    base::Error::Fixed("prepared reconciliation commit unavailable");
inline const base::Error ErrReconcileCAS =
    base::Error::Fixed("prepared reconciliation CAS conflict");
inline const base::Error ErrReconcilePublication =
    base::Error::Fixed("prepared reconciliation publication unknown");
inline const base::Error ErrReconcileResponse =
    base::Error::Fixed("prepared reconciliation response unavailable");

}  // namespace cspsupervisor
