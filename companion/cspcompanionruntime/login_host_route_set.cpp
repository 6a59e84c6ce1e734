#include "companion/cspcompanionruntime/login_host_route_set.h"

#include <memory>
#include <utility>

#include "base/bytes.h"
#include "companion/csppostjoin/prepared_route_set.h"
#include "companion/cspsupervisor/postjoin_route_set.h"

namespace cspcompanionruntime {

cspsupervisor::RouteSetRestorer loginHostRouteSetRestorer() {
  return [](base::ByteView routeSet, base::ByteView context, base::ByteView binding,
            base::ByteView authority,
            base::ByteView key) -> base::Result<std::unique_ptr<cspsupervisor::PreparedRouteSet>> {
    auto restored =
        csppostjoin::RestorePreparedRouteSet(routeSet, context, binding, authority, key);
    if (!restored) return base::Fail(restored.error());
    return std::make_unique<cspsupervisor::PostJoinRouteSet>(std::move(*restored));
  };
}

}  // namespace cspcompanionruntime
