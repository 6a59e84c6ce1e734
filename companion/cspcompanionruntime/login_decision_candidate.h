// loginDecisionCandidate: the first step of a Login's decision
// (login_decision.h), the offer's admission candidate projected under the
// supervisor's boot generation, kept apart so that the decision itself needs
// no more of the supervisor than its name.
#pragma once

#include "base/error.h"
#include "base/wall_time.h"
#include "companion/csploginflow/manager.h"
#include "companion/cspsessionhosts/login_host_candidate.h"

namespace attachsupervisor {
class CompanionSupervisor;
}  // namespace attachsupervisor

namespace cspcompanionruntime {

// The manager's admission candidate for the offer at `now`, projected by
// authenticatedLoginCandidateOverview for the supervisor's boot generation;
// either step's error unchanged.
base::Result<cspsessionhosts::LoginCandidateProjection> loginDecisionCandidate(
    const attachsupervisor::CompanionSupervisor& supervisor, csploginflow::Manager& manager,
    const csploginflow::OfferSummary& offer, base::WallTime now);

}  // namespace cspcompanionruntime
