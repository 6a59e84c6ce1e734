#include "companion/cspsessionhosts/join_consent_ask.h"

#include <utility>

#include "companion/cspcarrier/consent_read_ahead.h"
#include "companion/cspsessionhosts/join_host_helpers.h"
#include "companion/cspsessionhosts/join_run_callbacks.h"

namespace cspsessionhosts {

// 13. The local person, while the connection watches for a peer that
// gives up.
std::tuple<std::string, std::string, bool, base::Error> askJoinConsent(
    const base::CancelableContext& decision, const LocalJoinConsent& local,
    cspcarrier::Conn* connection, const std::shared_ptr<LocalAccessSelection>& selection,
    const std::optional<csplocalaccess::PresentationCard>& card,
    const cspjoinflow::OfferSummary& offer, const std::string& sas,
    const std::array<std::uint8_t, 32>& transcript, CooperativeCandidateOverview candidate,
    const std::optional<CooperativeAdmissionPrompt>& cooperative, int attached) {
  if (auto* readAhead = dynamic_cast<cspcarrier::PendingConsentReadAhead*>(connection)) {
    if (readAhead->BeginPendingConsentReadAhead().err)
      return {"", "", false, ErrJoinPendingConsentTransportUnavailable};
  }
  JoinConsentPrompt prompt;
  prompt.Card = card;
  prompt.Offer = offer;
  prompt.SAS = sas;
  prompt.Transcript = transcript;
  prompt.Candidate = std::move(candidate);
  prompt.Cooperative = cooperative;
  prompt.Reconciliation = false;
  prompt.Access = selection;
  prompt.OtherConnections = attached;
  return invokeLocalJoinConsent(decision.ctx, local, prompt);
}

}  // namespace cspsessionhosts
