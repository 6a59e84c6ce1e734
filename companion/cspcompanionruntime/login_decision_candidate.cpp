#include "companion/cspcompanionruntime/login_decision_candidate.h"

#include <expected>

#include "companion/attachsupervisor/companion_supervisor.h"
#include "companion/csploginflow/manager.h"

namespace cspcompanionruntime {

base::Result<cspsessionhosts::LoginCandidateProjection> loginDecisionCandidate(
    const attachsupervisor::CompanionSupervisor& supervisor, csploginflow::Manager& manager,
    const csploginflow::OfferSummary& offer, base::WallTime now) {
  auto candidate = manager.AdmissionCandidate(offer.OfferID, now);
  if (!candidate) return std::unexpected(candidate.error());
  return cspsessionhosts::authenticatedLoginCandidateOverview(supervisor.BootGeneration(),
                                                              *candidate);
}

}  // namespace cspcompanionruntime
