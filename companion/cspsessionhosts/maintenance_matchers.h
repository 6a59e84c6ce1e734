// Whether what a controller asks for is exactly this run's maintenance grant:
// the checks with which the local consent prompts (console, window, Mobile)
// decide before they show or accept a Join, a Login, a prepared
// reconciliation or a cooperative admission. They hold no state, never fail
// and answer false for anything else. The window's times are reduced to whole
// Unix milliseconds before they are compared (maintenance_grant.h).
#pragma once

#include <optional>
#include <string_view>

#include "companion/cspjoinflow/manager.h"
#include "companion/cspsessionhosts/cooperative_admission.h"
#include "companion/cspsessionhosts/maintenance_grant.h"

namespace cspsessionhosts {

inline constexpr std::string_view kMaintenanceJoinProfile = "link_join_v1";
inline constexpr std::string_view kMaintenanceLoginProfile = "link_login_v1";
inline constexpr std::string_view kReconcilePreparedMode = "RECONCILE_PREPARED";

// The candidate carries this grant under `profile`: a named controller whose
// fingerprint is its identity, the realm, the requested and effective grant
// hashes equal to the grant digest, a consent transcript, the endpoint and
// companion, and every grant field and both times exactly the grant's. A
// Login may instead carry its attachment's earlier window while that window
// still holds at `authorizedAt` and ends no later than `expiresAt`.
bool maintenanceProductCandidateMatches(cspcompanionrecords::MaintenanceInstant authorizedAt,
                                        cspcompanionrecords::MaintenanceInstant expiresAt,
                                        std::string_view profile,
                                        const CooperativeCandidateOverview& candidate);

// A Join: no attachment and no consent record yet, profile "link_join_v1".
bool MaintenanceProductJoinCandidateMatches(cspcompanionrecords::MaintenanceInstant authorizedAt,
                                            cspcompanionrecords::MaintenanceInstant expiresAt,
                                            const CooperativeCandidateOverview& candidate);

// A Login: an attachment and its consent record, profile "link_login_v1".
bool MaintenanceProductLoginCandidateMatches(cspcompanionrecords::MaintenanceInstant authorizedAt,
                                             cspcompanionrecords::MaintenanceInstant expiresAt,
                                             const CooperativeCandidateOverview& candidate);

// A prepared reconciliation's offer: mode "RECONCILE_PREPARED", both parties
// named with valid public IDs and fingerprints, both grant digests the
// grant's, and an offer expiry after the authorisation time and at most the
// window's end.
bool MaintenanceProductReconciliationOfferMatches(
    cspcompanionrecords::MaintenanceInstant authorizedAt,
    cspcompanionrecords::MaintenanceInstant expiresAt, const cspjoinflow::OfferSummary& offer);

// A cooperative prompt (none: false) with a confirmation, the pilot enabled
// for 2 or 3 attachments with its warning, at least one and fewer than the
// maximum active attachments, each named, with a valid public ID, a profile
// and a live state, and a candidate equal to `expected` in every field.
bool MaintenanceProductCooperativePromptMatches(const CooperativeAdmissionPrompt* prompt,
                                                const CooperativeCandidateOverview& expected);
// The same for a prompt's optional cooperative part.
inline bool MaintenanceProductCooperativePromptMatches(
    const std::optional<CooperativeAdmissionPrompt>& prompt,
    const CooperativeCandidateOverview& expected) {
  return MaintenanceProductCooperativePromptMatches(prompt ? &*prompt : nullptr, expected);
}

}  // namespace cspsessionhosts
