// Producer trust: the companion's own registry authority, which it must hold
// before it signs connection information. It binds the verified registry
// material of a companion bootstrap (bootstrap_trust.h) to the companion's
// identity binding and to one security relay node, through which peers reach
// the companion.
//
//   auto producer = BindProducerSecurityNodeAt(bootstrap, companion, node, now);
//   if (!producer) return producer.error();
//   if (base::Error err = producer->RequireCurrentAt(now)) return err;  // before each use
//   auto identity = producer->AuthorityIdentity();   // recorded with the registration
//   auto moved = producer->SelectSecurityNodeAt(otherNode, now);  // a new node later
//
// A producer trust is an immutable value; every reader hands out a deep copy.
// It is made only by binding a node to a current companion bootstrap or by
// replacing the node of an existing producer trust, and it is checked again on
// every use. What a use cannot change (the structure, the bound node's
// endpoint, the bundle's form) is judged once, when the trust is made, and
// each later check reads only the windows and the delegation at its time:
// the outcome is the full validation's at that time. Guarded readers check its structure (not its
// time), so a trust that has merely expired still answers them; the zero record answers empty
// values, zero bytes, false and 0. It holds a VerifiedSecurityNodeTrust and so
// has no CBOR form.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>

#include "base/bytes.h"
#include "base/error.h"
#include "base/wall_time.h"
#include "companion/cspconnectioninfo/artifact_profile.h"
#include "companion/cspconnectioninfo/authority_material.h"
#include "companion/cspconnectioninfo/bootstrap_trust.h"
#include "companion/cspconnectioninfo/endpoint.h"
#include "companion/cspconnectioninfo/registry_delegation.h"
#include "companion/cspconnectioninfo/routing_manifest.h"
#include "companion/cspconnectioninfo/security_node.h"
#include "companion/cspconnectioninfo/trust_scope.h"
#include "companion/cspidentity/binding.h"
#include "companion/cspidentity/checked_bundle.h"
#include "companion/cspidentity/registry_trust.h"

namespace cspconnectioninfo {

inline constexpr std::string_view kProducerAuthorityIdentityDomain =
    "QS verified producer authority identity v1";

inline const base::FixedError ErrProducerAuthority{"producer Registry authority unavailable"};
inline const base::FixedError ErrProducerDelegation{
    "producer Registry Account delegation unavailable"};
inline const base::FixedError ErrProducerExpired{"producer Registry authority expired"};
inline const base::FixedError ErrProducerNodeAuthority{
    "producer Security node authority unavailable"};
inline const base::FixedError ErrProducerIdentity{
    "producer Registry authority identity unavailable"};
inline const base::FixedError ErrProducerServiceIdentity{"producer service identity rejected"};
inline const base::FixedError ErrProducerServiceProfile{"producer service profile rejected"};
inline const base::FixedError ErrProducerNodeService{"producer node service authority rejected"};
inline const base::FixedError ErrSelectedNodeUnavailable{
    "selected producer Security node unavailable"};
inline const base::FixedError ErrSelectedNodeRejected{"selected producer Security node rejected"};
inline const base::FixedError ErrSecurityNodeProducerAuthority{
    "Security node producer authority unavailable"};

// The 32-byte name of one producer authority. All zero: no identity, which
// equals nothing, itself included.
struct ProducerAuthorityIdentity {
  std::array<std::uint8_t, 32> digest{};
  // False when this digest is all zero; otherwise a constant-time comparison.
  bool Equal(const ProducerAuthorityIdentity& other) const;
};

// The two signed envelopes of a producer trust, as verified.
struct ProducerEnvelopes {
  ServiceRoutingManifestEnvelope Manifest;
  RegistryBundleUpdateEnvelope Bundle;
};

struct producedConnectionAccess;

class VerifiedProducerTrust {
 public:
  // The zero record: no authority.
  VerifiedProducerTrust();
  // Copied, never moved from: what the makers judged must stay with the
  // fields it was judged from, so a move copies and leaves the source whole.
  // Made, copied and destroyed out of line (producer_trust.cpp): the record
  // is large.
  VerifiedProducerTrust(const VerifiedProducerTrust&);
  VerifiedProducerTrust& operator=(const VerifiedProducerTrust&);
  ~VerifiedProducerTrust();

  // Everything at `now`: a missing time gives ErrProducerAuthority; then
  // validAt with the time (ErrProducerAuthority, ErrProducerDelegation,
  // ErrProducerExpired, ErrProducerNodeAuthority).
  base::Error RequireCurrentAt(base::WallTime now) const;

  // The service checks: the structure (ErrProducerAuthority); with checkTime
  // also any delegation current at nowMS (ErrProducerDelegation) and nowMS
  // inside the root's and the manifest's windows, not after
  // maximumExpiresAtMS, with the bundle valid (ErrProducerExpired).
  base::Error validServiceAt(std::uint64_t nowMS, bool checkTime) const;
  // validServiceAt, then a sealed node whose endpoint id is the relay
  // endpoint's and, with checkTime, current at nowMS (ErrProducerNodeAuthority).
  base::Error validAt(std::uint64_t nowMS, bool checkTime) const;

