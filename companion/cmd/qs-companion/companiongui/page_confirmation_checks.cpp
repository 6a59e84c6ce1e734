#include "companion/cmd/qs-companion/companiongui/page_confirmation_checks.h"

#include "companion/cspsessionhosts/join_host_types.h"
#include "companion/cspsessionhosts/login_host_types.h"
#include "companion/cspsessionhosts/maintenance_matchers.h"

namespace companiongui {

bool pageJoinPromptMatches(cspcompanionrecords::MaintenanceInstant start,
                           cspcompanionrecords::MaintenanceInstant end,
                           const cspsessionhosts::JoinConsentPrompt& prompt) {
  const bool matches =
      prompt.Reconciliation
          ? cspsessionhosts::MaintenanceProductReconciliationOfferMatches(start, end, prompt.Offer)
          : cspsessionhosts::MaintenanceProductJoinCandidateMatches(start, end, prompt.Candidate);
  return matches && !prompt.SAS.empty() &&
         (!prompt.Cooperative || cspsessionhosts::MaintenanceProductCooperativePromptMatches(
                                     prompt.Cooperative, prompt.Candidate));
}

bool pageLoginPromptMatches(cspcompanionrecords::MaintenanceInstant start,
                            cspcompanionrecords::MaintenanceInstant end,
                            const cspsessionhosts::LoginConsentPrompt& prompt) {
  return cspsessionhosts::MaintenanceProductLoginCandidateMatches(start, end, prompt.Candidate) &&
         (!prompt.Cooperative || cspsessionhosts::MaintenanceProductCooperativePromptMatches(
                                     prompt.Cooperative, prompt.Candidate));
}

}  // namespace companiongui
