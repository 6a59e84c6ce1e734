// The check of the invitation reply that the Mobile-started product host hands
// to a native caller: the short display code it shows and that code's expiry.
#pragma once

#include <string_view>

#include "companion/cspwormhole/time.h"

namespace productinvitation {

// An empty code is valid only with the zero expiry (no invitation on offer).
// A non-empty code is valid when `now` is set, the code is a valid display
// code and now < expiry <= now + 15 minutes.
bool validMobileInvitationReply(std::string_view code, cspwormhole::Time expiry,
                                cspwormhole::Time now);

}  // namespace productinvitation
