// LocalPackage as the post-join owner's port for the status-2 retry road
// (post_join_owner_package.h).
#include "companion/csplocalpackage/local_package.h"

#include "companion/cspcompanionrecords/status2_recovery_store.h"
#include "companion/csplocalpackage/product_post_join_endpoints.h"

namespace csplocalpackage {

base::Error LocalPackage::putPostJoinStatus2Recovery(
    std::string_view expectedStage, base::WallTime now,
    const cspcompanionrecords::status2RecoveryWrite& next) {
  cspvault::Store vault = vault_;  // a handle on the package's vault
  return cspcompanionrecords::putStatus2Recovery(vault, expectedStage, now, next);
}

base::Error LocalPackage::retireInterruptedPostJoinStatus2Recovery(
    base::WallTime now, const attachsupervisor::AttachmentID& id,
    const std::array<std::uint8_t, 32>& routeDigest) {
  cspvault::Store vault = vault_;
  return cspcompanionrecords::retireInterruptedStatus2Recovery(vault, now, id, routeDigest);
}

base::Result<productPostJoinEndpoint> LocalPackage::openRetryPostJoinEndpoint(
    const base::Context& ctx, const cspregistryv2::Client& client,
    const csppostjoin::PreparedRouteSet& routes, const productPostJoinEndpointMaterial& material) {
  return openProductPostJoinRetryEndpoint(ctx, client, routes, material);
}

}  // namespace csplocalpackage
