// Registry bootstrap trust: the sealed record with which a product talks to a
// registry before it holds any connection information. It says which registry
// endpoint to use, which registry signing keys to believe and under which
// registry trust scope, and it is made in exactly one way: by verifying the
// build's artifact trust profile, a service routing manifest envelope, a
// registry bundle update envelope and the chosen registry endpoint's id (and,
// for a company registry, the account's public registry delegation).
//
//   auto trust = VerifyRegistryServiceArtifactsAt(profile, manifest, update, endpointID, nowMS);
//   if (!trust) return trust.error();
//   ...
//   if (base::Error err = trust->RequireCurrentAt(now)) return err;  // before each use
//   Dial(trust->RegistryEndpoint());
//
// The record is immutable; any number of tasks may read it at once. Every
// accessor hands out an independent copy. The default record stands for "no
// bootstrap": it is unsealed and every accessor answers an empty value, 0,
// false or a refusal, never partial data. It holds a VerifiedSecurityNodeTrust
// by value (empty in a bootstrap) and so has no CBOR form.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"
#include "base/wall_time.h"
#include "companion/cspconnectioninfo/artifact_profile.h"
#include "companion/cspconnectioninfo/authority_material.h"
#include "companion/cspconnectioninfo/endpoint.h"
#include "companion/cspconnectioninfo/registry_delegation.h"
#include "companion/cspconnectioninfo/routing_manifest.h"
#include "companion/cspconnectioninfo/security_node.h"
#include "companion/cspconnectioninfo/trust_scope.h"
#include "companion/cspidentity/account_authority.h"
#include "companion/cspidentity/checked_bundle.h"
#include "companion/cspidentity/identity_text.h"
#include "companion/cspidentity/registry_trust.h"

namespace cspconnectioninfo {

class VerifiedRegistryTimeBootstrap;  // time_bootstrap.h

inline constexpr std::size_t kMaxBootstrapEnvelopeBytes = 6272;

inline const base::FixedError ErrBootstrapArtifact{"Registry bootstrap artifact rejected"};
inline const base::FixedError ErrBootstrapSignedMaterial{
    "Registry bootstrap signed material rejected"};
inline const base::FixedError ErrBootstrapAuthorityUnavailable{
    "Registry bootstrap authority unavailable"};
inline const base::FixedError ErrBootstrapDelegation{
    "Registry Account delegation expired or rejected"};
inline const base::FixedError ErrBootstrapUpdateWindow{
    "Registry bootstrap update inactive or expired"};
inline const base::FixedError ErrBootstrapAuthorityExpired{
    "Registry bootstrap authority expired or rejected"};
inline const base::FixedError ErrSecurityNodeBootstrapAuthority{
    "Security node bootstrap authority unavailable"};

// What an account-delegated bootstrap says about its delegation.
struct RegistryDelegationContext {
  std::string CompanyID;
  std::string RegistrationID;
  std::string Issuer;  // the account authority that signed the delegation
  RegistryTrustScope Scope;
  std::uint64_t ExpiresAtMS = 0;
};

class VerifiedRegistryBootstrapTrust {
 public:
  // The unsealed record: no bootstrap.
  VerifiedRegistryBootstrapTrust();
  // Copied, never moved from: what sealing judged must stay with the fields
  // it was judged from, so a move copies and leaves the source whole. Made,
  // copied and destroyed out of line (bootstrap_trust.cpp): the record is
  // large.
  VerifiedRegistryBootstrapTrust(const VerifiedRegistryBootstrapTrust&);
  VerifiedRegistryBootstrapTrust& operator=(const VerifiedRegistryBootstrapTrust&);
  ~VerifiedRegistryBootstrapTrust();

  bool Sealed() const { return sealed_; }

  // Re-checks the whole authority at `now`, in order: sealed, a time given,
  // scope and root audience, a known role (ErrBootstrapAuthorityUnavailable);
  // any delegation still current (ErrBootstrapDelegation); the stored update's
  // window for the channel (ErrBootstrapUpdateWindow); the maximum statement
  // expiry not before now, the root, the manifest and the bundle valid at now
  // (ErrBootstrapAuthorityExpired). What `now` cannot change (the scope, the
  // role, the stored update's decoding and dates, the forms of the root, the
  // manifest and the bundle) is judged once, when the record is sealed; each
  // call reads only the windows and the delegation at `now`, with the full
  // check's outcome at that time.
  base::Error RequireCurrentAt(base::WallTime now) const;

