// The JSON form of the local consent prompts, for a parent process that is
// handed a prompt to show (the Mobile product lane).
//
// Members are named after the record fields and written in field order,
// compact, by the project's JSON writer. 32- and 16-byte values are arrays of
// that many integers 0 to 255; times are RFC 3339 UTC text with up to nine
// fractional digits (trailing zeros dropped; the zero time is
// "0001-01-01T00:00:00Z"); durations are integers of nanoseconds; public
// identities are integers; a list is an array, or null when empty (a list
// here has no absent state apart from empty); a missing record is null.
// A prompt's local access selection is never written; its card is "card",
// left out when absent, with each image ("avatar_png", "company_logo_png")
// left out when absent or empty.
#pragma once

#include <string>

#include "companion/cspsessionhosts/cooperative_admission.h"
#include "companion/cspsessionhosts/join_host_types.h"
#include "companion/cspsessionhosts/login_host_types.h"

namespace cspsessionhosts {

// {"card"?, "Offer", "SAS", "Transcript", "Candidate", "Cooperative",
// "Reconciliation", "OtherConnections"}.
std::string JoinConsentPromptJSON(const JoinConsentPrompt& prompt);

// {"Offer", "Candidate", "Cooperative", "OtherConnections"}; the offer's
// members are the login offer summary's fields in order.
std::string LoginConsentPromptJSON(const LoginConsentPrompt& prompt);

// The candidate and the cooperative prompt as members of a prompt.
std::string CooperativeCandidateOverviewJSON(const CooperativeCandidateOverview& candidate);
std::string CooperativeAdmissionPromptJSON(const CooperativeAdmissionPrompt* prompt);

}  // namespace cspsessionhosts
