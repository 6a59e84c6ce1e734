// The fixed errors of the supervisor's vault records. Callers match them with
// base::Is; the texts are the system's own.
#pragma once

#include "base/error.h"

namespace cspsupervisor {

inline const base::FixedError ErrPersistenceStoreRequired{"vault persistence store required"};

// ---- Consent and audit ---------------------------------------------------------------
inline const base::FixedError ErrConsentPersistence{"vault consent persistence rejected"};
inline const base::FixedError ErrConsentExists{"vault consent already exists"};
inline const base::FixedError ErrConsentAuditExists{"vault consent audit already exists"};
inline const base::FixedError ErrDenialPersistence{"vault denial persistence rejected"};
inline const base::FixedError ErrDenialAuditExists{"vault denial audit already exists"};
inline const base::FixedError ErrVaultAudit{"vault audit rejected"};
inline const base::FixedError ErrConsentMetadata{"consent record metadata rejected"};
inline const base::FixedError ErrConsentRecordID{"consent record ID rejected"};

// ---- Operation journal: reservation and swap -----------------------------------------
inline const base::FixedError ErrOperationMetadata{"vault operation metadata rejected"};
inline const base::FixedError ErrOperationDecode{"vault operation record decode rejected"};
inline const base::FixedError ErrVaultOperationRecord{"vault operation record rejected"};
inline const base::FixedError ErrReservation{"vault operation reservation rejected"};
inline const base::FixedError ErrOperationIndex{"vault operation index rejected"};
inline const base::FixedError ErrOperationIndexTarget{"vault operation index target rejected"};
inline const base::FixedError ErrDeadlineExpired{"operation deadline expired before reservation"};
inline const base::FixedError ErrIdentifierCollision{"operation journal identifier collision"};
inline const base::FixedError ErrOwnerQuota{"vault operation owner quota rejected"};
inline const base::FixedError ErrManifestMismatch{"vault operation manifest mismatch"};
inline const base::FixedError ErrOwnerQuotaMissing{"vault operation owner quota missing"};
inline const base::FixedError ErrQuotaExceeded{"attachment operation quota exceeded"};
inline const base::FixedError ErrQuotaRetryExhausted{"operation journal quota CAS retry exhausted"};
inline const base::FixedError ErrCASConflict{"operation journal CAS conflict"};

// ---- Operation journal: load ---------------------------------------------------------
inline const base::FixedError ErrIndexGraph{"vault operation index graph rejected"};
inline const base::FixedError ErrDuplicateIndex{"duplicate vault operation index rejected"};
inline const base::FixedError ErrQuotaGraph{"vault operation owner quota graph rejected"};
inline const base::FixedError ErrDuplicateQuota{"duplicate vault operation owner quota rejected"};
inline const base::FixedError ErrRecordIdentity{"vault operation record identity rejected"};
inline const base::FixedError ErrDuplicateOperation{
    "duplicate vault operation identifier rejected"};
inline const base::FixedError ErrDuplicateBinding{
    "duplicate vault operation idempotency binding rejected"};
inline const base::FixedError ErrIndexMissing{"vault operation index missing"};
inline const base::FixedError ErrDanglingIndex{"dangling vault operation index rejected"};
inline const base::FixedError ErrQuotaCount{"vault operation owner quota count rejected"};
inline const base::FixedError ErrOrphanQuota{"orphan vault operation owner quota rejected"};

// ---- Operation journal: retention ----------------------------------------------------
inline const base::FixedError ErrRetention{"operation journal retention rejected"};
inline const base::FixedError ErrRetentionConflict{"operation journal retention conflict"};

}  // namespace cspsupervisor
