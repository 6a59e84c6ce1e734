// The package's current and running product connections.
#include "companion/csplocalpackage/local_package.h"

#include <set>
#include <utility>
#include <vector>

#include "base/ct.h"
#include "companion/cspcompanionrecords/active_product_connection.h"
#include "companion/cspcompanionrecords/connection_info_publication.h"
#include "companion/csplocalpackage/product_connection_preparation.h"
#include "companion/csplocalpackage/product_relay_rendezvous.h"

namespace csplocalpackage {

namespace {

constexpr std::size_t kMaxRunningProductConnections = 2;

}  // namespace

bool LocalPackage::mayPrepareBesideLocked(
    const std::shared_ptr<cspcompanionrecords::activeProductConnection>& current) const {
  return !current || (current->ready && runningConnections_.size() < kMaxRunningProductConnections);
}

base::Error LocalPackage::installProductConnection(
    std::shared_ptr<cspcompanionrecords::activeProductConnection> connection,
    const std::shared_ptr<cspcompanionrecords::activeProductConnection>& predecessor) {
  if (!connection) return ErrProductConnectionRaced;
  std::shared_ptr<cspcompanionrecords::PostJoinOwner> dropped;
  {
    std::lock_guard lock(connectionMu_);
    if (connection_ == predecessor && mayPrepareBesideLocked(predecessor)) {
      connection_ = std::move(connection);
      return base::Error();
    }
    dropped = std::move(connection->postJoin);
    base::Wipe(connection->envelope);
    connection->envelope.clear();
  }
  if (dropped) dropped->close();
  return ErrProductConnectionRaced;
}

base::Result<std::shared_ptr<cspcompanionrecords::activeProductConnection>>
LocalPackage::claimProductConnectionForRun() {
  std::lock_guard lock(connectionMu_);
  if (!connection_ || !connection_->postJoin || connection_->runClaimed || connection_->claimed)
    return base::Fail(ErrProductConnectionNotPrepared);
  connection_->runClaimed = true;
  connection_->runClaimOrder = ++runClaims_;
  runningConnections_.insert(connection_);
  return connection_;
}

base::Result<std::shared_ptr<cspcompanionrecords::PostJoinOwner>>
LocalPackage::claimProductPostJoinOwner() {
  std::lock_guard lock(connectionMu_);
  if (!connection_ || !connection_->postJoin || connection_->claimed)
    return base::Fail(ErrProductConnectionNotPrepared);
  connection_->claimed = true;
  return connection_->postJoin;
}

void LocalPackage::releaseProductPostJoinOwner(
    const std::shared_ptr<cspcompanionrecords::PostJoinOwner>& owner) {
  if (!owner) return;
  std::lock_guard lock(connectionMu_);
  if (connection_ && connection_->postJoin == owner) connection_->claimed = false;
}

base::Error LocalPackage::markProductConnectionReady(
    const std::shared_ptr<cspcompanionrecords::activeProductConnection>& connection) {
  std::lock_guard lock(connectionMu_);
  if (!connection || !runningConnections_.contains(connection) || !connection->postJoin)
    return ErrProductReadinessOwnerUnavailable;
  connection->ready = true;
  return base::Error();
}

bool LocalPackage::AbandonPreparedProductConnection(
    const cspcompanionrecords::ConnectionInfoPublication& publication) {
  if (publication.empty()) return false;
  const base::Bytes offered = publication.Bytes();
  std::shared_ptr<cspcompanionrecords::PostJoinOwner> owner;
  {
    std::lock_guard lock(connectionMu_);
    if (!connection_ || connection_->runClaimed || !connection_->postJoin ||
        connection_->envelope.size() != offered.size() ||
        !base::crypto::ConstantTimeEqual(connection_->envelope, offered))
      return false;
    std::shared_ptr<cspcompanionrecords::activeProductConnection> dropped = std::move(connection_);
    owner = std::move(dropped->postJoin);
    base::Wipe(dropped->envelope);
    dropped->envelope.clear();
  }
  owner->close();
  return true;
}

void LocalPackage::retireProductConnection(
    const std::shared_ptr<cspcompanionrecords::activeProductConnection>& connection) {
  if (!connection) return;
  std::shared_ptr<cspcompanionrecords::PostJoinOwner> owner;
  {
    std::lock_guard lock(connectionMu_);
    if (runningConnections_.erase(connection) == 0) return;
    if (connection_ == connection) connection_.reset();
    owner = std::move(connection->postJoin);
    base::Wipe(connection->envelope);
    connection->envelope.clear();
  }
  if (owner) owner->close();
}

void LocalPackage::closeProductConnections() {
  std::vector<std::shared_ptr<cspcompanionrecords::PostJoinOwner>> owners;
  {
    std::lock_guard lock(connectionMu_);
    std::set<std::shared_ptr<cspcompanionrecords::activeProductConnection>> connections =
        std::move(runningConnections_);
    runningConnections_.clear();
    if (connection_) connections.insert(std::move(connection_));
    connection_.reset();
    for (const auto& connection : connections) {
      if (connection->postJoin) owners.push_back(std::move(connection->postJoin));
      connection->postJoin.reset();
      base::Wipe(connection->envelope);
      connection->envelope.clear();
    }
  }
  for (const auto& owner : owners) owner->close();
}

}  // namespace csplocalpackage