  std::string ProductRole() const { return sealed_ ? role_ : std::string(); }
  std::string Channel() const { return sealed_ ? channel_ : std::string(); }
  // The realm of the manifest body.
  cspidentity::Realm Realm() const;
  ArtifactRootEntry Root() const;
  ServiceRoutingManifestBody Manifest() const;
  cspidentity::RegistryTrustBundle RegistryBundle() const;
  FixedServiceEndpoint RegistryEndpoint() const;
  RegistryTrustScope RegistryScope() const;
  std::uint64_t MaximumStatementExpiryMS() const;
  std::array<std::uint8_t, 32> ArtifactUpdateSHA256() const;
  // SHA-256 of the manifest envelope's Body; 32 zero bytes when unsealed.
  std::array<std::uint8_t, 32> ManifestSHA256() const;
  // The stored profile exactly as verified (empty when unsealed).
  VerifiedArtifactProfile Profile() const;
  // Copies of the envelopes exactly as verified (empty when unsealed).
  ServiceRoutingManifestEnvelope ManifestEnvelope() const;
  RegistryBundleUpdateEnvelope RegistryBundleEnvelope() const;
  // The account verification policy of the stored profile; its refusal
  // passes through. Unsealed: cspidentity::ErrAccountAuthority.
  base::Result<cspidentity::AccountVerificationPolicy> AccountPolicy() const;

  // The delegation of an account-delegated bootstrap; nullopt for a
  // manufacturer bootstrap (and when unsealed).
  std::optional<RegistryDelegationContext> DelegationContext() const;
  // The verified delegation itself (shared, immutable); null without one.
  std::shared_ptr<const verifiedRegistryDelegation> Delegation() const;
  // The compact delegation text, or "" without a delegation.
  std::string PublicRegistryDelegation() const;

  // True when sealed and `profile` is non-empty and byte-equal to the stored
  // profile.
  bool MatchesArtifactProfile(const VerifiedArtifactProfile& profile) const;
  // True when `descriptor` is byte for byte this delegated bootstrap's
  // registry candidate descriptor (audience and realm of the root and
  // manifest, the preferred registry key, the registry endpoint). A
  // manufacturer bootstrap never matches.
  bool MatchesRegistryCandidate(base::ByteView descriptor) const;

  // SHA-256 of the customer runtime scope record of this bootstrap (mode
  // "manufacturer" with null registration, or "account_delegated" with the
  // delegation's registration id). Errors: cspidentity::ErrAccountAuthority
  // when unsealed, the scope invalid, the preferred key id not 32 bytes or the
  // manifest realm invalid; an encoder error unchanged.
  base::Result<std::array<std::uint8_t, 32>> CustomerRuntimeScopeDigest() const;

  // The verified material itself, deep-copied (for the producer trust).
  producerAuthorityObjects Material() const;

  // "verified Registry bootstrap trust [redacted]".
  std::string String() const;

  // The time bootstrap of this already verified bootstrap (time_bootstrap.h):
  // the stored material verified again at the anchor chosen from `now`.
  // Unsealed: ErrTimeBootstrapUnavailable; an encoder error unchanged; then
  // accountTimeQueryBootstrapAt for a delegated bootstrap, otherwise
  // verifyRegistryTimeBootstrapArtifactsAt with the stored profile, the role's
  // registry-discovery flag and the registry endpoint's id.
  base::Result<VerifiedRegistryTimeBootstrap> TimeQueryBootstrapAt(base::WallTime now) const;
  // The delegated form, from the re-encoded envelopes: the interval of the
  // root, the maximum statement expiry, the delegation, the manifest, every
  // preferred key and every CA certificate of the registry endpoint
  // (ErrTimeBootstrapCertificate when one does not parse or ends before the
  // epoch; ErrTimeBootstrapKey without a preferred key); the anchor's errors
  // unchanged; a new delegated verification at the anchor with an equal scope
  // (else ErrTimeBootstrapAccountAuthority).
  base::Result<VerifiedRegistryTimeBootstrap> accountTimeQueryBootstrapAt(
      base::ByteView manifestEnvelope, base::ByteView bundleEnvelope, base::WallTime now) const;

