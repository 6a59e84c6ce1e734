#include "companion/csplocalpackage/product_relay_rendezvous.h"

#include "companion/cspcompanionrecords/active_product_connection.h"
#include "companion/cspcompanionrecords/package_registry_time.h"
#include "companion/cspcompanionrecords/product_failure.h"
#include "companion/cspcompanionrecords/product_relay_ticket.h"
#include "companion/csplocalpackage/local_package.h"
#include "companion/csplocalpackage/product_post_join_endpoints.h"
#include "companion/cspregistryv2/client_operations.h"
#include "companion/csprelay/product_open.h"

namespace csplocalpackage {

base::Result<std::unique_ptr<cspcarrier::Conn>> LocalPackage::openProductInitialRelay(
    const base::Context& ctx,
    const std::shared_ptr<cspcompanionrecords::activeProductConnection>& connection) {
  if (!connection || ctx.Done()) return base::Fail(ErrProductRelayUnavailable);
  cspconnectioninfo::VerifiedTrust trust;
  cspcompanionrecords::activeIssuanceLease lease;
  std::shared_ptr<cspregistryv2::Client> client;
  std::shared_ptr<cspcompanionrecords::productEndpointAdmission> endpointAdmission;
  cspproductrelease::Verified release;
  {
    std::lock_guard lock(connectionMu_);
    if (!runningConnections_.contains(connection) || !connection->claimed ||
        connection->initialRelayStarted || !connection->postJoin)
      return base::Fail(ErrProductRelayUnavailable);
    client = connection->postJoin->registryClient();
    if (!client) return base::Fail(ErrProductRelayUnavailable);
    // One attempt per connection, whatever follows.
    connection->initialRelayStarted = true;
    trust = connection->trust;
    lease = connection->lease;
    endpointAdmission = connection->endpointAdmission;
    release = connection->productRelease;
  }
  // A producer package of an external scope reaches its ticket only through
  // the admission the scope's origin authorized; the companion's own proof
  // serves every other package.
  if (!endpointAdmission && hasExternalRegistrySelection())
    return base::Fail(ErrExternalEndpointGrantOwnerUnavailable);

  if (base::Error err = requireCurrentProductConnection(connection, true, lease))
    return base::Fail(err);

  base::Result<cspregistryv2::PreparedRendezvousTicket> prepared =
      base::Fail(cspcompanionrecords::ErrProductRelayTicketUnavailable);
  if (endpointAdmission) {
    prepared = endpointAdmission->prepareTicket(ctx, *client);
  } else {
    auto proof = prepareProductEndpointProof(ctx, connection, true);
    if (!proof) {
      prepared = base::Fail(proof.error());
    } else {
      prepared = cspregistryv2::PrepareRendezvousTicket(*client, *proof);
      base::Wipe(*proof);
    }
  }
  if (!prepared)
    return base::Fail(cspcompanionrecords::safeProductFailureCategory(
        prepared.error(), cspcompanionrecords::newProductConnectionStageError("ticket_prepare")));

  auto authorization = cspcompanionrecords::executeProductRelayTicket(
      ctx, [&] { return cspregistryv2::ExecuteRendezvousTicket(*client, ctx, *prepared); });
  if (!authorization) return base::Fail(authorization.error());

  if (requireCurrentProductConnection(connection, true, lease))
    return base::Fail(ErrProductRelayAuthorityUnavailable);

  const base::WallTime now = registryTime_ ? registryTime_->now() : base::WallTime();
  auto admission = productRelayAdmission(now, release);
  if (!admission) return base::Fail(ErrRelayProductAdmissionUnavailable);

  auto channel = openProductRelayChannel(
      ctx, *client, {std::move(trust), std::move(*authorization), std::move(*admission)});
  if (!channel)
    return base::Fail(cspcompanionrecords::safeProductFailureCategory(
        channel.error(), ErrProductRelayChannelRejected));
  return channel;
}

base::Result<std::unique_ptr<cspcarrier::Conn>> LocalPackage::openProductRelayChannel(
    const base::Context& ctx, const cspregistryv2::Client& client,
    const productRelayChannelMaterial& material) {
  auto capability = newRelayPossessionCapability();
  if (!capability) return base::Fail(ErrRelayPossessionUnavailable);
  return csprelay::openProduct(ctx, client, std::move(*capability), material.trust,
                               material.authorization, &material.admission);
}

}  // namespace csplocalpackage
