// The controller's presentation card between the local access package's
// record and the lane's value, and the lane's card check.
//
// The lane forwards the runtime's join and login prompt records as the
// runtime's own prompt JSON writes them (consent_prompt_json.h): one
// encoding for both callers, the same rules as prompt_encoding.h.
#pragma once

#include <optional>

#include "companion/cmd/qs-companion/mobilelane/prompt_encoding.h"
#include "companion/csplocalaccess/presentation_card.h"

namespace mobilelane {

// The card as the lane carries it (an absent image becomes empty) and back
// (an empty image becomes absent).
MobilePresentationCard MobileCard(const csplocalaccess::PresentationCard& card);
csplocalaccess::PresentationCard LocalCard(const MobilePresentationCard& card);

// The lane's card check: the local access package's validation of the card.
bool ValidMobileCard(const MobilePresentationCard& card);

}  // namespace mobilelane