  // A copy bound to `node` instead: this trust and the node current at `now`
  // (ErrSelectedNodeUnavailable); the node's statement verified afresh under
  // this trust, and not at the registry endpoint (ErrSelectedNodeRejected).
  base::Result<VerifiedProducerTrust> SelectSecurityNodeAt(const VerifiedSecurityNodeTrust& node,
                                                           base::WallTime now) const;

  // SHA-256 of the deterministic authority identity record (keys 1 to 17).
  // Structure failing: ErrProducerAuthority; encoding failing:
  // ErrProducerIdentity.
  base::Result<ProducerAuthorityIdentity> AuthorityIdentity() const;
  // The lesser of maximumExpiresAtMS and the bound statement's ExpiresAtMS; 0
  // when the structure fails.
  std::uint64_t MaximumConnectionExpiryMS() const;
  // Copies of both envelopes; ErrProducerAuthority when the structure fails.
  base::Result<ProducerEnvelopes> ProducerEnvelopeObjects() const;

  // Guarded: empty, zero or false when the structure fails.
  std::string ProductRole() const;
  std::string Channel() const;
  std::array<std::uint8_t, 32> ArtifactUpdateSHA256() const;
  bool MatchesCompanion(const cspidentity::Binding& binding) const;

  // Deep copies of the fields.
  cspidentity::Binding Companion() const;
  ArtifactRootEntry Root() const;
  ServiceRoutingManifestBody Manifest() const { return cloneManifest(manifest_); }
  cspidentity::RegistryTrustBundle RegistryBundle() const;
  FixedServiceEndpoint RegistryEndpoint() const { return cloneEndpoint(registryEndpoint_); }
  FixedServiceEndpoint RelayEndpoint() const { return cloneEndpoint(relayEndpoint_); }
  RegistryTrustScope RegistryScope() const { return registryScope_; }

  // "verified producer trust [redacted]".
  std::string String() const;

 private:
  friend VerifiedProducerTrust producerTrustFromAuthority(const ServiceRoutingManifestEnvelope&,
                                                          const ArtifactTrustProfile&,
                                                          const cspidentity::Binding&,
                                                          const RegistryBundleUpdateEnvelope&,
                                                          const producerAuthorityObjects&);
  friend base::Result<VerifiedSecurityNodeTrust> VerifySecurityNodeForProducerAt(
      base::ByteView, base::WallTime, const VerifiedProducerTrust&);
  // Builds and proves the connection information (produced_connection.h).
  friend struct producedConnectionAccess;

  // The structure and node checks, judged once by each maker when it is done.
  bool structureHolds() const;
  bool nodeBoundHolds() const;
  void seal();

  RegistryTrustScope registryScope_;
  std::shared_ptr<const verifiedRegistryDelegation> delegation_;
  std::array<std::uint8_t, 32> artifactBuildID_{};
  std::array<std::uint8_t, 32> artifactUpdateSHA256_{};
  std::string channel_;
  cspidentity::Binding companion_;
  ArtifactRootEntry root_;
  ServiceRoutingManifestBody manifest_;
  cspidentity::CheckedBundle registryBundle_;
  FixedServiceEndpoint registryEndpoint_;
  FixedServiceEndpoint relayEndpoint_;
  VerifiedSecurityNodeTrust securityNode_;
  ServiceRoutingManifestEnvelope manifestEnvelope_;
  RegistryBundleUpdateEnvelope registryBundleEnvelope_;
  std::uint64_t maximumExpiresAtMS_ = 0;
  bool structureValid_ = false;
  bool nodeBound_ = false;
};

void PrintTo(const VerifiedProducerTrust& trust, std::ostream* os);

// Binds `node` and the companion's binding to a current companion bootstrap:
// the bootstrap current at `now` with role "qs-companion", the binding valid,
// of kind "companion" and of the manifest's realm (ErrProducerServiceIdentity);
// the stored profile of that role and channel (ErrProducerServiceProfile); the
// node's statement verified afresh under the bootstrap, and not at the registry
// endpoint (ErrProducerNodeService).
base::Result<VerifiedProducerTrust> BindProducerSecurityNodeAt(
    const VerifiedRegistryBootstrapTrust& bootstrap, const cspidentity::Binding& companion,
    const VerifiedSecurityNodeTrust& node, base::WallTime now);

// The shared last step of binding and selecting; checks nothing. The build id
// is the profile's ArtifactBuildID when it is exactly 32 bytes and all zero
// otherwise (which the structure check refuses).
VerifiedProducerTrust producerTrustFromAuthority(const ServiceRoutingManifestEnvelope& manifest,
                                                 const ArtifactTrustProfile& profile,
                                                 const cspidentity::Binding& companion,
                                                 const RegistryBundleUpdateEnvelope& bundle,
                                                 const producerAuthorityObjects& material);

// A node statement verified under a producer trust at `now`: a time, the
// trust's service checks with time and an encodable manifest
// (ErrSecurityNodeProducerAuthority); then verifySecurityNodeStatement with
// the trust's realm, channel, maximum expiry, root, bundle and manifest
// digest, whose errors pass unchanged. The currently bound node is not used.
base::Result<VerifiedSecurityNodeTrust> VerifySecurityNodeForProducerAt(
    base::ByteView statement, base::WallTime now, const VerifiedProducerTrust& trust);

}  // namespace cspconnectioninfo
