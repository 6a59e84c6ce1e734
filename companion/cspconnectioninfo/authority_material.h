// Registry authority material: the signed material of one registry service
// (the artifact root that signed it, the registry bundle update with the
// registry trust bundle inside, the service routing manifest and the one
// registry endpoint to use) verified and bound together, with the latest
// instant up to which anything derived from it may be valid.
//
// The registry bootstrap trust (bootstrap_trust.h) runs the verification for
// every product role and keeps its result; the producer trust is later built
// from the material a companion bootstrap holds. Everything here is a pure
// function of its inputs and the time given. The material holds a
// VerifiedSecurityNodeTrust by value and therefore has no CBOR form.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>

#include "base/bytes.h"
#include "base/error.h"
#include "companion/cspconnectioninfo/artifact_profile.h"
#include "companion/cspconnectioninfo/endpoint.h"
#include "companion/cspconnectioninfo/registry_delegation.h"
#include "companion/cspconnectioninfo/routing_manifest.h"
#include "companion/cspconnectioninfo/security_node.h"
#include "companion/cspconnectioninfo/trust_scope.h"
#include "companion/cspidentity/identity_text.h"
#include "companion/cspidentity/registry_trust.h"

namespace cspconnectioninfo {

inline const base::FixedError ErrSignedArtifactAuthority{"signed artifact authority rejected"};
inline const base::FixedError ErrAccountAuthorityBinding{
    "Registry Account authority binding rejected"};
inline const base::FixedError ErrManifestSignature{"service manifest signature rejected"};
inline const base::FixedError ErrUpdateEnvelope{"Registry update envelope rejected"};
inline const base::FixedError ErrManifestEncoding{"service manifest encoding rejected"};
inline const base::FixedError ErrManifestValidity{"service manifest validity rejected"};
inline const base::FixedError ErrCompanyRegistryDelegation{
    "company Registry requires verified account delegation"};
inline const base::FixedError ErrManifestAudience{"service manifest audience rejected"};
inline const base::FixedError ErrManifestRealm{"service manifest realm rejected"};
inline const base::FixedError ErrManifestRoot{"service manifest root rejected"};
inline const base::FixedError ErrRegistryEndpoint{"Registry endpoint rejected"};
inline const base::FixedError ErrPreferredRegistryKey{"Registry preferred key rejected"};
inline const base::FixedError ErrArtifactAuthorityExpired{"artifact authority expired"};

// The verified material of one registry service. A plain value: copying it
// copies every byte (the delegation is immutable and shared).
struct producerAuthorityObjects {
  // The manufacturer scope of the root's audience, or the delegation's scope.
  RegistryTrustScope registryScope;
  // Present when the registry is account-delegated.
  std::shared_ptr<const verifiedRegistryDelegation> delegation;
  ArtifactRootEntry root;
  // SHA-256 of the deterministic encoding of the bundle update envelope.
  std::array<std::uint8_t, 32> artifactUpdateSHA256{};
  ServiceRoutingManifestBody manifest;
  cspidentity::RegistryTrustBundle bundle;
  FixedServiceEndpoint registryEndpoint;
  // Both empty in verified material; set when a security node is bound.
  FixedServiceEndpoint relayEndpoint;
  VerifiedSecurityNodeTrust securityNode;
  std::array<std::uint8_t, 32> bundleSHA256{};    // SHA-256 of the update's Bundle
  std::array<std::uint8_t, 32> manifestSHA256{};  // SHA-256 of the manifest envelope's Body
  // The least of the root's, the update's, the manifest's, the preferred
  // registry key's and any delegation's end.
  std::uint64_t maximumExpiresAtMS = 0;
};

// A deep copy (manifest and endpoints cloned).
producerAuthorityObjects cloneAuthorityObjects(const producerAuthorityObjects& material);

// The verification chain at nowMS for a product of `role` and the manifest
// realm `expectedRealm`: input form (ErrSignedArtifactAuthority); the update
// body (ErrRegistryUpdate); the root, from the delegation when one is given
// (its profile binding and both envelope digests: ErrAccountAuthorityBinding)
// or else the profile's root for registry discovery or for the product
// (ErrRegistryUpdate); the update signature, fields, digest and window
// (ErrRegistryUpdate); the bundle (ErrRegistryBundle); the manifest signature
// (ErrManifestSignature); the update envelope's encoding (ErrUpdateEnvelope);
// the manifest's encoding (ErrManifestEncoding) and validity
// (ErrManifestValidity); "company_lan" registries only with a delegation
// (ErrCompanyRegistryDelegation); the manifest's audience, realm and root
// (ErrManifestAudience, ErrManifestRealm, ErrManifestRoot); the endpoint named
// by `endpointID` (ErrRegistryEndpoint); the preferred registry key
// (ErrPreferredRegistryKey); maximumExpiresAtMS not before nowMS
// (ErrArtifactAuthorityExpired). Errors of the checks called are not passed
// through; the result's relay endpoint and security node stay empty.
base::Result<producerAuthorityObjects> verifyRegistryServiceAuthorityBoundObjects(
    std::string_view role, const cspidentity::Realm& expectedRealm, base::ByteView endpointID,
    std::uint64_t nowMS, bool registryDiscovery, const ArtifactTrustProfile& profile,
    const ServiceRoutingManifestEnvelope& manifestEnvelope,
    const RegistryBundleUpdateEnvelope& updateEnvelope,
    std::shared_ptr<const verifiedRegistryDelegation> delegation);

// The preferred key's NotAfterMS, and true when it is found with a non-zero
// NotAfterMS (the first key whose 32-byte KeyID equals the 32-byte
// PreferredKeyID).
std::pair<std::uint64_t, bool> preferredRegistryKeyNotAfter(
    const cspidentity::RegistryTrustBundle& bundle);

}  // namespace cspconnectioninfo
