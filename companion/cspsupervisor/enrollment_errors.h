// The fixed errors of the enrollment, credential attempt and server setup
// records. Callers match them with base::Is; the texts are the system's own.
#pragma once

#include "base/error.h"

namespace cspsupervisor {

// ---- Pending enrollment and registration exchange --------------------------------
inline const base::Error ErrPendingConsentBinding =
    base::Error::Fixed("pending enrollment consent binding rejected");
inline const base::Error ErrPendingConsentExists =
    base::Error::Fixed("pending enrollment consent already exists");
inline const base::Error ErrPrimaryWaitingState =
    base::Error::Fixed("primary endpoint waiting state rejected");
inline const base::Error ErrLegacyStateCollision =
    base::Error::Fixed("legacy pending enrollment state collision");
inline const base::Error ErrRegistrationResponse =
    base::Error::Fixed("registration response rejected");
inline const base::Error ErrPendingRegistrationState =
    base::Error::Fixed("pending registration state rejected");
inline const base::Error ErrPendingRegistrationRouteSet =
    base::Error::Fixed("pending registration RouteSet rejected");
inline const base::Error ErrRegistrationRetryMismatch =
    base::Error::Fixed("registration response retry mismatch");

// ---- Prepared route set and primary endpoint waiting -----------------------------
inline const base::Error ErrRouteSetPersistence =
    base::Error::Fixed("prepared RouteSet persistence rejected");
inline const base::Error ErrRouteSetRetryMismatch =
    base::Error::Fixed("prepared RouteSet retry mismatch");
inline const base::Error ErrWaitingPersistence =
    base::Error::Fixed("primary endpoint waiting persistence rejected");
inline const base::Error ErrRouteSetState = base::Error::Fixed("prepared RouteSet state rejected");
inline const base::Error ErrWaitingRetryMismatch =
    base::Error::Fixed("primary endpoint waiting retry mismatch");

// ---- Enrollment commit and acknowledgement -----------------------------------------
inline const base::Error ErrEnrollmentCommit = base::Error::Fixed("enrollment commit rejected");
inline const base::Error ErrTerminallyReconciled =
    base::Error::Fixed("credential generation was terminally reconciled");
inline const base::Error ErrPendingGraphMismatch =
    base::Error::Fixed("pending credential graph mismatch");
inline const base::Error ErrGenerationCAS =
    base::Error::Fixed("credential generation CAS rejected");
inline const base::Error ErrExchangeMissing =
    base::Error::Fixed("persisted registration exchange missing");
inline const base::Error ErrDuplicateMismatch = base::Error::Fixed("enrollment duplicate mismatch");
inline const base::Error ErrHeadRecovery = base::Error::Fixed("credential head recovery failed");
inline const base::Error ErrStateTransition =
    base::Error::Fixed("enrollment state transition rejected");
inline const base::Error ErrReceiptRouteSet =
    base::Error::Fixed("authorized receipt RouteSet rejected");
inline const base::Error ErrPendingConsentMissing =
    base::Error::Fixed("pending enrollment consent missing");
inline const base::Error ErrEnrollmentRecordCollision =
    base::Error::Fixed("enrollment record collision");
inline const base::Error ErrAckPersistence =
    base::Error::Fixed("enrollment ack persistence rejected");
inline const base::Error ErrAckState = base::Error::Fixed("enrollment ack state rejected");
inline const base::Error ErrAckConsentGraph =
    base::Error::Fixed("enrollment ack consent graph rejected");
inline const base::Error ErrAckCredentialHead =
    base::Error::Fixed("enrollment ack credential head rejected");

// ---- Credential generations and aborted attempts ------------------------------------
inline const base::Error ErrGenerationIdentity =
    base::Error::Fixed("credential generation identity rejected");
inline const base::Error ErrRetiredCollection =
    base::Error::Fixed("retired credential graph collection failed");
inline const base::Error ErrRetiredHeadUpdate =
    base::Error::Fixed("retired credential head update failed");
inline const base::Error ErrAttemptCleanup =
    base::Error::Fixed("credential attempt cleanup rejected");
inline const base::Error ErrAttemptIncomplete =
    base::Error::Fixed("credential attempt graph incomplete");
inline const base::Error ErrAttemptGraph = base::Error::Fixed("credential attempt graph rejected");
inline const base::Error ErrAttemptAuditUnavailable =
    base::Error::Fixed("credential attempt audit unavailable");
inline const base::Error ErrAttemptAudit = base::Error::Fixed("credential attempt audit rejected");
inline const base::Error ErrAttemptCommitted =
    base::Error::Fixed("committed credential attempt cannot be aborted");
inline const base::Error ErrAttemptGeneration =
    base::Error::Fixed("credential attempt audit generation unavailable");
inline const base::Error ErrAttemptConflict =
    base::Error::Fixed("credential attempt cleanup conflict");
inline const base::Error ErrAttemptCollection =
    base::Error::Fixed("credential attempt tombstone collection failed");
inline const base::Error ErrPreConsentConflict =
    base::Error::Fixed("pre-consent RouteSet cleanup conflict");
inline const base::Error ErrPreConsentCollection =
    base::Error::Fixed("pre-consent RouteSet tombstone collection failed");

// ---- OPAQUE server setup ----------------------------------------------------------------
inline const base::Error ErrLoginPersistenceRequired =
    base::Error::Fixed("vault login persistence required");
inline const base::Error ErrSetupPersistence =
    base::Error::Fixed("OPAQUE server setup persistence rejected");
inline const base::Error ErrSetupValidation =
    base::Error::Fixed("OPAQUE server setup validation rejected");
inline const base::Error ErrSetupCollision = base::Error::Fixed("OPAQUE server setup collision");

}  // namespace cspsupervisor
