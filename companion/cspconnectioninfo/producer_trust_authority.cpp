// The producer trust made from the producer authority's objects
// (producerTrustFromAuthority, producer_trust.h).
#include <algorithm>

#include "companion/cspconnectioninfo/producer_trust.h"

namespace cspconnectioninfo {

VerifiedProducerTrust producerTrustFromAuthority(const ServiceRoutingManifestEnvelope& manifest,
                                                 const ArtifactTrustProfile& profile,
                                                 const cspidentity::Binding& companion,
                                                 const RegistryBundleUpdateEnvelope& bundle,
                                                 const producerAuthorityObjects& material) {
  VerifiedProducerTrust t;
  t.registryScope_ = material.registryScope;
  t.delegation_ = material.delegation;
  t.artifactUpdateSHA256_ = material.artifactUpdateSHA256;
  t.root_ = material.root;
  t.manifest_ = cloneManifest(material.manifest);
  t.registryBundle_ = cspidentity::CheckedBundle(material.bundle);
  t.registryEndpoint_ = cloneEndpoint(material.registryEndpoint);
  t.relayEndpoint_ = cloneEndpoint(material.relayEndpoint);
  t.securityNode_ = material.securityNode;
  t.maximumExpiresAtMS_ = material.maximumExpiresAtMS;
  // Exactly 32 bytes or no build id at all: a shorter or longer id names
  // another build and must not be padded or cut into this one.
  if (profile.ArtifactBuildID.size() == 32)
    std::copy(profile.ArtifactBuildID.begin(), profile.ArtifactBuildID.end(),
              t.artifactBuildID_.begin());
  t.channel_ = profile.Channel;
  t.companion_ = companion;
  t.manifestEnvelope_ = manifest;
  t.registryBundleEnvelope_ = bundle;
  t.seal();
  return t;
}

}  // namespace cspconnectioninfo
