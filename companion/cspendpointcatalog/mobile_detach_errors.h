// The fixed error texts of the mobile detach records, their coherent read,
// the start-up loader, the inventory, the target resolution, the detach effect
// and its clean-up. Callers and tests match them with base::Is.
#pragma once

#include "base/error.h"

namespace cspendpointcatalog {

#define QS_MOBILE_ERROR(name, text) \
  inline const base::FixedError name { text }

// Records and validators.
QS_MOBILE_ERROR(ErrMobileTargetSet, "mobile detach target set rejected");
QS_MOBILE_ERROR(ErrMobileState, "mobile detach state rejected");
QS_MOBILE_ERROR(ErrMobileTargetDigest, "mobile detach target digest rejected");
QS_MOBILE_ERROR(ErrMobileTargetBoot, "mobile detach target boot rejected");
QS_MOBILE_ERROR(ErrMobileOpenCleanupBits, "open mobile detach state has cleanup bits");
QS_MOBILE_ERROR(ErrMobileClosedState, "closed mobile detach state rejected");
QS_MOBILE_ERROR(ErrMobilePendingState, "pending mobile detach cleanup state rejected");
QS_MOBILE_ERROR(ErrMobileStateToken, "mobile detach state token rejected");
QS_MOBILE_ERROR(ErrMobileAuditIndex, "mobile detach audit index rejected");
QS_MOBILE_ERROR(ErrMobileAuditIndexEntry, "mobile detach audit index entry rejected");
QS_MOBILE_ERROR(ErrMobileAuditRetention, "committed mobile detach audit retention rejected");
QS_MOBILE_ERROR(ErrMobileReservedTime, "reserved mobile detach audit entry has time");
QS_MOBILE_ERROR(ErrMobileAuditStatus, "mobile detach audit index status rejected");
QS_MOBILE_ERROR(ErrMobileAuditRecord, "mobile detach audit record rejected");
QS_MOBILE_ERROR(ErrMobileConsumptionRecord, "mobile detach consumption record rejected");

// The coherent read.
QS_MOBILE_ERROR(ErrMobileVaultUnavailable, "mobile detach Vault unavailable");
QS_MOBILE_ERROR(ErrMobileCoherentRead, "mobile detach coherent Vault read failed");
QS_MOBILE_ERROR(ErrMobileFixedTombstoned, "mobile detach fixed record is tombstoned");
QS_MOBILE_ERROR(ErrMobileFixedIncoherent, "mobile detach fixed record snapshot is incoherent");
QS_MOBILE_ERROR(ErrMobileIndexBinding, "mobile detach audit index binding rejected");
QS_MOBILE_ERROR(ErrMobileStateBinding, "mobile detach state record binding rejected");
QS_MOBILE_ERROR(ErrMobileStateRecord, "mobile detach state record rejected");
QS_MOBILE_ERROR(ErrMobileStateGeneration, "mobile detach state generation rejected");
QS_MOBILE_ERROR(ErrMobileConsumptionSchema, "mobile detach consumption schema rejected");
QS_MOBILE_ERROR(ErrMobileDuplicateConsumption, "duplicate mobile detach consumption record");
QS_MOBILE_ERROR(ErrMobileFixedPurpose, "mobile detach fixed record purpose rejected");

// The graph check.
QS_MOBILE_ERROR(ErrMobileConsumptionLimit, "mobile detach consumption limit exceeded");
QS_MOBILE_ERROR(ErrMobileNoState, "mobile detach graph lacks authoritative state");
QS_MOBILE_ERROR(ErrMobileNoIndex, "mobile detach graph lacks audit index");
QS_MOBILE_ERROR(ErrMobileIndexTombstoned, "mobile detach audit index references tombstoned record");
QS_MOBILE_ERROR(ErrMobileReservedExists, "reserved mobile detach audit record already exists");
QS_MOBILE_ERROR(ErrMobileCommittedMismatch, "committed mobile detach audit index mismatch");
QS_MOBILE_ERROR(ErrMobileUnindexedAudit, "unindexed mobile detach audit record");
QS_MOBILE_ERROR(ErrMobileEffectTime, "mobile detach effect time rejected");
QS_MOBILE_ERROR(ErrMobileConsumptionMismatch,
                "mobile detach consumption does not match committed state");
QS_MOBILE_ERROR(ErrMobileAuditMissing, "mobile detach state audit transition missing");
QS_MOBILE_ERROR(ErrMobileAuditAuthority, "mobile detach current audit authority mismatch");
QS_MOBILE_ERROR(ErrMobileAuditTime, "mobile detach effect audit time mismatch");
QS_MOBILE_ERROR(ErrMobileReturnAuthority, "mobile detach return authority mismatch");
QS_MOBILE_ERROR(ErrMobileCleanupPredates, "mobile detach cleanup predates effect");
QS_MOBILE_ERROR(ErrMobilePersistentState, "mobile detach persistent state rejected");

// Start-up, inventory, target resolution.
QS_MOBILE_ERROR(ErrMobileStartupState, "mobile detach startup state rejected");
QS_MOBILE_ERROR(ErrMobileInventory, "Mobile detach catalog inventory rejected");
QS_MOBILE_ERROR(ErrMobileInventoryBoot, "Mobile detach catalog inventory boot mismatch");
QS_MOBILE_ERROR(ErrMobileInventoryIncomplete, "Mobile detach catalog inventory is incomplete");
QS_MOBILE_ERROR(ErrMobileInventoryPilot, "Mobile detach catalog inventory exceeds pilot limit");
QS_MOBILE_ERROR(ErrMobileResolution, "Mobile detach target resolution rejected");
QS_MOBILE_ERROR(ErrMobileCatalogAuthority, "Mobile detach catalog authority unavailable");
QS_MOBILE_ERROR(ErrMobileConfirmationAuthority, "Mobile detach confirmation authority unavailable");
QS_MOBILE_ERROR(ErrMobileStaleAuthority, "Mobile detach confirmation authority is stale");
QS_MOBILE_ERROR(ErrMobileTarget, "Mobile detach target rejected");

// The detach effect.
QS_MOBILE_ERROR(ErrMobileEffectAuthority, "Mobile detach effect authority rejected");
QS_MOBILE_ERROR(ErrMobileEffect, "Mobile detach effect rejected");
QS_MOBILE_ERROR(ErrMobileStreamSet, "Mobile detach stream set rejected");
QS_MOBILE_ERROR(ErrMobileStreamsVault, "Mobile detach streams do not share one Vault");
QS_MOBILE_ERROR(ErrMobileNotOpen, "Mobile detach persistent state is not OPEN");
QS_MOBILE_ERROR(ErrMobileLifecycle, "Mobile detach lifecycle unavailable");
QS_MOBILE_ERROR(ErrMobileLifecycleTarget, "Mobile detach lifecycle target unavailable");
QS_MOBILE_ERROR(ErrMobileCatalog, "Mobile detach catalog unavailable");
QS_MOBILE_ERROR(ErrMobileConfirmation, "Mobile detach confirmation unavailable");
QS_MOBILE_ERROR(ErrMobileGlobalInventory, "Mobile detach global catalog inventory unavailable");
QS_MOBILE_ERROR(ErrMobileGlobalIncomplete, "Mobile detach global target set is incomplete");
QS_MOBILE_ERROR(ErrMobileEffectTargetSet, "Mobile detach target set rejected");
QS_MOBILE_ERROR(ErrMobileEffectState, "Mobile detach effect state rejected");
QS_MOBILE_ERROR(ErrMobileConsumptionRetired, "Mobile detach consumption identity is retired");
QS_MOBILE_ERROR(ErrMobileAlreadyConsumed, "Mobile detach confirmation was already consumed");
QS_MOBILE_ERROR(ErrMobileAuditCapacity, "Mobile detach audit capacity exhausted");
QS_MOBILE_ERROR(ErrMobileAttemptRetired, "Mobile detach attempt identity is retired");
QS_MOBILE_ERROR(ErrMobileAttemptAuditExists, "Mobile detach attempt audit already exists");
QS_MOBILE_ERROR(ErrMobileAttemptSlotExists, "Mobile detach attempt audit slot already exists");
QS_MOBILE_ERROR(ErrMobileAuditIndexEffect, "Mobile detach audit index effect rejected");

// The catalog change.
QS_MOBILE_ERROR(ErrMobileTransition, "Mobile endpoint transition is unavailable");
QS_MOBILE_ERROR(ErrMobileCatalogSequence, "Mobile detach catalog sequence exhausted");
QS_MOBILE_ERROR(ErrMobileEventCapacity, "Mobile detach reserved event capacity exhausted");
QS_MOBILE_ERROR(ErrMobileCatalogEvent, "Mobile detach catalog event rejected");

// The clean-up.
QS_MOBILE_ERROR(ErrMobileCleanupAdvance, "Mobile detach cleanup advancement rejected");
QS_MOBILE_ERROR(ErrMobileCleanupState, "Mobile detach cleanup state unavailable");
QS_MOBILE_ERROR(ErrMobileCleanupOrder, "Mobile detach cleanup step is out of order");
QS_MOBILE_ERROR(ErrMobileCleanupIndex, "Mobile detach cleanup audit index unavailable");
QS_MOBILE_ERROR(ErrMobileCleanupReservation, "Mobile detach cleanup audit reservation rejected");
QS_MOBILE_ERROR(ErrMobileCleanupReservationMissing,
                "Mobile detach cleanup audit reservation missing");
QS_MOBILE_ERROR(ErrMobileCleanupIndexRejected, "Mobile detach cleanup audit index rejected");
QS_MOBILE_ERROR(ErrMobileCleanupStateRejected, "Mobile detach cleanup state rejected");

#undef QS_MOBILE_ERROR

}  // namespace cspendpointcatalog
