// What a Join or Login host shows of a candidate that asks for exactly a
// maintenance run's grant, for the tests of the consent prompts and their
// matchers: built from the run's consent for the window, so it carries the
// window's reduced times. Each test breaks one field of these.
#pragma once

#include "companion/attachsupervisor/attachment_overview.h"
#include "companion/cspjoinflow/manager.h"
#include "companion/cspsessionhosts/cooperative_admission.h"
#include "companion/cspsessionhosts/maintenance_grant.h"

namespace cspcompanionruntime::testing {

cspsessionhosts::Hash32 filledHash(std::uint8_t b);

// A new candidate (no attachment, no consent record), profile "link_join_v1",
// named "Controller".
cspsessionhosts::CooperativeCandidateOverview maintenanceJoinCandidate(
    cspcompanionrecords::MaintenanceInstant at, cspcompanionrecords::MaintenanceInstant until);
// The same as an existing attachment with its consent record, profile
// "link_login_v1".
cspsessionhosts::CooperativeCandidateOverview maintenanceLoginCandidate(
    cspcompanionrecords::MaintenanceInstant at, cspcompanionrecords::MaintenanceInstant until);
// A prepared reconciliation's offer of the grant expiring one minute after
// `at`, agent "Controller".
cspjoinflow::OfferSummary maintenanceReconciliationOffer(
    cspcompanionrecords::MaintenanceInstant at);
// An active attachment "First" in `state`.
attachsupervisor::AttachmentOverview maintenanceActiveAttachment(
    attachsupervisor::AttachmentState state);
// A second-controller prompt for `candidate`: the pilot on for 2, one
// connected attachment, the warning required, a confirmation.
cspsessionhosts::CooperativeAdmissionPrompt maintenanceCooperativePrompt(
    const cspsessionhosts::CooperativeCandidateOverview& candidate);

}  // namespace cspcompanionruntime::testing
