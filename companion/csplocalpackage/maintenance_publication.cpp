// The publication binding of a maintenance continuation: the one product
// connection whose connection information the agent was given.
#include <algorithm>

#include "base/ct.h"
#include "base/hash.h"
#include "companion/cspcompanionrecords/active_product_connection.h"
#include "companion/csplocalpackage/local_package.h"
#include "companion/cspsessionhosts/maintenance_continuation_store.h"

namespace csplocalpackage {

base::Result<cspsessionhosts::maintenancePublicationBinding> LocalPackage::maintenancePublication(
    const cspsessionhosts::maintenanceDigest& digest) {
  if (std::ranges::all_of(digest, [](std::uint8_t b) { return b == 0; }))
    return base::Fail(cspsessionhosts::ErrMaintenanceContinuationUnavailable);
  std::shared_ptr<cspcompanionrecords::activeProductConnection> connection;
  {
    std::lock_guard lock(connectionMu_);
    connection = connection_;
  }
  if (!currentMaintenancePublication(connection, digest))
    return base::Fail(cspsessionhosts::ErrMaintenanceContinuationUnavailable);
  std::weak_ptr<cspcompanionrecords::activeProductConnection> weak = connection;
  return cspsessionhosts::maintenancePublicationBinding{
      connection, digest, [anchor = publicationAnchor_, weak, digest] {
        auto held = weak.lock();
        std::lock_guard lock(anchor->mu);
        return held && anchor->package &&
               anchor->package->currentMaintenancePublication(held, digest);
      }};
}

bool LocalPackage::currentMaintenancePublication(
    const std::shared_ptr<cspcompanionrecords::activeProductConnection>& connection,
    const cspsessionhosts::maintenanceDigest& digest) {
  if (!connection || std::ranges::all_of(digest, [](std::uint8_t b) { return b == 0; }) ||
      !issuance_)
    return false;
  auto held = [&] {
    const auto& c = *connection;
    if (!runningConnections_.contains(connection) || connection_ != connection || !c.runClaimed ||
        !c.claimed || !c.initialRelayStarted || !c.initialRelayOpened || c.ready || !c.postJoin ||
        c.envelope.empty())
      return false;
    return base::crypto::ConstantTimeEqual(base::crypto::Sha256(c.envelope), digest);
  };
  cspconnectioninfo::VerifiedTrust trust;
  {
    std::lock_guard lock(connectionMu_);
    if (!held()) return false;
    trust = connection->trust;
  }
  if (trustStore_.RequireCurrentVerified(trust)) return false;
  // The clocks are read under the connection's freshness lock.
  if (!trust.RequireFreshContextReading(issuance_->freshSampler())) return false;
  std::lock_guard lock(connectionMu_);
  return held();
}

}  // namespace csplocalpackage
