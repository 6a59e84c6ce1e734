#include "companion/csplocalpackage/post_join_owner_package.h"

#include "base/context.h"
#include "companion/attachsupervisor/ids.h"
#include "companion/cspcompanionrecords/status2_recovery_store.h"
#include "companion/csplocalpackage/product_post_join_endpoints.h"
#include "companion/csppostjoin/prepared_route_set.h"
#include "companion/cspregistryv2/client.h"
#include "companion/cspregistryv2/client_operations.h"
#include "companion/cspregistryv2/post_join_authorization.h"
#include "companion/cspregistryv2/post_join_prepared_routes.h"
#include "companion/cspregistryv2/post_join_ticket.h"

namespace csplocalpackage {

base::Result<cspregistryv2::IdentityChallenge> postJoinOwnerPackage::executePostJoinChallenge(
    const base::Context& ctx, const cspregistryv2::Client& client,
    const cspregistryv2::PreparedChallenge& prepared) {
  return cspregistryv2::ExecuteChallenge(client, ctx, prepared);
}

base::Result<cspregistryv2::PostJoinRelayAuthorization> postJoinOwnerPackage::executePostJoinTicket(
    const base::Context& ctx, const cspregistryv2::Client& client,
    const cspregistryv2::PreparedPostJoinTicket& prepared) {
  return cspregistryv2::ExecutePostJoinTicket(client, ctx, prepared);
}

base::Result<cspregistryv2::PreparedPostJoinTicket>
postJoinOwnerPackage::preparePrimaryPostJoinTicket(
    const cspregistryv2::Client& client, const csppostjoin::PreparedRouteSet& routes,
    base::ByteView privateKey, const cspregistryv2::PostJoinTicketParties& parties) {
  const cspregistryv2::RegistryRouteSet view(routes);
  return cspregistryv2::PreparePostJoinEndpointTicket(client, view, privateKey, parties);
}

base::Result<cspregistryv2::PreparedPostJoinTicket>
postJoinOwnerPackage::prepareRetryPostJoinTicket(
    const cspregistryv2::Client& client, const csppostjoin::PreparedRouteSet& routes,
    base::ByteView privateKey, const cspregistryv2::PostJoinTicketParties& parties) {
  const cspregistryv2::RegistryRouteSet view(routes);
  return cspregistryv2::PreparePostJoinRetryEndpointTicket(client, view, privateKey, parties);
}

base::Error postJoinOwnerPackage::putPostJoinStatus2Recovery(
    std::string_view expectedStage, base::WallTime now,
    const cspcompanionrecords::status2RecoveryWrite& next) {
  (void)expectedStage, (void)now, (void)next;
  return cspcompanionrecords::ErrStatus2PersistenceUnavailable;
}

base::Error postJoinOwnerPackage::retireInterruptedPostJoinStatus2Recovery(
    base::WallTime now, const attachsupervisor::AttachmentID& id,
    const std::array<std::uint8_t, 32>& routeDigest) {
  (void)now, (void)id, (void)routeDigest;
  return cspcompanionrecords::ErrStatus2InterruptedRetirementUnavailable;
}

base::Result<productPostJoinEndpoint> postJoinOwnerPackage::openRetryPostJoinEndpoint(
    const base::Context& ctx, const cspregistryv2::Client& client,
    const csppostjoin::PreparedRouteSet& routes, const productPostJoinEndpointMaterial& material) {
  (void)ctx, (void)client, (void)routes, (void)material;
  return base::Fail(ErrPostJoinRetryPossessionUnavailable);
}

}  // namespace csplocalpackage
