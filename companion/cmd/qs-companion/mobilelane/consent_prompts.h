// The lane's forms of the runtime's records: the join and login consent
// prompts as the parent receives them, and the controller's presentation
// card between the local access package's record and the lane's value.
//
// The prompts are written by the runtime's own prompt JSON (one encoding for
// both callers); the lane's encoding rules (prompt_encoding.h) are the same
// rules. The card check is the local access package's full validation.
#pragma once

#include <optional>

#include "companion/cmd/qs-companion/mobilelane/lane.h"
#include "companion/cmd/qs-companion/mobilelane/prompt_encoding.h"
#include "companion/cspcompanionruntime/join_host_types.h"
#include "companion/cspcompanionruntime/login_host_types.h"
#include "companion/csplocalaccess/presentation_card.h"

namespace mobilelane {

// The encoded prompt with the code the lane checks before a local consent.
MobileJoinPrompt EncodeJoinPrompt(const cspcompanionruntime::JoinConsentPrompt& prompt);
// The encoded prompt with the controller name the lane checks.
MobileLoginPrompt EncodeLoginPrompt(const cspcompanionruntime::LoginConsentPrompt& prompt);

// The card as the lane carries it (an absent image becomes empty) and back
// (an empty image becomes absent).
MobilePresentationCard MobileCard(const csplocalaccess::PresentationCard& card);
csplocalaccess::PresentationCard LocalCard(const MobilePresentationCard& card);

// The lane's card check: the local access package's validation of the card.
bool ValidMobileCard(const MobilePresentationCard& card);

}  // namespace mobilelane
