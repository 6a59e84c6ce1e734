// Whether a Join or Login prompt that reaches the page's confirmations asks
// for exactly the session's maintenance window [start, end]: the checks the
// confirmations make before they publish a request to the page.
#pragma once

#include "companion/cspcompanionrecords/maintenance_instant.h"

namespace cspsessionhosts {
struct JoinConsentPrompt;
struct LoginConsentPrompt;
}  // namespace cspsessionhosts

namespace companiongui {

// A Join's candidate (a reconciliation's offer instead) matches the window,
// the prompt carries a SAS, and a cooperative part matches the candidate.
bool pageJoinPromptMatches(cspcompanionrecords::MaintenanceInstant start,
                           cspcompanionrecords::MaintenanceInstant end,
                           const cspsessionhosts::JoinConsentPrompt& prompt);
// A Login's candidate matches the window and a cooperative part matches the
// candidate.
bool pageLoginPromptMatches(cspcompanionrecords::MaintenanceInstant start,
                            cspcompanionrecords::MaintenanceInstant end,
                            const cspsessionhosts::LoginConsentPrompt& prompt);

}  // namespace companiongui
