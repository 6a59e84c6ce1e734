#include "companion/cmd/qs-companion/productinvitation/mobile_invitation_reply.h"

#include "companion/cspwormhole/connection_data.h"
#include "companion/cspwormhole/words.h"

namespace productinvitation {

bool validMobileInvitationReply(std::string_view code, cspwormhole::Time expiry,
                                cspwormhole::Time now) {
  if (code.empty()) return expiry.IsZero();
  return !now.IsZero() && cspwormhole::ValidDisplayCode(code) && After(expiry, now) &&
         !After(expiry, now.Add(cspwormhole::kMaxInvitationLifetime));
}

}  // namespace productinvitation
