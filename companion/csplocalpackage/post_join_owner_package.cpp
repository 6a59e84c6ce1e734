#include "companion/csplocalpackage/post_join_owner_package.h"

#include "companion/cspregistryv2/post_join_prepared_routes.h"

namespace csplocalpackage {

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

}  // namespace csplocalpackage
