#include "companion/csppostjoin/issued_route_services.h"

#include <utility>

namespace csppostjoin {
namespace {

struct boundTrust {
  cspregistrytrust::Store store;
  cspconnectioninfo::VerifiedConnection connection;
  cspconnectioninfo::VerifiedTrust trust;
  // The trust as the store checks it, prepared once for every check.
  cspregistrytrust::PreparedVerifiedTrust prepared;
};

class issuedConnection final : public IssuedConnection {
 public:
  explicit issuedConnection(std::shared_ptr<const boundTrust> bound) : bound_(std::move(bound)) {}

  base::Result<IssuanceSnapshot> RouteAuthoritySnapshotAt(
      std::string_view productRole, base::WallTime at, std::int64_t continuousNow) const override {
    return bound_->connection.routeAuthoritySnapshotAt(bound_->trust, at,
                                                       base::Duration(continuousNow), productRole);
  }

 private:
  const std::shared_ptr<const boundTrust> bound_;
};

class registryTrustStore final : public RegistryTrustStore {
 public:
  explicit registryTrustStore(std::shared_ptr<const boundTrust> bound) : bound_(std::move(bound)) {}

  base::Error RequireCurrentVerified() override {
    return bound_->store.RequireCurrentPreparedVerified(bound_->prepared);
  }
  base::Error WithCurrentVerified(const Step& step) override {
    return bound_->store.WithCurrentPreparedVerified(bound_->prepared, step);
  }
  base::WallTime RequestTime() override { return bound_->store.RequestTime(); }

 private:
  const std::shared_ptr<const boundTrust> bound_;
};

}  // namespace

IssuedRouteServices NewIssuedRouteServices(cspregistrytrust::Store store,
                                           cspconnectioninfo::VerifiedConnection connection,
                                           cspconnectioninfo::VerifiedTrust trust) {
  cspregistrytrust::PreparedVerifiedTrust prepared(trust);
  auto bound = std::make_shared<const boundTrust>(
      boundTrust{std::move(store), std::move(connection), std::move(trust), std::move(prepared)});
  return IssuedRouteServices{std::make_shared<issuedConnection>(bound),
                             std::make_shared<registryTrustStore>(bound)};
}

}  // namespace csppostjoin
