#include "companion/csplocalpackage/product_post_join_endpoints.h"

#include "companion/cspcompanionrecords/companion_identity.h"
#include "companion/cspcompanionrecords/product_relay_identity.h"
#include "companion/csplocalpackage/local_package.h"
#include "companion/csprelay/possession.h"
#include "companion/csprelay/post_join_open.h"

namespace csplocalpackage {

base::Result<std::shared_ptr<cspcarrier::Conn>> relayPostJoinWaiting::AwaitPaired(
    const base::Context& ctx) {
  auto paired = endpoint_.AwaitPaired(ctx);
  if (!paired) return base::Fail(paired.error());
  return std::shared_ptr<cspcarrier::Conn>(std::move(*paired));
}

base::Result<std::shared_ptr<csprelay::PossessionCapability>>
LocalPackage::newRelayPossessionCapability() {
  auto identity = cspcompanionrecords::companionIdentityMaterial(vault_, authority_.get());
  if (!identity) return base::Fail(ErrRelayPossessionUnavailable);
  auto capability =
      csprelay::NewPossessionCapability(identity->PrivateKey.view(), identity->Binding);
  // The capability keeps its own copy; ours goes now.
  identity->PrivateKey.Clear();
  return capability;
}

namespace {

using postJoinOpening = base::Result<csprelay::OpenedPostJoinEndpoint> (*)(
    const base::Context&, const cspregistryv2::Client&, const csppostjoin::PreparedRouteSet&,
    std::shared_ptr<csprelay::PossessionCapability>, const cspconnectioninfo::VerifiedTrust&,
    const cspregistryv2::PostJoinRelayAuthorization&, const cspproductadmission::Admission*);

}  // namespace

base::Result<productPostJoinEndpoint> LocalPackage::openProductPostJoinEndpointOn(
    const base::Context& ctx, const cspregistryv2::Client& client,
    const csppostjoin::PreparedRouteSet& routes, const productPostJoinEndpointMaterial& material,
    cspcompanionrecords::PostJoinEndpointRoute route) {
  const bool primary = route == cspcompanionrecords::PostJoinEndpointRoute::kPrimaryLogin;
  // The relay never sees an opening whose parties do not fit.
  if (base::Error err = cspcompanionrecords::checkPostJoinEndpointIdentities(
          material.requester, material.target, route))
    return base::Fail(err);
  auto capability = newRelayPossessionCapability();
  if (!capability)
    return base::Fail(primary ? ErrPostJoinRelayPossessionUnavailable
                              : ErrPostJoinRetryPossessionUnavailable);
  postJoinOpening open = &csprelay::OpenPostJoinEndpointWithProductAdmission;
  if (!primary) open = &csprelay::OpenPostJoinRetryEndpointWithProductAdmission;
  auto opened = open(ctx, client, routes, std::move(*capability), material.trust,
                     material.authorization, &material.admission);
  if (!opened) return base::Fail(opened.error());
  return productPostJoinEndpoint{
      std::make_shared<relayPostJoinWaiting>(std::move(opened->endpoint)),
      std::move(opened->observation)};
}

base::Result<productPostJoinEndpoint> LocalPackage::openProductPostJoinEndpoint(
    const base::Context& ctx, const cspregistryv2::Client& client,
    const csppostjoin::PreparedRouteSet& routes, const productPostJoinEndpointMaterial& material) {
  return openProductPostJoinEndpointOn(ctx, client, routes, material,
                                       cspcompanionrecords::PostJoinEndpointRoute::kPrimaryLogin);
}

base::Result<productPostJoinEndpoint> LocalPackage::openProductPostJoinRetryEndpoint(
    const base::Context& ctx, const cspregistryv2::Client& client,
    const csppostjoin::PreparedRouteSet& routes, const productPostJoinEndpointMaterial& material) {
  return openProductPostJoinEndpointOn(
      ctx, client, routes, material,
      cspcompanionrecords::PostJoinEndpointRoute::kStatus2NormalRetry);
}

}  // namespace csplocalpackage
