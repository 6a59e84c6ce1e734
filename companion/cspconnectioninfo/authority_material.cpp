#include "companion/cspconnectioninfo/authority_material.h"

#include <algorithm>

#include "base/ct.h"
#include "base/hash.h"
#include "companion/cspwire/fields.h"

namespace cspconnectioninfo {
namespace {

// The root of a delegated registry: the delegation's stable root, once the
// delegation is bound to this profile and to both envelopes byte for byte.
base::Result<ArtifactRootEntry> DelegatedRoot(const verifiedRegistryDelegation& delegation,
                                              std::string_view role, std::uint64_t nowMS,
                                              const ArtifactTrustProfile& profile,
                                              const ServiceRoutingManifestEnvelope& manifest,
                                              const RegistryBundleUpdateEnvelope& update) {
  auto manifestSHA256 = envelopeEncodingSHA256(manifest);
  auto updateSHA256 = envelopeEncodingSHA256(update);
  if (role != profile.ProductRole || delegation.matchesProfile(nowMS, profile) || !manifestSHA256 ||
      !updateSHA256 ||
      !base::crypto::ConstantTimeEqual(*manifestSHA256, delegation.manifestSHA256()) ||
      !base::crypto::ConstantTimeEqual(*updateSHA256, delegation.bundleSHA256()))
    return base::Fail(ErrAccountAuthorityBinding);
  return delegation.root();
}

}  // namespace

std::pair<std::uint64_t, bool> preferredRegistryKeyNotAfter(
    const cspidentity::RegistryTrustBundle& bundle) {
  if (bundle.PreferredKeyID.size() != 32) return {0, false};
  for (const auto& key : bundle.Keys) {
    if (key.KeyID.size() == 32 && base::crypto::ConstantTimeEqual(key.KeyID, bundle.PreferredKeyID))
      return {key.NotAfterMS, key.NotAfterMS != 0};
  }
  return {0, false};
}

producerAuthorityObjects cloneAuthorityObjects(const producerAuthorityObjects& material) {
  producerAuthorityObjects copy = material;  // value members own their bytes
  copy.manifest = cloneManifest(material.manifest);
  copy.registryEndpoint = cloneEndpoint(material.registryEndpoint);
  copy.relayEndpoint = cloneEndpoint(material.relayEndpoint);
  return copy;
}

base::Result<producerAuthorityObjects> verifyRegistryServiceAuthorityBoundObjects(
    std::string_view role, const cspidentity::Realm& expectedRealm, base::ByteView endpointID,
    std::uint64_t nowMS, bool registryDiscovery, const ArtifactTrustProfile& profile,
    const ServiceRoutingManifestEnvelope& manifestEnvelope,
    const RegistryBundleUpdateEnvelope& updateEnvelope,
    std::shared_ptr<const verifiedRegistryDelegation> delegation) {
  if (nowMS > cspwire::kMaxProtocolTime || expectedRealm.Validate() || endpointID.size() != 32 ||
      !signedEnvelopeForm(manifestEnvelope.Body, manifestEnvelope.Signature) ||
      !signedEnvelopeForm(updateEnvelope.Body, updateEnvelope.Signature))
    return base::Fail(ErrSignedArtifactAuthority);

  RegistryBundleUpdateBody update;
  if (cspwire::UnmarshalExact(updateEnvelope.Body, update)) return base::Fail(ErrRegistryUpdate);

  ArtifactRootEntry root;
  if (delegation) {
    auto delegated =
        DelegatedRoot(*delegation, role, nowMS, profile, manifestEnvelope, updateEnvelope);
    if (!delegated) return base::Fail(delegated.error());
    root = std::move(*delegated);
  } else {
    auto chosen = registryDiscovery ? profile.rootForRegistryDiscovery(update.Audience, role, nowMS)
                                    : profile.rootForProduct(update.Audience, role, nowMS);
    if (!chosen) return base::Fail(ErrRegistryUpdate);
    root = std::move(*chosen);
  }

  if (verifyUpdateSignature(kBundleUpdateSignatureLabel, updateEnvelope.Body,
                            updateEnvelope.Signature, root.PublicKey))
    return base::Fail(ErrRegistryUpdate);
  const auto bundleHash = base::crypto::Sha256(update.Bundle);
  // The update's fields, digest and window, then the bundle inside it.
  auto bundle = acceptBundleUpdate(update, root, profile.Channel, nowMS);
  if (!bundle)
    return base::Fail(base::Is(bundle.error(), ErrRegistryBundle) ? ErrRegistryBundle
                                                                  : ErrRegistryUpdate);

  if (verifyUpdateSignature(kManifestSignatureLabel, manifestEnvelope.Body,
                            manifestEnvelope.Signature, root.PublicKey))
    return base::Fail(ErrManifestSignature);
  const auto manifestHash = base::crypto::Sha256(manifestEnvelope.Body);

  auto encodedUpdate = cspwire::Marshal(updateEnvelope);
  if (!encodedUpdate || encodedUpdate->empty() ||
      encodedUpdate->size() > kMaxBundleUpdateEnvelopeBytes)
    return base::Fail(ErrUpdateEnvelope);
  const auto artifactUpdateSHA256 = base::crypto::Sha256(*encodedUpdate);
  base::Wipe(*encodedUpdate);

  ServiceRoutingManifestBody manifest;
  if (cspwire::UnmarshalExact(manifestEnvelope.Body, manifest))
    return base::Fail(ErrManifestEncoding);
  if (manifest.validate(profile.Channel, nowMS)) return base::Fail(ErrManifestValidity);
  if (!delegation) {
    for (const auto& e : manifest.RegistryEndpoints)
      if (e.NetworkPolicy == kPolicyCompany) return base::Fail(ErrCompanyRegistryDelegation);
  }
  if (manifest.Audience != root.Audience) return base::Fail(ErrManifestAudience);
  if (manifest.Realm != expectedRealm.text()) return base::Fail(ErrManifestRealm);
  if (manifest.RootEpoch != root.RootEpoch || manifest.RootKeyID.size() != root.RootKeyID.size() ||
      !base::crypto::ConstantTimeEqual(manifest.RootKeyID, root.RootKeyID))
    return base::Fail(ErrManifestRoot);

  const FixedServiceEndpoint* endpoint = nullptr;
  for (const auto& e : manifest.RegistryEndpoints) {
    if (e.EndpointID.size() == 32 && base::crypto::ConstantTimeEqual(e.EndpointID, endpointID)) {
      endpoint = &e;
      break;
    }
  }
  if (endpoint == nullptr) return base::Fail(ErrRegistryEndpoint);

  const auto [keyNotAfter, found] = preferredRegistryKeyNotAfter(*bundle);
  if (!found) return base::Fail(ErrPreferredRegistryKey);

  producerAuthorityObjects out;
  out.maximumExpiresAtMS =
      std::min({root.NotAfterMS, update.ExpiresAtMS, manifest.ExpiresAtMS, keyNotAfter});
  out.registryScope = manufacturerRegistryScope(root.Audience);
  if (delegation) {
    out.maximumExpiresAtMS = std::min(out.maximumExpiresAtMS, delegation->expiresAtMS());
    out.registryScope = delegation->scope();
  }
  if (out.maximumExpiresAtMS < nowMS) return base::Fail(ErrArtifactAuthorityExpired);

  out.delegation = std::move(delegation);
  out.registryEndpoint = cloneEndpoint(*endpoint);
  out.root = std::move(root);
  out.artifactUpdateSHA256 = artifactUpdateSHA256;
  out.manifest = std::move(manifest);
  out.bundle = std::move(*bundle);
  out.bundleSHA256 = bundleHash;
  out.manifestSHA256 = manifestHash;
  return out;
}

}  // namespace cspconnectioninfo
