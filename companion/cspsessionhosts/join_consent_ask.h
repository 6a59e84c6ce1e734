// askJoinConsent: the local person's answer to one Join run, the prompt step
// of the run's decision (join_run_decision.h; within the package, not part
// of its interface).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <tuple>

#include "base/context.h"
#include "base/error.h"
#include "companion/cspsessionhosts/join_host_types.h"

namespace cspcarrier {
class Conn;
}  // namespace cspcarrier

namespace cspsessionhosts {

class LocalAccessSelection;

// The answer of `local` (invokeLocalJoinConsent) under the decision's
// context, once a `connection` that can read ahead does so, so that a peer
// that gives up ends the decision meanwhile (a failed start:
// ErrJoinPendingConsentTransportUnavailable). (compared text, mechanism,
// allow, error).
std::tuple<std::string, std::string, bool, base::Error> askJoinConsent(
    const base::CancelableContext& decision, const LocalJoinConsent& local,
    cspcarrier::Conn* connection, const std::shared_ptr<LocalAccessSelection>& selection,
    const std::optional<csplocalaccess::PresentationCard>& card,
    const cspjoinflow::OfferSummary& offer, const std::string& sas,
    const std::array<std::uint8_t, 32>& transcript, CooperativeCandidateOverview candidate,
    const std::optional<CooperativeAdmissionPrompt>& cooperative, int attached);

}  // namespace cspsessionhosts
