#include "companion/cspregistryv2/post_join_prepared_routes.h"

namespace cspregistryv2 {

using csppostjoin::RegistryCapabilityProjection;

PostJoinCapabilityProjection registryProjection(const RegistryCapabilityProjection& p) {
  PostJoinCapabilityProjection out;
  out.Audience = p.Body.Audience;
  out.Role = p.Body.Role;
  out.RouteAuthorityID = base::ToBytes(p.Body.RouteAuthorityID.view());
  out.RouteHandle = base::ToBytes(p.Body.RouteHandle.view());
  out.ExpiresAtMS = p.Body.ExpiresAtMS;
  out.ParentConnectionInfoID = base::ToBytes(p.Body.ParentConnectionInfoID.view());
  out.ParentEnvelopeSHA256 = base::ToBytes(p.Body.ParentEnvelopeSHA256.view());
  out.AgentBindingSHA256 = base::ToBytes(p.Body.AgentBindingSHA256.view());
  out.CompanionBindingSHA256 = base::ToBytes(p.Body.CompanionBindingSHA256.view());
  const csppostjoin::ArtifactServiceAuthority& a = p.Authority;
  out.Authority.Audience = a.Audience;
  out.Authority.ArtifactRootEpoch = a.ArtifactRootEpoch;
  out.Authority.ArtifactRootKeyID = base::ToBytes(a.ArtifactRootKeyID.view());
  out.Authority.ArtifactUpdateSHA256 = base::ToBytes(a.ArtifactUpdateSHA256.view());
  out.Authority.ArtifactBuildID = base::ToBytes(a.ArtifactBuildID.view());
  out.Authority.ArtifactChannel = a.ArtifactChannel;
  out.Authority.RegistryBundleRevision = a.RegistryBundleRevision;
  out.Authority.RegistryBundleSHA256 = base::ToBytes(a.RegistryBundleSHA256.view());
  out.Authority.PreferredRegistryKeyID = base::ToBytes(a.PreferredRegistryKeyID.view());
  out.Authority.ServiceManifestRevision = a.ServiceManifestRevision;
  out.Authority.ServiceManifestSHA256 = base::ToBytes(a.ServiceManifestSHA256.view());
  out.Authority.RegistryEndpointID = base::ToBytes(a.RegistryEndpointID.view());
  out.Authority.RelayEndpointID = base::ToBytes(a.RelayEndpointID.view());
  out.Digest = base::ToBytes(p.Digest);
  return out;
}

base::Error RegistryRouteSet::WithPrimaryRegistryCapability(const CapabilityStep& step) const {
  if (!step) return ErrPrimaryCapabilityUnavailable;
  return routes_.WithPrimaryRegistryCapability(
      [&](base::ByteView envelope, const RegistryCapabilityProjection& p) {
        return step(envelope, registryProjection(p));
      });
}

base::Error RegistryRouteSet::WithRetryRegistryCapability(const CapabilityStep& step) const {
  if (!step) return ErrRetryCapabilityUnavailable;
  return routes_.WithRetryRegistryCapability(
      [&](base::ByteView envelope, const RegistryCapabilityProjection& p) {
        return step(envelope, registryProjection(p));
      });
}

base::Error RegistryStatus2Reconciliation::WithRetryControllerMaterial(
    const PostJoinRouteSet& routes, const ControllerStep& step) const {
  const auto* registryRoutes = dynamic_cast<const RegistryRouteSet*>(&routes);
  if (!registryRoutes || !step) return csppostjoin::ErrRetryControllerMaterialUnavailable;
  return reconciliation_.WithRetryControllerMaterial(
      registryRoutes->routes(),
      [&](base::ByteView capability, const RegistryCapabilityProjection& p,
          base::ByteView release) { return step(capability, release, registryProjection(p)); });
}

}  // namespace cspregistryv2
