// The fixed errors of the enrollment graph checks, login resolution and
// channel commits. Resolve reports every failure as ErrLoginUnavailable; the
// finer texts stay inside the store (tests match them through
// vault_login_store_testing.h).
#pragma once

#include "base/error.h"

namespace cspsupervisor {

// ---- Enrollment state metadata and route state -----------------------------------
inline const base::Error ErrStateMetadata =
    base::Error::Fixed("enrollment state metadata rejected");
inline const base::Error ErrStateRecordID =
    base::Error::Fixed("enrollment state record ID rejected");
inline const base::Error ErrRouteFields = base::Error::Fixed("persisted RouteSet fields rejected");
inline const base::Error ErrRouteRestore = base::Error::Fixed("persisted RouteSet rejected");

// ---- Enrollment state graph, one per stage ---------------------------------------
inline const base::Error ErrGraphBinding = base::Error::Fixed("enrollment state binding rejected");
inline const base::Error ErrGraphConsent = base::Error::Fixed("enrollment state consent rejected");
inline const base::Error ErrGraphRouteState =
    base::Error::Fixed("enrollment state RouteSet graph rejected");
inline const base::Error ErrGraphWaiting =
    base::Error::Fixed("enrollment state waiting observation rejected");
inline const base::Error ErrGraphRouteBinding =
    base::Error::Fixed("enrollment state RouteSet binding rejected");
inline const base::Error ErrGraphExchange =
    base::Error::Fixed("enrollment state registration exchange rejected");
inline const base::Error ErrGraphRegistration =
    base::Error::Fixed("enrollment state registration record unavailable");
inline const base::Error ErrGraphUpload =
    base::Error::Fixed("enrollment state registration upload rejected");
inline const base::Error ErrGraphReceipt =
    base::Error::Fixed("enrollment state receipt unavailable");
inline const base::Error ErrGraphReceiptGraph =
    base::Error::Fixed("enrollment state receipt graph rejected");
inline const base::Error ErrGraphAckDeadline =
    base::Error::Fixed("enrollment state Ack deadline rejected");
inline const base::Error ErrGraphConsumedDeadline =
    base::Error::Fixed("enrollment state consumed Ack deadline rejected");
inline const base::Error ErrGraphTransition =
    base::Error::Fixed("enrollment state transition rejected");

// ---- Login resolution -------------------------------------------------------------
inline const base::Error ErrLoginUnavailable = base::Error::Fixed("login unavailable");
inline const base::Error ErrBindingUnavailable = base::Error::Fixed("binding unavailable");
inline const base::Error ErrBindingRejected = base::Error::Fixed("binding rejected");
inline const base::Error ErrBindingGraph = base::Error::Fixed("binding graph rejected");
inline const base::Error ErrConsentUnavailable = base::Error::Fixed("consent unavailable");
inline const base::Error ErrConsentRejected = base::Error::Fixed("consent rejected");
inline const base::Error ErrConsentGraph = base::Error::Fixed("consent graph rejected");
inline const base::Error ErrLoginIdentity = base::Error::Fixed("login identity unavailable");
inline const base::Error ErrRekeySlot = base::Error::Fixed("rekey slot unavailable");
inline const base::Error ErrAttachmentUnavailable = base::Error::Fixed("attachment unavailable");
inline const base::Error ErrEnrollmentRecoveryState =
    base::Error::Fixed("enrollment recovery state rejected");
inline const base::Error ErrSlotUnavailable = base::Error::Fixed("slot unavailable");
inline const base::Error ErrAttachmentQuery =
    base::Error::Fixed("enrollment attachment query rejected");
inline const base::Error ErrAttachmentGraph =
    base::Error::Fixed("enrollment attachment graph rejected");
inline const base::Error ErrDuplicateAttachment =
    base::Error::Fixed("duplicate enrollment attachment");
inline const base::Error ErrAttachmentState =
    base::Error::Fixed("enrollment attachment state unavailable");
inline const base::Error ErrAckDeadlineUnavailable =
    base::Error::Fixed("enrollment Ack deadline unavailable");
inline const base::Error ErrAckWindowLive =
    base::Error::Fixed("enrollment Ack window remains live");
inline const base::Error ErrRetainedReceipt =
    base::Error::Fixed("enrollment state missing for retained receipt");
// Resolution steps with no text of their own.
inline const base::Error ErrResolveIntent = base::Error::Fixed("login intent rejected");
inline const base::Error ErrResolveHead = base::Error::Fixed("login credential head rejected");
inline const base::Error ErrResolveRegistration =
    base::Error::Fixed("login registration record rejected");
inline const base::Error ErrResolveSetup = base::Error::Fixed("login server setup rejected");
inline const base::Error ErrResolveReceipt = base::Error::Fixed("login recovery receipt rejected");

// ---- Channel commits ----------------------------------------------------------------
inline const base::Error ErrSlotCommit = base::Error::Fixed("channel slot commit rejected");
inline const base::Error ErrSlotCAS = base::Error::Fixed("channel slot CAS conflict");
inline const base::Error ErrSlotBinding = base::Error::Fixed("channel slot binding unavailable");
inline const base::Error ErrSlotAuthorization =
    base::Error::Fixed("channel slot authorization graph unavailable");
inline const base::Error ErrChannelHead = base::Error::Fixed("channel credential head unavailable");
inline const base::Error ErrLegacyGeneration =
    base::Error::Fixed("legacy credential generation rejected");
inline const base::Error ErrLegacyAudit = base::Error::Fixed("legacy credential audit unavailable");
inline const base::Error ErrHeadChanged =
    base::Error::Fixed("channel credential head changed after login preparation");
inline const base::Error ErrHeadBinding =
    base::Error::Fixed("channel credential head binding rejected");
inline const base::Error ErrChannelEnrollment =
    base::Error::Fixed("channel enrollment state rejected");
inline const base::Error ErrRetirementGraph =
    base::Error::Fixed("expired enrollment retirement graph unavailable");
inline const base::Error ErrRetiredGraphUnavailable =
    base::Error::Fixed("retired credential graph unavailable");
inline const base::Error ErrRetiredGraphRejected =
    base::Error::Fixed("retired credential graph rejected");
inline const base::Error ErrRetiredAuditArchive =
    base::Error::Fixed("retired credential audit archive rejected");
inline const base::Error ErrPreviousSlot = base::Error::Fixed("previous channel slot unavailable");
inline const base::Error ErrActivatedHead =
    base::Error::Fixed("activated credential head rejected");

}  // namespace cspsupervisor
