// Verification of registry bootstraps: the only way to a sealed
// VerifiedRegistryBootstrapTrust.
#include "base/hash.h"
#include "companion/cspconnectioninfo/bootstrap_trust.h"
#include "companion/cspidentity/account_authority.h"
#include "companion/cspwire/fields.h"

namespace cspconnectioninfo {
bool registryDiscoveryRole(std::string_view role) {
  return role == "qs-link" || role == "qs-mobile" || role == "qs-desktop";
}

namespace {

bool RoleAdmitted(std::string_view role, bool registryDiscovery, bool delegated) {
  if (delegated) return cspidentity::AccountProductRole(role);
  if (registryDiscovery) return registryDiscoveryRole(role);
  return role == "qs-relay" || role == "qs-companion";
}

}  // namespace

base::Result<VerifiedRegistryBootstrapTrust> verifyRegistryBootstrapArtifactsBoundAt(
    base::ByteView profileBytes, base::ByteView manifestBytes, base::ByteView bundleBytes,
    base::ByteView registryEndpointID, std::uint64_t nowMS, bool registryDiscovery,
    std::string_view delegationText) {
  auto verifiedProfile = ParseArtifactTrustProfile(profileBytes);
  std::optional<ArtifactTrustProfile> profile;
  if (verifiedProfile) {
    if (auto decoded = verifiedProfile->decode()) profile = std::move(*decoded);
  }
  if (!profile || !RoleAdmitted(profile->ProductRole, registryDiscovery, !delegationText.empty()) ||
      registryEndpointID.size() != 32 || nowMS > cspwire::kMaxProtocolTime ||
      manifestBytes.empty() || manifestBytes.size() > kMaxBootstrapEnvelopeBytes ||
      bundleBytes.empty() || bundleBytes.size() > kMaxBootstrapEnvelopeBytes)
    return base::Fail(ErrBootstrapArtifact);

  ServiceRoutingManifestEnvelope manifestEnvelope;
  RegistryBundleUpdateEnvelope bundleEnvelope;
  ServiceRoutingManifestBody manifest;
  if (cspwire::UnmarshalExact(manifestBytes, manifestEnvelope) ||
      cspwire::UnmarshalExact(bundleBytes, bundleEnvelope) ||
      cspwire::UnmarshalExact(manifestEnvelope.Body, manifest))
    return base::Fail(ErrBootstrapSignedMaterial);

  std::shared_ptr<const verifiedRegistryDelegation> delegation;
  if (!delegationText.empty()) {
    auto verified =
        verifyRegistryDelegation(delegationText, manifestEnvelope, nowMS, *profile, bundleEnvelope);
    if (!verified) return base::Fail(verified.error());
    delegation = std::move(*verified);
  }

  auto material = verifyRegistryServiceAuthorityBoundObjects(
      profile->ProductRole, cspidentity::Realm(manifest.Realm), registryEndpointID, nowMS,
      registryDiscovery, *profile, manifestEnvelope, bundleEnvelope, std::move(delegation));
  if (!material) return base::Fail(material.error());

  VerifiedRegistryBootstrapTrust out;
  out.sealed_ = true;
  out.role_ = profile->ProductRole;
  out.channel_ = profile->Channel;
  out.material_ = std::move(*material);
  out.profile_ = std::move(*verifiedProfile);
  out.manifestEnvelope_ = std::move(manifestEnvelope);
  out.registryBundleEnvelope_ = std::move(bundleEnvelope);
  out.seal();
  return out;
}

base::Result<VerifiedRegistryBootstrapTrust> verifyRegistryBootstrapArtifactsAt(
    base::ByteView profile, base::ByteView manifestEnvelope, base::ByteView bundleEnvelope,
    base::ByteView registryEndpointID, std::uint64_t nowMS, bool registryDiscovery) {
  return verifyRegistryBootstrapArtifactsBoundAt(profile, manifestEnvelope, bundleEnvelope,
                                                 registryEndpointID, nowMS, registryDiscovery, {});
}

base::Result<VerifiedRegistryBootstrapTrust> VerifyRegistryServiceArtifactsAt(
    base::ByteView profile, base::ByteView manifestEnvelope, base::ByteView bundleEnvelope,
    base::ByteView registryEndpointID, std::uint64_t nowMS) {
  return verifyRegistryBootstrapArtifactsAt(profile, manifestEnvelope, bundleEnvelope,
                                            registryEndpointID, nowMS, false);
}

base::Result<VerifiedRegistryBootstrapTrust> VerifyAccountDelegatedRegistryBootstrapAt(
    base::ByteView profile, std::string_view delegation, base::ByteView manifestEnvelope,
    base::ByteView bundleEnvelope, base::ByteView registryEndpointID, std::uint64_t nowMS) {
  if (delegation.empty()) return base::Fail(cspidentity::ErrAccountAuthority);
  return verifyRegistryBootstrapArtifactsBoundAt(profile, manifestEnvelope, bundleEnvelope,
                                                 registryEndpointID, nowMS, true, delegation);
}

base::Result<VerifiedSecurityNodeTrust> VerifySecurityNodeForBootstrapAt(
    base::ByteView statement, base::WallTime now, const VerifiedRegistryBootstrapTrust& trust) {
  if (trust.RequireCurrentAt(now)) return base::Fail(ErrSecurityNodeBootstrapAuthority);
  const auto manifestSHA256 = trust.ManifestSHA256();
  return verifySecurityNodeStatement(statement, trust.Realm(), trust.Channel(),
                                     trust.MaximumStatementExpiryMS(), trust.Root(),
                                     trust.RegistryBundle(), manifestSHA256, now);
}

}  // namespace cspconnectioninfo
