// The installation grant's services over an open package (package_ports.h has the header note).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "companion/cspcompanionrecords/installation_target_grant.h"

namespace csplocalpackage {

class LocalPackage;

// The installation grant's package services: the package's producer use,
// its companion identity, its Registry time (zero until acquired), this
// build's packaged release and release-authority expiry, and a target
// transport over the packaged installation authority's time bootstrap.
class packageInstallationServices final : public cspcompanionrecords::InstallationGrantServices {
 public:
  explicit packageInstallationServices(LocalPackage& pkg) : pkg_(pkg) {}
  base::Result<ProducerUse> BeginProducerUse(const base::Context& ctx) const override;
  base::Result<cspcompanionrecords::CompanionIdentityMaterial> CompanionIdentity() const override;
  std::optional<cspcompanionrecords::EndpointProofContext> PostJoinContext(
      const cspcompanionrecords::ProductConnection&) const override {
    return std::nullopt;
  }
  base::WallTime RegistryTime() const override;
  cspconnectioninfo::GrantBootstrapRef RegistryBootstrap(
      const cspcompanionrecords::ProductConnection&) const override {
    return nullptr;
  }
  base::Result<base::Bytes> ServiceManifestEncoding(
      const cspcompanionrecords::ProductConnection&) const override;
  base::Result<base::Bytes> PackagedRelease(base::WallTime at) const override;
  base::Bytes ConnectionRelease(const cspcompanionrecords::ProductConnection&) const override {
    return {};
  }
  base::Result<std::uint64_t> ReleaseAuthorityExpiryMS() const override;
  base::Result<accountapi::InstallationTargetTransport> NewTargetTransport() const override;
  std::shared_ptr<accountnative::InstallationProvider> InstallationProvider() const override {
    return nullptr;
  }

 private:
  LocalPackage& pkg_;
};

}  // namespace csplocalpackage
