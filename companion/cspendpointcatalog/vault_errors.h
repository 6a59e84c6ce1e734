// The vault catalog's fixed error texts (those callers tell apart by identity
// are in vault.h). Tests match them with base::Is.
#pragma once

#include "base/error.h"

namespace cspendpointcatalog {

#define QS_ENDPOINT_ERROR(name, text) \
  inline const base::FixedError name { text }

// Stream creation, publication, polling, snapshot.
QS_ENDPOINT_ERROR(ErrStreamRejected, "endpoint catalog Vault stream rejected");
QS_ENDPOINT_ERROR(ErrInitializationCAS, "endpoint catalog Vault initialization CAS exhausted");
QS_ENDPOINT_ERROR(ErrPublishRejected, "endpoint availability Vault event rejected");
QS_ENDPOINT_ERROR(ErrSequenceExhausted, "endpoint catalog Vault sequence exhausted");
QS_ENDPOINT_ERROR(ErrChunkCapacity, "endpoint event chunk capacity exceeded");
QS_ENDPOINT_ERROR(ErrChunkReferenceMismatch, "endpoint event chunk reference mismatch");
QS_ENDPOINT_ERROR(ErrPublishCAS, "endpoint availability Vault publish CAS exhausted");
QS_ENDPOINT_ERROR(ErrPollRejected, "endpoint Vault event poll rejected");
QS_ENDPOINT_ERROR(ErrCursorAhead, "endpoint Vault event cursor ahead of stream");
QS_ENDPOINT_ERROR(ErrStreamUnavailable, "endpoint catalog Vault stream unavailable");
QS_ENDPOINT_ERROR(ErrStateMissing, "endpoint catalog Vault state missing");
QS_ENDPOINT_ERROR(ErrEventCompaction, "endpoint event compaction rejected");
QS_ENDPOINT_ERROR(ErrCompactEvent, "endpoint compact event rejected");
QS_ENDPOINT_ERROR(ErrRetiredChunkNoFinal, "retired endpoint catalog chunk has no final entries");

// Graph load and checks.
QS_ENDPOINT_ERROR(ErrOrphanChunks, "orphan endpoint catalog Vault chunks rejected");
QS_ENDPOINT_ERROR(ErrStateRecordType, "endpoint catalog Vault record type rejected");
QS_ENDPOINT_ERROR(ErrVaultState, "endpoint catalog Vault state rejected");
QS_ENDPOINT_ERROR(ErrVaultDigest, "endpoint catalog Vault digest rejected");
QS_ENDPOINT_ERROR(ErrEmptyWatermarks, "empty endpoint catalog Vault watermarks rejected");
QS_ENDPOINT_ERROR(ErrWatermarks, "endpoint catalog Vault watermarks rejected");
QS_ENDPOINT_ERROR(ErrChunkReference, "endpoint catalog Vault chunk reference rejected");
QS_ENDPOINT_ERROR(ErrChunkSlotReused, "endpoint catalog Vault chunk slot reused while retained");
QS_ENDPOINT_ERROR(ErrReferencedChunkMissing, "endpoint catalog referenced chunk missing");
QS_ENDPOINT_ERROR(ErrChunkRecordType, "endpoint catalog chunk record type rejected");
QS_ENDPOINT_ERROR(ErrChunkGraph, "endpoint catalog chunk graph rejected");
QS_ENDPOINT_ERROR(ErrOrphanChunk, "orphan endpoint catalog chunk rejected");
QS_ENDPOINT_ERROR(ErrChunkContinuity, "endpoint catalog chunk continuity rejected");
QS_ENDPOINT_ERROR(ErrTerminalEventMissing, "endpoint catalog terminal event missing");
QS_ENDPOINT_ERROR(ErrTerminalBinding, "endpoint catalog terminal event binding rejected");
QS_ENDPOINT_ERROR(ErrTerminalEntries, "endpoint catalog terminal entries rejected");
QS_ENDPOINT_ERROR(ErrVaultChunk, "endpoint catalog Vault chunk rejected");
QS_ENDPOINT_ERROR(ErrRetiredChunk, "retired endpoint catalog chunk rejected");
QS_ENDPOINT_ERROR(ErrActiveChunk, "active endpoint catalog chunk rejected");
QS_ENDPOINT_ERROR(ErrEventBatch, "endpoint catalog event batch rejected");
QS_ENDPOINT_ERROR(ErrChunkTransitionDigest, "endpoint catalog chunk transition digest rejected");

// Pruning and retirement.
QS_ENDPOINT_ERROR(ErrPruneRejected, "trusted endpoint catalog prune rejected");
QS_ENDPOINT_ERROR(ErrPruneClockBackwards, "trusted endpoint catalog clock moved backwards");
QS_ENDPOINT_ERROR(ErrPruneCAS, "endpoint catalog Vault prune CAS exhausted");
QS_ENDPOINT_ERROR(ErrRetirementRejected, "endpoint catalog Vault retirement rejected");
QS_ENDPOINT_ERROR(ErrRetirementLifecycleUnavailable,
                  "endpoint catalog Vault lifecycle unavailable for retirement");
QS_ENDPOINT_ERROR(ErrRetiredGraphLive, "retired endpoint catalog Vault graph remained live");
QS_ENDPOINT_ERROR(ErrActiveLostGraph, "active endpoint catalog Vault lifecycle lost graph");
QS_ENDPOINT_ERROR(ErrRetentionDeadlineEarly, "endpoint catalog retention deadline is too early");
QS_ENDPOINT_ERROR(ErrRetirementCAS, "endpoint catalog Vault retirement CAS exhausted");

// Lifecycle registry and rotation.
QS_ENDPOINT_ERROR(ErrLifecycleRecordType, "endpoint catalog Vault lifecycle record type rejected");
QS_ENDPOINT_ERROR(ErrLifecycleRecord, "endpoint catalog Vault lifecycle record rejected");
QS_ENDPOINT_ERROR(ErrLifecycle, "endpoint catalog Vault lifecycle rejected");
QS_ENDPOINT_ERROR(ErrLifecycleEntries, "endpoint catalog Vault lifecycle entries rejected");
QS_ENDPOINT_ERROR(ErrLifecycleBootMismatch, "endpoint catalog Vault lifecycle boot mismatch");
QS_ENDPOINT_ERROR(ErrLifecycleRetired, "endpoint catalog Vault lifecycle retired");
QS_ENDPOINT_ERROR(ErrLifecycleLimit, "endpoint catalog Vault lifecycle attachment limit reached");
QS_ENDPOINT_ERROR(ErrLifecycleUnavailable, "endpoint catalog Vault lifecycle unavailable");
QS_ENDPOINT_ERROR(ErrLifecycleAttachmentMissing,
                  "endpoint catalog Vault lifecycle attachment missing");
QS_ENDPOINT_ERROR(ErrLifecycleActivationCAS,
                  "endpoint catalog Vault lifecycle activation CAS exhausted");
QS_ENDPOINT_ERROR(ErrLifecycleMissing, "endpoint catalog Vault lifecycle missing");
QS_ENDPOINT_ERROR(ErrLifecycleStillActive, "endpoint catalog Vault lifecycle still active");
QS_ENDPOINT_ERROR(ErrRotationRejected, "endpoint catalog Vault lifecycle rotation rejected");
QS_ENDPOINT_ERROR(ErrRecoveryRejected, "endpoint catalog restart recovery rejected");
QS_ENDPOINT_ERROR(ErrRotationCAS, "endpoint catalog Vault lifecycle rotation CAS exhausted");

// Confirmation journal.
QS_ENDPOINT_ERROR(ErrConfirmationRequest, "endpoint confirmation request rejected");
QS_ENDPOINT_ERROR(ErrReservationCAS, "endpoint confirmation reservation CAS exhausted");
QS_ENDPOINT_ERROR(ErrConfirmCAS, "endpoint confirmation Vault CAS exhausted");
QS_ENDPOINT_ERROR(ErrAuthorityCAS, "endpoint confirmation authority CAS exhausted");
QS_ENDPOINT_ERROR(ErrJournalHeader, "endpoint confirmation journal rejected");
QS_ENDPOINT_ERROR(ErrJournalEntry, "endpoint confirmation current entry rejected");
QS_ENDPOINT_ERROR(ErrJournalAuthority, "endpoint confirmation authority rejected");
QS_ENDPOINT_ERROR(ErrJournalAuthorityEntry, "endpoint confirmation authority entry missing");
QS_ENDPOINT_ERROR(ErrJournalAuthorityNotMaximal,
                  "endpoint confirmation latest authority is not maximal");
QS_ENDPOINT_ERROR(ErrJournalRetiredAuthority, "endpoint confirmation retired authority is missing");

#undef QS_ENDPOINT_ERROR

}  // namespace cspendpointcatalog
