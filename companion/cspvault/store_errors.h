// The store's fixed error values (create, open, reads, commits, garbage
// collection). Callers match them with base::Is, also through wrapping; the
// texts are the vault's own.
#pragma once

#include "base/error.h"

namespace cspvault {

// ---- Values other packages react to ------------------------------------------------
// An expectation of a commit did not hold; reread and retry. Returned unwrapped.
inline const base::FixedError ErrExpectationConflict{"portable vault expectation conflict"};
// The head may or may not have taken effect; the store is blocked until it is
// closed and the vault opened again.
inline const base::FixedError ErrPublicationOutcomeUnknown{
    "portable vault publication outcome unknown"};
// The vault was written in an outdated format.
inline const base::FixedError ErrResetRequired{
    "Die Entwicklungsdaten verwenden ein veraltetes Format. Bitte Entwicklungsdaten "
    "zurücksetzen."};
inline const base::FixedError ErrVaultClosed{"portable vault is closed"};
// A selector, process scope factory or commit gate called back into the store
// that runs it; it would wait on a lock its own caller holds.
inline const base::FixedError ErrReentrantCall{"portable vault re-entrant call refused"};

// ---- Create and open ---------------------------------------------------------------
// Open of a root that a create left unfinished (no head, nothing but what a
// create writes before it): it holds no user data, and Create makes the vault
// there anew.
inline const base::FixedError ErrIncompleteVault{"portable vault was never completely created"};
inline const base::FixedError ErrEncodeHeader{"encode portable vault header"};
inline const base::FixedError ErrMultipleHeaderChecks{"multiple portable vault header checks"};
inline const base::FixedError ErrHeaderCheckMissing{"portable vault header check missing"};
inline const base::FixedError ErrOpenPassphraseOrHeaderCheck{
    "portable vault passphrase or header check rejected"};
inline const base::FixedError ErrMalformedHeadFileName{"malformed portable vault head filename"};
inline const base::FixedError ErrActiveManifestMetadata{
    "active portable vault manifest metadata rejected"};
inline const base::FixedError ErrActiveManifest{"active portable vault manifest rejected"};
inline const base::FixedError ErrActiveRecord{"active portable vault record rejected"};
inline const base::FixedError ErrCleanUnreachable{"clean portable vault unreachable files"};

// ---- Reads and process scopes ------------------------------------------------------
inline const base::FixedError ErrBoundedRead{"bounded coherent Vault read required"};
inline const base::FixedError ErrReadRecord{"coherent Vault read record rejected"};
inline const base::FixedError ErrReadExceedsBound{"coherent Vault read exceeds bound"};
inline const base::FixedError ErrBoundedSelectedRead{
    "bounded coherent selected Vault read required"};
inline const base::FixedError ErrSelectedClass{"coherent selected Vault class rejected"};
inline const base::FixedError ErrCandidateSetBound{
    "coherent selected Vault candidate set exceeds bound"};
inline const base::FixedError ErrGraphBound{"coherent selected Vault graph exceeds bound"};
inline const base::FixedError ErrProcessScope{"portable vault process scope rejected"};
inline const base::FixedError ErrProcessScopeLimit{"portable vault process scope limit reached"};

// ---- Commit ------------------------------------------------------------------------
inline const base::FixedError ErrBoundedCommit{"bounded portable vault commit rejected"};
inline const base::FixedError ErrGuardedCommit{"guarded portable vault commit rejected"};
inline const base::FixedError ErrCommitDeadline{"portable vault commit deadline exceeded"};
inline const base::FixedError ErrEmptyTransaction{"empty portable vault transaction"};
inline const base::FixedError ErrExpectationRejected{"portable vault expectation rejected"};
inline const base::FixedError ErrDuplicateExpectation{"duplicate portable vault expectation"};
inline const base::FixedError ErrPutRejected{"portable vault put rejected"};
inline const base::FixedError ErrDuplicatePut{"duplicate portable vault put"};
inline const base::FixedError ErrPutTombstoned{"portable vault put targets tombstoned record"};
inline const base::FixedError ErrDeleteRejected{"portable vault delete rejected"};
inline const base::FixedError ErrDuplicateDelete{"duplicate portable vault delete"};
inline const base::FixedError ErrPutDeleteConflict{"portable vault put/delete conflict"};
inline const base::FixedError ErrDeleteMissing{"portable vault delete target missing"};
inline const base::FixedError ErrGenerationExhausted{"portable vault generation exhausted"};
inline const base::FixedError ErrRecordGenerationExhausted{
    "portable vault record generation exhausted"};
inline const base::FixedError ErrGateClosed{"portable vault commit gate closed"};
inline const base::FixedError ErrGateCleanup{"portable vault commit gate cleanup failed"};

// ---- Garbage collection ------------------------------------------------------------
inline const base::FixedError ErrCollectionRejected{"portable Vault garbage collection rejected"};
inline const base::FixedError ErrEligibilityRejected{
    "portable Vault tombstone eligibility rejected"};
inline const base::FixedError ErrDuplicateEligibility{
    "duplicate portable Vault tombstone eligibility"};
inline const base::FixedError ErrEligibleStillLive{"portable Vault eligible record is still live"};
inline const base::FixedError ErrTombstonePurposeMismatch{
    "portable Vault tombstone purpose mismatch"};

}  // namespace cspvault
