// The package's current and running product connections.
#include "companion/cspcompanionruntime/local_package.h"

#include <set>
#include <vector>

namespace cspcompanionruntime {

namespace {

constexpr std::size_t kMaxRunningProductConnections = 2;

}  // namespace

base::Error LocalPackage::installProductConnection(
    std::shared_ptr<activeProductConnection> connection,
    const std::shared_ptr<activeProductConnection>& predecessor) {
  if (!connection) return ErrProductConnectionRaced;
  std::shared_ptr<PostJoinOwner> dropped;
  {
    std::lock_guard lock(connectionMu_);
    const bool predecessorHolds =
        connection_ == predecessor &&
        (!predecessor ||
         (predecessor->ready && runningConnections_.size() < kMaxRunningProductConnections));
    if (predecessorHolds) {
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

base::Result<std::shared_ptr<activeProductConnection>>
LocalPackage::claimProductConnectionForRun() {
  std::lock_guard lock(connectionMu_);
  if (!connection_ || !connection_->postJoin || connection_->runClaimed || connection_->claimed)
    return base::Fail(ErrProductConnectionNotPrepared);
  connection_->runClaimed = true;
  runningConnections_.insert(connection_);
  return connection_;
}

base::Result<std::shared_ptr<PostJoinOwner>> LocalPackage::claimProductPostJoinOwner() {
  std::lock_guard lock(connectionMu_);
  if (!connection_ || !connection_->postJoin || connection_->claimed)
    return base::Fail(ErrProductConnectionNotPrepared);
  connection_->claimed = true;
  return connection_->postJoin;
}

void LocalPackage::retireProductConnection(
    const std::shared_ptr<activeProductConnection>& connection) {
  if (!connection) return;
  std::shared_ptr<PostJoinOwner> owner;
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
  std::vector<std::shared_ptr<PostJoinOwner>> owners;
  {
    std::lock_guard lock(connectionMu_);
    std::set<std::shared_ptr<activeProductConnection>> connections = std::move(runningConnections_);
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

}  // namespace cspcompanionruntime
