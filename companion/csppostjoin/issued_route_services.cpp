#include "companion/csppostjoin/issued_route_services.h"

#include <chrono>
#include <string>
#include <utility>

namespace csppostjoin {
namespace {

struct boundTrust {
  cspregistrytrust::Store store;
  cspconnectioninfo::VerifiedConnection connection;
  cspconnectioninfo::VerifiedTrust trust;
};

class issuedConnection final : public IssuedConnection {
 public:
  explicit issuedConnection(std::shared_ptr<const boundTrust> bound) : bound_(std::move(bound)) {}

  base::Result<IssuanceSnapshot> RouteAuthoritySnapshotAt(
      std::string_view productRole, base::WallTime at, std::int64_t continuousNow) const override {
    auto s = bound_->connection.routeAuthoritySnapshotAt(
        bound_->trust, at, base::Duration(continuousNow), productRole);
    if (!s) return base::Fail(s.error());
    return routeAuthoritySnapshot(*s);
  }

 private:
  const std::shared_ptr<const boundTrust> bound_;
};

class registryTrustStore final : public RegistryTrustStore {
 public:
  explicit registryTrustStore(std::shared_ptr<const boundTrust> bound)
      : bound_(std::move(bound)) {}

  base::Error RequireCurrentVerified() override {
    return bound_->store.RequireCurrentVerified(bound_->trust);
  }
  base::Error WithCurrentVerified(const Step& step) override {
    return bound_->store.WithCurrentVerified(bound_->trust, step);
  }
  base::WallTime RequestTime() override { return bound_->store.RequestTime(); }

 private:
  const std::shared_ptr<const boundTrust> bound_;
};

}  // namespace

IssuedRouteServices NewIssuedRouteServices(cspregistrytrust::Store store,
                                           cspconnectioninfo::VerifiedConnection connection,
                                           cspconnectioninfo::VerifiedTrust trust) {
  auto bound = std::make_shared<const boundTrust>(
      boundTrust{std::move(store), std::move(connection), std::move(trust)});
  return IssuedRouteServices{std::make_shared<issuedConnection>(bound),
                             std::make_shared<registryTrustStore>(bound)};
}

IssuanceSnapshot routeAuthoritySnapshot(const cspconnectioninfo::IssuanceSnapshot& s) {
  IssuanceSnapshot out;
  out.EnvelopeSHA256 = s.EnvelopeSHA256;
  out.ConnectionInfoID = s.ConnectionInfoID;
  out.RouteHandle = s.RouteHandle;
  out.CompanionBindingSHA256 = s.CompanionBindingSHA256;
  out.IssuedAtMS = s.IssuedAtMS;
  out.ExpiresAtMS = s.ExpiresAtMS;
  out.Audience = s.Audience;
  out.RootEpoch = s.RootEpoch;
  out.RootKeyID = s.RootKeyID;
  out.ArtifactUpdateSHA256 = s.ArtifactUpdateSHA256;
  out.ArtifactBuildID = s.ArtifactBuildID;
  out.ArtifactChannel = s.ArtifactChannel;
  out.ManifestRevision = s.ManifestRevision;
  out.ManifestSHA256 = s.ManifestSHA256;
  out.BundleRevision = s.BundleRevision;
  out.BundleSHA256 = s.BundleSHA256;
  out.PreferredKeyID = s.PreferredKeyID;
  out.RegistryEndpointID = s.RegistryEndpointID;
  out.RelayEndpointID = s.RelayEndpointID;
  return out;
}

}  // namespace csppostjoin
