// What a Join or Login host shows of a candidate that asks for exactly a
// maintenance run's grant, for the tests of the consent prompts and their
// matchers: built from the run's consent for the window, so it carries the
// window's reduced times. Each test breaks one field of these.
#pragma once

#include "companion/attachsupervisor/attachment_overview.h"
#include "companion/cspcompanionruntime/cooperative_admission.h"
#include "companion/cspcompanionruntime/maintenance_grant.h"
#include "companion/cspjoinflow/manager.h"

namespace cspcompanionruntime::testing {

Hash32 filledHash(std::uint8_t b);

// A new candidate (no attachment, no consent record), profile "link_join_v1",
// named "Controller".
CooperativeCandidateOverview maintenanceJoinCandidate(MaintenanceInstant at,
                                                      MaintenanceInstant until);
// The same as an existing attachment with its consent record, profile
// "link_login_v1".
CooperativeCandidateOverview maintenanceLoginCandidate(MaintenanceInstant at,
                                                       MaintenanceInstant until);
// A prepared reconciliation's offer of the grant expiring one minute after
// `at`, agent "Controller".
cspjoinflow::OfferSummary maintenanceReconciliationOffer(MaintenanceInstant at);
// An active attachment "First" in `state`.
attachsupervisor::AttachmentOverview maintenanceActiveAttachment(
    attachsupervisor::AttachmentState state);
// A second-controller prompt for `candidate`: the pilot on for 2, one
// connected attachment, the warning required, a confirmation.
CooperativeAdmissionPrompt maintenanceCooperativePrompt(
    const CooperativeCandidateOverview& candidate);

}  // namespace cspcompanionruntime::testing
