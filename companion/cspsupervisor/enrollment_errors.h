// The fixed errors of the enrollment, credential attempt and server setup
// records. Callers match them with base::Is; the texts are the system's own.
#pragma once

#include "base/error.h"

namespace cspsupervisor {

// ---- Pending enrollment and registration exchange --------------------------------
inline const base::FixedError ErrPendingConsentBinding{
    "pending enrollment consent binding rejected"};
inline const base::FixedError ErrPendingConsentExists{"pending enrollment consent already exists"};
inline const base::FixedError ErrPrimaryWaitingState{"primary endpoint waiting state rejected"};
inline const base::FixedError ErrLegacyStateCollision{"legacy pending enrollment state collision"};
inline const base::FixedError ErrRegistrationResponse{"registration response rejected"};
inline const base::FixedError ErrPendingRegistrationState{"pending registration state rejected"};
inline const base::FixedError ErrPendingRegistrationRouteSet{
    "pending registration RouteSet rejected"};
inline const base::FixedError ErrRegistrationRetryMismatch{"registration response retry mismatch"};

// ---- Prepared route set and primary endpoint waiting -----------------------------
inline const base::FixedError ErrRouteSetPersistence{"prepared RouteSet persistence rejected"};
inline const base::FixedError ErrRouteSetRetryMismatch{"prepared RouteSet retry mismatch"};
inline const base::FixedError ErrWaitingPersistence{
    "primary endpoint waiting persistence rejected"};
inline const base::FixedError ErrRouteSetState{"prepared RouteSet state rejected"};
inline const base::FixedError ErrWaitingRetryMismatch{"primary endpoint waiting retry mismatch"};

// ---- Enrollment commit and acknowledgement -----------------------------------------
inline const base::FixedError ErrEnrollmentCommit{"enrollment commit rejected"};
inline const base::FixedError ErrTerminallyReconciled{
    "credential generation was terminally reconciled"};
inline const base::FixedError ErrPendingGraphMismatch{"pending credential graph mismatch"};
inline const base::FixedError ErrGenerationCAS{"credential generation CAS rejected"};
inline const base::FixedError ErrExchangeMissing{"persisted registration exchange missing"};
inline const base::FixedError ErrDuplicateMismatch{"enrollment duplicate mismatch"};
inline const base::FixedError ErrHeadRecovery{"credential head recovery failed"};
inline const base::FixedError ErrStateTransition{"enrollment state transition rejected"};
inline const base::FixedError ErrReceiptRouteSet{"authorized receipt RouteSet rejected"};
inline const base::FixedError ErrPendingConsentMissing{"pending enrollment consent missing"};
inline const base::FixedError ErrEnrollmentRecordCollision{"enrollment record collision"};
inline const base::FixedError ErrAckPersistence{"enrollment ack persistence rejected"};
inline const base::FixedError ErrAckState{"enrollment ack state rejected"};
inline const base::FixedError ErrAckConsentGraph{"enrollment ack consent graph rejected"};
inline const base::FixedError ErrAckCredentialHead{"enrollment ack credential head rejected"};

// ---- Credential generations and aborted attempts ------------------------------------
inline const base::FixedError ErrGenerationIdentity{"credential generation identity rejected"};
inline const base::FixedError ErrRetiredCollection{"retired credential graph collection failed"};
inline const base::FixedError ErrRetiredHeadUpdate{"retired credential head update failed"};
inline const base::FixedError ErrAttemptCleanup{"credential attempt cleanup rejected"};
inline const base::FixedError ErrAttemptIncomplete{"credential attempt graph incomplete"};
inline const base::FixedError ErrAttemptGraph{"credential attempt graph rejected"};
inline const base::FixedError ErrAttemptAuditUnavailable{"credential attempt audit unavailable"};
inline const base::FixedError ErrAttemptAudit{"credential attempt audit rejected"};
inline const base::FixedError ErrAttemptCommitted{"committed credential attempt cannot be aborted"};
inline const base::FixedError ErrAttemptGeneration{
    "credential attempt audit generation unavailable"};
inline const base::FixedError ErrAttemptConflict{"credential attempt cleanup conflict"};
inline const base::FixedError ErrAttemptCollection{
    "credential attempt tombstone collection failed"};
inline const base::FixedError ErrPreConsentConflict{"pre-consent RouteSet cleanup conflict"};
inline const base::FixedError ErrPreConsentCollection{
    "pre-consent RouteSet tombstone collection failed"};

// ---- OPAQUE server setup ----------------------------------------------------------------
inline const base::FixedError ErrLoginPersistenceRequired{"vault login persistence required"};
inline const base::FixedError ErrSetupPersistence{"OPAQUE server setup persistence rejected"};
inline const base::FixedError ErrSetupValidation{"OPAQUE server setup validation rejected"};
inline const base::FixedError ErrSetupCollision{"OPAQUE server setup collision"};

}  // namespace cspsupervisor
