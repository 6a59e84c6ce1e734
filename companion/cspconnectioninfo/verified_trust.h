// The verified service trust behind one connection information the companion
// produced: the artifact root, service routing manifest, registry bundle,
// registry and relay endpoints, security node and companion identity the
// document rests on, with the document's identifiers, expiry and freshness.
//
//   if (base::Error err = trust.RequireFreshContext(now, continuousNow)) return err;
//   auto endpoint = trust.RegistryEndpoint();          // a deep copy
//   dial(endpoint, [&](const IPAddress& a) { return trust.AllowsRegistryResolvedAddress(a); });
//
// A VerifiedTrust is made only by VerifyProducedEnvelopeAt
// (produced_connection.h). It is a value: copies share one FreshContext (so a
// confirmation through one copy is seen by all) and one immutable delegation;
// everything else is immutable and every reader returns a copy. The default
// record has no freshness and no role: every freshness test, authority test
// and digest refuses, and the readers answer empty values.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/wall_time.h"
#include "companion/cspconnectioninfo/artifact_profile.h"
#include "companion/cspconnectioninfo/endpoint.h"
#include "companion/cspconnectioninfo/fresh_context.h"
#include "companion/cspconnectioninfo/ip_address.h"
#include "companion/cspconnectioninfo/registry_delegation.h"
#include "companion/cspconnectioninfo/routing_manifest.h"
#include "companion/cspconnectioninfo/security_node.h"
#include "companion/cspconnectioninfo/trust_scope.h"
#include "companion/cspidentity/binding.h"
#include "companion/cspidentity/registry_trust.h"

namespace cspconnectioninfo {

inline const base::FixedError ErrConnectionFreshnessUnavailable{"connection freshness unavailable"};

struct producedConnectionAccess;
class VerifiedConnection;
class VerifiedTrustTestPeer;

class VerifiedTrust {
 public:
  // Made, copied, moved and destroyed out of line: the record is large, and
  // the code for it is compiled once, in verified_trust.cpp, not in every
  // unit that copies one.
  VerifiedTrust();
  VerifiedTrust(const VerifiedTrust&);
  VerifiedTrust(VerifiedTrust&&) noexcept;
  VerifiedTrust& operator=(const VerifiedTrust&);
  VerifiedTrust& operator=(VerifiedTrust&&) noexcept;
  ~VerifiedTrust();

  // Copies.
  ArtifactRootEntry Root() const;
  ServiceRoutingManifestBody Manifest() const { return cloneManifest(manifest_); }
  cspidentity::RegistryTrustBundle RegistryBundle() const;
  FixedServiceEndpoint RegistryEndpoint() const { return cloneEndpoint(registryEndpoint_); }
  FixedServiceEndpoint RelayEndpoint() const { return cloneEndpoint(relayEndpoint_); }
  cspidentity::Binding Companion() const;
  base::Bytes ConnectionInfoID() const { return connectionInfoID_; }
  base::Bytes RouteHandle() const { return routeHandle_; }
  std::uint64_t ConnectionExpiresAtMS() const { return connectionExpiresAtMS_; }
  std::string ProductRole() const { return productRole_; }
  std::array<std::uint8_t, 32> ArtifactUpdateSHA256() const { return artifactUpdateSHA256_; }
  base::Bytes SecurityNodeStatementBytes() const { return securityNode_.StatementBytes(); }
  // The scope, whatever the state of the rest of the record.
  RegistryTrustScope RegistryScope() const { return registryScope_; }

  // Binding Equal between the trust's companion and `binding`.
  bool MatchesCompanion(const cspidentity::Binding& binding) const;
  // The registry endpoint's address policy for an address its name resolved to.
  bool AllowsRegistryResolvedAddress(const IPAddress& address) const;

  // Confirms the document's freshness at wall time `now` and continuous
  // reading `continuous`: a zero or pre-epoch time, no freshness context, or
  // a delegation not current at `now` gives ErrConnectionFreshnessUnavailable
  // (the delegation is asked before the context); then the context's answer
  // (fresh_context.h) unchanged.
  base::Error RequireFreshContext(base::WallTime now, base::Duration continuous) const;
  // The same on sampled clocks: both are read under the context's lock. No
  // sampler: ErrConnectionFreshnessUnavailable. With a delegation, a wall
  // reading at which it is not current is handed on as the zero time, which
  // the context refuses as unavailable.
  base::Error RequireFreshContextSample(const FreshContext::WallSampler& wall,
                                        const base::ContinuousClock* continuous) const;
  // The same on a sampler of both clocks (fresh_context.h
  // requireCurrentReading), giving the reading it confirmed. The sampler's
  // error unchanged; no sampler or context, or a delegation not current at
  // the wall reading: ErrConnectionFreshnessUnavailable; then the context's
  // answer.
  base::Result<FreshReading> RequireFreshContextReading(
      const FreshContext::ReadingSampler& sample) const;

  // The registry authority is still in force at `now`: with a delegation, the
  // delegation current then; otherwise the scope is the manufacturer scope of
  // the root's audience. A zero or pre-epoch time, or any refusal:
  // cspidentity::ErrAccountAuthority.
  base::Error RequireAuthorityAt(base::WallTime now) const;

  // SHA-256 of the customer runtime scope record (trust_scope.h) of this
  // trust: mode and registration from the delegation (manufacturer and null
  // without one), the scope id, the manifest's realm and the bundle's
  // preferred key id. The same digest as a registry bootstrap of the same
  // scope. A scope not valid, a role outside the five product roles, a realm
  // not valid or a preferred key id not 32 bytes:
  // cspidentity::ErrAccountAuthority; an encoder error unchanged.
  base::Result<std::array<std::uint8_t, 32>> CustomerRuntimeScopeDigest() const;

  // "verified service trust [redacted]".
  std::string String() const;

  // Package-internal: the shared freshness context (none in the default record).
  const std::shared_ptr<FreshContext>& fresh() const { return fresh_; }

 private:
  friend struct producedConnectionAccess;
  friend class VerifiedConnection;
  friend class VerifiedTrustTestPeer;

  RegistryTrustScope registryScope_;
  std::shared_ptr<const verifiedRegistryDelegation> delegation_;
  std::string productRole_;
  std::array<std::uint8_t, 32> artifactUpdateSHA256_{};
  std::array<std::uint8_t, 32> artifactBuildID_{};
  std::string artifactChannel_;
  std::array<std::uint8_t, 32> producerArtifactBuildID_{};
  std::string producerArtifactChannel_;
  base::Bytes connectionInfoID_;
  base::Bytes routeHandle_;
  std::uint64_t connectionExpiresAtMS_ = 0;
  std::shared_ptr<FreshContext> fresh_;
  cspidentity::Binding companion_;
  ArtifactRootEntry root_;
  ServiceRoutingManifestBody manifest_;
  cspidentity::RegistryTrustBundle registryBundle_;
  FixedServiceEndpoint registryEndpoint_;
  FixedServiceEndpoint relayEndpoint_;
  VerifiedSecurityNodeTrust securityNode_;
};

void PrintTo(const VerifiedTrust& trust, std::ostream* os);

}  // namespace cspconnectioninfo
