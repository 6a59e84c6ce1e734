// The best-effort wormhole invitation of a Mobile LAN listener: its view goes
// to "lan-wormhole-access.json" beside the LAN access file.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/wall_time.h"

namespace productinvitation {
class productInvitation;
}  // namespace productinvitation

namespace mobilehost {

// Starts the invitation of a listener on `listenAddress` until `windowEnd`,
// timed by `now`, with its view at `viewPath`, and keeps it in
// `invitation`. Leaves `invitation` as it is
// when the address cannot be announced or the payload cannot be made (LAN
// access works without an invitation).
void startMobileLANInvitation(const base::Context& ctx, const std::string& computerID,
                              const std::string& listenAddress, const std::string& password,
                              base::WallTime windowEnd, const std::function<base::WallTime()>& now,
                              const std::string& viewPath,
                              std::shared_ptr<productinvitation::productInvitation>& invitation);

}  // namespace mobilehost