 private:
  friend base::Result<VerifiedRegistryBootstrapTrust> verifyRegistryBootstrapArtifactsBoundAt(
      base::ByteView, base::ByteView, base::ByteView, base::ByteView, std::uint64_t, bool,
      std::string_view);

  // Judges, once the fields are set, what RequireCurrentAt need not judge again.
  void seal();

  bool sealed_ = false;
  std::string role_;
  std::string channel_;
  producerAuthorityObjects material_;
  VerifiedArtifactProfile profile_;
  ServiceRoutingManifestEnvelope manifestEnvelope_;
  RegistryBundleUpdateEnvelope registryBundleEnvelope_;
  // Set by seal().
  bool scopeAndRoleHold_ = false;
  bool updateDecoded_ = false;
  std::uint64_t updateIssuedAtMS_ = 0;
  std::uint64_t updateNotBeforeMS_ = 0;
  std::uint64_t updateExpiresAtMS_ = 0;
  bool rootFormValid_ = false;
  bool manifestFormValid_ = false;
  cspidentity::CheckedBundle bundle_;
};

void PrintTo(const VerifiedRegistryBootstrapTrust& trust, std::ostream* os);

// The controller roles that find their registry through registry discovery:
// "qs-link", "qs-mobile" and "qs-desktop".
bool registryDiscoveryRole(std::string_view role);

// A manufacturer bootstrap of a product that uses the root for its product
// ("qs-companion" or "qs-relay"): no registry discovery, no delegation.
// Arguments: the encoded profile, the encoded manifest envelope, the encoded
// bundle update envelope, the 32-byte registry endpoint id, the time.
base::Result<VerifiedRegistryBootstrapTrust> VerifyRegistryServiceArtifactsAt(
    base::ByteView profile, base::ByteView manifestEnvelope, base::ByteView bundleEnvelope,
    base::ByteView registryEndpointID, std::uint64_t nowMS);

// A manufacturer bootstrap; with `registryDiscovery` the root for registry
// discovery of a controller role ("qs-link", "qs-mobile", "qs-desktop").
base::Result<VerifiedRegistryBootstrapTrust> verifyRegistryBootstrapArtifactsAt(
    base::ByteView profile, base::ByteView manifestEnvelope, base::ByteView bundleEnvelope,
    base::ByteView registryEndpointID, std::uint64_t nowMS, bool registryDiscovery);

// The shared core; `delegation` is empty for a manufacturer bootstrap. In
// order: the profile and the role gate, the endpoint id, the time and the
// envelope sizes (ErrBootstrapArtifact); exact envelopes and manifest body
// (ErrBootstrapSignedMaterial); the delegation (its refusals unchanged); the
// authority chain of verifyRegistryServiceAuthorityBoundObjects (its refusals
// unchanged).
base::Result<VerifiedRegistryBootstrapTrust> verifyRegistryBootstrapArtifactsBoundAt(
    base::ByteView profile, base::ByteView manifestEnvelope, base::ByteView bundleEnvelope,
    base::ByteView registryEndpointID, std::uint64_t nowMS, bool registryDiscovery,
    std::string_view delegation);

// An account-delegated bootstrap: any product role, the delegation's stable
// root. An empty delegation: cspidentity::ErrAccountAuthority.
base::Result<VerifiedRegistryBootstrapTrust> VerifyAccountDelegatedRegistryBootstrapAt(
    base::ByteView profile, std::string_view delegation, base::ByteView manifestEnvelope,
    base::ByteView bundleEnvelope, base::ByteView registryEndpointID, std::uint64_t nowMS);

// A security relay node statement verified under a bootstrap that is current
// at `now` (else ErrSecurityNodeBootstrapAuthority): the manifest's realm, the
// bootstrap's channel, its maximum statement expiry, root, bundle and manifest
// digest. The statement verifier's errors pass unchanged.
base::Result<VerifiedSecurityNodeTrust> VerifySecurityNodeForBootstrapAt(
    base::ByteView statement, base::WallTime now, const VerifiedRegistryBootstrapTrust& trust);

}  // namespace cspconnectioninfo
