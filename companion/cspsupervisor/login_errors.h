// The fixed errors of the enrollment graph checks, login resolution and
// channel commits. Resolve reports every failure as ErrLoginUnavailable; the
// finer texts stay inside the store (tests match them through
// vault_login_store_testing.h).
#pragma once

#include "base/error.h"

namespace cspsupervisor {

// ---- Enrollment state metadata and route state -----------------------------------
inline const base::FixedError ErrStateMetadata{"enrollment state metadata rejected"};
inline const base::FixedError ErrStateRecordID{"enrollment state record ID rejected"};
inline const base::FixedError ErrRouteFields{"persisted RouteSet fields rejected"};
inline const base::FixedError ErrRouteRestore{"persisted RouteSet rejected"};

// ---- Enrollment state graph, one per stage ---------------------------------------
inline const base::FixedError ErrGraphBinding{"enrollment state binding rejected"};
inline const base::FixedError ErrGraphConsent{"enrollment state consent rejected"};
inline const base::FixedError ErrGraphRouteState{"enrollment state RouteSet graph rejected"};
inline const base::FixedError ErrGraphWaiting{"enrollment state waiting observation rejected"};
inline const base::FixedError ErrGraphRouteBinding{"enrollment state RouteSet binding rejected"};
inline const base::FixedError ErrGraphExchange{"enrollment state registration exchange rejected"};
inline const base::FixedError ErrGraphRegistration{
    "enrollment state registration record unavailable"};
inline const base::FixedError ErrGraphUpload{"enrollment state registration upload rejected"};
inline const base::FixedError ErrGraphReceipt{"enrollment state receipt unavailable"};
inline const base::FixedError ErrGraphReceiptGraph{"enrollment state receipt graph rejected"};
inline const base::FixedError ErrGraphAckDeadline{"enrollment state Ack deadline rejected"};
inline const base::FixedError ErrGraphConsumedDeadline{
    "enrollment state consumed Ack deadline rejected"};
inline const base::FixedError ErrGraphTransition{"enrollment state transition rejected"};

// ---- Login resolution -------------------------------------------------------------
inline const base::FixedError ErrLoginUnavailable{"login unavailable"};
inline const base::FixedError ErrBindingUnavailable{"binding unavailable"};
inline const base::FixedError ErrBindingRejected{"binding rejected"};
inline const base::FixedError ErrBindingGraph{"binding graph rejected"};
inline const base::FixedError ErrConsentUnavailable{"consent unavailable"};
inline const base::FixedError ErrConsentRejected{"consent rejected"};
inline const base::FixedError ErrConsentGraph{"consent graph rejected"};
inline const base::FixedError ErrLoginIdentity{"login identity unavailable"};
inline const base::FixedError ErrRekeySlot{"rekey slot unavailable"};
inline const base::FixedError ErrAttachmentUnavailable{"attachment unavailable"};
inline const base::FixedError ErrEnrollmentRecoveryState{"enrollment recovery state rejected"};
inline const base::FixedError ErrSlotUnavailable{"slot unavailable"};
inline const base::FixedError ErrAttachmentQuery{"enrollment attachment query rejected"};
inline const base::FixedError ErrAttachmentGraph{"enrollment attachment graph rejected"};
inline const base::FixedError ErrDuplicateAttachment{"duplicate enrollment attachment"};
inline const base::FixedError ErrAttachmentState{"enrollment attachment state unavailable"};
inline const base::FixedError ErrAckDeadlineUnavailable{"enrollment Ack deadline unavailable"};
inline const base::FixedError ErrAckWindowLive{"enrollment Ack window remains live"};
inline const base::FixedError ErrRetainedReceipt{"enrollment state missing for retained receipt"};
// Resolution steps with no text of their own.
inline const base::FixedError ErrResolveIntent{"login intent rejected"};
inline const base::FixedError ErrResolveHead{"login credential head rejected"};
inline const base::FixedError ErrResolveRegistration{"login registration record rejected"};
inline const base::FixedError ErrResolveSetup{"login server setup rejected"};
inline const base::FixedError ErrResolveReceipt{"login recovery receipt rejected"};

// ---- Channel commits ----------------------------------------------------------------
inline const base::FixedError ErrSlotCommit{"channel slot commit rejected"};
inline const base::FixedError ErrSlotCAS{"channel slot CAS conflict"};
inline const base::FixedError ErrSlotBinding{"channel slot binding unavailable"};
inline const base::FixedError ErrSlotAuthorization{"channel slot authorization graph unavailable"};
inline const base::FixedError ErrChannelHead{"channel credential head unavailable"};
inline const base::FixedError ErrLegacyGeneration{"legacy credential generation rejected"};
inline const base::FixedError ErrLegacyAudit{"legacy credential audit unavailable"};
inline const base::FixedError ErrHeadChanged{
    "channel credential head changed after login preparation"};
inline const base::FixedError ErrHeadBinding{"channel credential head binding rejected"};
inline const base::FixedError ErrChannelEnrollment{"channel enrollment state rejected"};
inline const base::FixedError ErrRetirementGraph{"expired enrollment retirement graph unavailable"};
inline const base::FixedError ErrRetiredGraphUnavailable{"retired credential graph unavailable"};
inline const base::FixedError ErrRetiredGraphRejected{"retired credential graph rejected"};
inline const base::FixedError ErrRetiredAuditArchive{"retired credential audit archive rejected"};
inline const base::FixedError ErrPreviousSlot{"previous channel slot unavailable"};
inline const base::FixedError ErrActivatedHead{"activated credential head rejected"};

}  // namespace cspsupervisor
