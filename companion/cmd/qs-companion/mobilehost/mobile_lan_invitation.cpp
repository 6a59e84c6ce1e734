// The Mobile LAN listener's wormhole invitation.
#include "companion/cmd/qs-companion/mobilehost/mobile_lan_invitation.h"

#include <cstdint>
#include <utility>

#include "base/bytes.h"
#include "base/error.h"
#include "companion/cmd/qs-companion/productinvitation/invitation_payload.h"
#include "companion/cmd/qs-companion/productinvitation/product_invitation.h"
#include "companion/cspwormhole/connection_data.h"
#include "companion/cspwormhole/time.h"

namespace mobilehost {
namespace {

cspwormhole::Time invitationTime(base::WallTime t) {
  base::Result<std::int64_t> ns = t.UnixNanos();
  return ns ? cspwormhole::Time::FromUnixNanos(*ns) : cspwormhole::Time();
}

}  // namespace

void startMobileLANInvitation(const base::Context& ctx, const std::string& computerID,
                              const std::string& listenAddress, const std::string& password,
                              base::WallTime windowEnd, const std::function<base::WallTime()>& now,
                              const std::string& viewPath,
                              std::shared_ptr<productinvitation::productInvitation>& invitation) {
  base::Result<std::string> address = productinvitation::invitationLANAddress(listenAddress);
  if (!address) return;
  cspwormhole::Clock clock = [now] { return invitationTime(now()); };
  base::Result<cspwormhole::ConnectionData> payload = productinvitation::newCompanionInvitationAt(
      computerID, *address, base::AsBytes(password), cspwormhole::kSearchDirectLANIdentity,
      invitationTime(windowEnd), clock());
  if (!payload) return;
  invitation = productinvitation::startProductInvitationWithTimeSource(
      ctx, viewPath, invitationTime(windowEnd), "", std::move(*payload), clock);
}

}  // namespace mobilehost
