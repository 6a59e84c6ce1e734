// The relay authority of a running product connection (local_package.h):
// whether it is still the current, authorised one, and the issuance store's
// record that its initial relay opened.
#include <memory>
#include <mutex>

#include "base/error.h"
#include "companion/cspcompanionrecords/active_product_connection.h"
#include "companion/cspcompanionrecords/connection_issuance_store.h"
#include "companion/cspconnectioninfo/verified_connection.h"
#include "companion/csplocalpackage/local_package.h"
#include "companion/csplocalpackage/product_relay_rendezvous.h"
#include "companion/cspregistrytrust/store.h"

namespace csplocalpackage {

base::Error LocalPackage::requireCurrentProductConnection(
    const std::shared_ptr<cspcompanionrecords::activeProductConnection>& connection, bool claimed,
    const cspcompanionrecords::activeIssuanceLease& lease) {
  if (!issuance_ || !connection) return ErrProductConnectionAuthorityUnavailable;
  cspconnectioninfo::VerifiedTrust trust;
  cspconnectioninfo::VerifiedConnection verified;
  {
    std::lock_guard lock(connectionMu_);
    if (connection->claimed != claimed || !connection->postJoin)
      return ErrProductConnectionAuthorityUnavailable;
    const bool held =
        claimed ? runningConnections_.contains(connection) : connection_ == connection;
    if (!held) return ErrProductConnectionAuthorityUnavailable;
    trust = connection->trust;
    verified = connection->connection;
  }
  if (trustStore_.RequireCurrentVerified(trust)) return ErrProductConnectionAuthorityUnavailable;
  // The clocks are read under the connection's freshness lock.
  auto projection =
      verified.routeAuthoritySnapshotSampled(trust, issuance_->freshSampler(), kProductRelayRole);
  if (!projection || issuance_->requireActiveProjection(lease, projection->snapshot))
    return ErrProductConnectionAuthorityUnavailable;
  return base::Error();
}

base::Error LocalPackage::terminalizeOpenedProductRelay(
    const std::shared_ptr<cspcompanionrecords::activeProductConnection>& connection) {
  if (!issuance_ || !connection) return ErrOpenedRelayOwnerAuthorityUnavailable;
  cspconnectioninfo::VerifiedTrust trust;
  cspconnectioninfo::VerifiedConnection verified;
  cspcompanionrecords::activeIssuanceLease lease;
  {
    std::lock_guard lock(connectionMu_);
    if (!runningConnections_.contains(connection) || !connection->claimed ||
        !connection->initialRelayStarted || !connection->postJoin ||
        !connection->postJoin->registryClient())
      return ErrOpenedRelayOwnerAuthorityUnavailable;
    trust = connection->trust;
    verified = connection->connection;
    lease = connection->lease;
  }
  if (trustStore_.RequireCurrentVerified(trust)) return ErrOpenedRelayOwnerAuthorityUnavailable;
  // The clocks are read under the connection's freshness lock.
  auto projection =
      verified.routeAuthoritySnapshotSampled(trust, issuance_->freshSampler(), kProductRelayRole);
  if (!projection) {
    if (base::Is(projection.error(), cspconnectioninfo::ErrIssuanceProjection))
      return ErrOpenedRelayTerminalizationRejected;
    return ErrOpenedRelayOwnerAuthorityUnavailable;
  }
  if (issuance_->terminalizeOpenedRelay(lease, projection->snapshot))
    return ErrOpenedRelayTerminalizationRejected;

  std::lock_guard lock(connectionMu_);
  if (!runningConnections_.contains(connection)) return ErrOpenedRelayOwnerEnded;
  if (connection->postJoin) connection->initialRelayOpened = true;
  return base::Error();
}

}  // namespace csplocalpackage
