#include "companion/accountapi/external_endpoint.h"

#include <algorithm>
#include <utility>

#include "base/ct.h"
#include "base/hash.h"
#include "companion/accountsignin/errors.h"
#include "companion/cspregistryv2/rendezvous.h"
#include "companion/cspwire/cbor.h"

namespace accountapi {
namespace {

// Set, and in milliseconds above 0.
std::optional<std::uint64_t> PositiveMillis(base::WallTime now) {
  if (now.IsZero()) return std::nullopt;
  auto ms = now.UnixMillis();
  if (!ms || *ms <= 0) return std::nullopt;
  return static_cast<std::uint64_t>(*ms);
}

bool SameBytes(base::ByteView a, base::ByteView b) {
  return a.size() == b.size() && base::crypto::ConstantTimeEqual(a, b);
}

// The proof names this endpoint and this connection: an endpoint proof the
// connection's own companion made for itself, for this very document, route,
// manifest and relay.
bool ProofMatchesConnection(const cspregistryv2::VerifiedRendezvousProof& proof,
                            const cspconnectioninfo::VerifiedTrust& trust) {
  const auto& body = proof.Body;
  auto manifest = cspwire::Marshal(trust.Manifest());
  if (!manifest) return false;
  const auto manifestHash = base::crypto::Sha256(*manifest);
  const cspidentity::Binding companion = trust.Companion();
  return body.Role == cspregistryv2::kRoleEndpoint && trust.MatchesCompanion(proof.Companion) &&
         proof.Requester.Equal(companion) &&
         SameBytes(body.ConnectionInfoID.view(), trust.ConnectionInfoID()) &&
         SameBytes(body.RouteHandle.view(), trust.RouteHandle()) &&
         body.ServiceManifestSHA256.size() == 32 &&
         SameBytes(body.ServiceManifestSHA256.view(),
                   base::ByteView(manifestHash.data(), manifestHash.size())) &&
         SameBytes(body.RelayEndpointID.view(), trust.RelayEndpoint().EndpointID.view());
}

}  // namespace

void PrintTo(const externalEndpointGrantTarget&, std::ostream* os) {
  *os << "external endpoint grant target [redacted]";
}

base::Result<externalEndpointGrantTarget> observeExternalEndpoint(
    const RegistryAssignment& assignment, const cspconnectioninfo::VerifiedConnection& connection,
    base::ByteView proof, const cspconnectioninfo::VerifiedTrust& trust, base::WallTime now,
    base::ContinuousClock& continuous) {
  const auto rejected = [] { return base::Fail(accountsignin::ErrAuthenticationRejected); };
  externalEndpointGrantTarget target;
  target.assignment = assignment;
  target.connection = connection;
  target.trust = trust;
  target.continuous = &continuous;

  if (!externalEndpointAuthorityCurrent(assignment, &target, now)) return rejected();
  const std::uint64_t nowMS = *PositiveMillis(now);
  auto body = connection.Body(nowMS);
  if (!body) return rejected();

  auto keys = assignment.profile().ReleasePublicKeysAt(nowMS);
  if (!keys) return rejected();
  auto release = verifyReleaseUnderOneKey(body->ProducerProductRelease.view(), *keys);
  if (!release) return rejected();

  auto verified = cspregistryv2::VerifyRendezvousProof(proof, trust.Root().Audience);
  if (!verified || !ProofMatchesConnection(*verified, trust)) return rejected();

  auto limit = externalProofLimitMS(verified->Body.IssuedAtMS, trust.ConnectionExpiresAtMS());
  if (!limit || verified->Body.ExpiresAtMS != *limit || nowMS >= *limit) return rejected();

  cspconnectioninfo::AccountServiceAdmissionBinding binding;
  const base::NullableBytes& key = verified->Requester.IdentityKey;
  if (key.size() < binding.EndpointPublicKey.size()) return rejected();
  std::copy_n(key.view().begin(), binding.EndpointPublicKey.size(),
              binding.EndpointPublicKey.begin());
  binding.AdmissionProofSHA256 = base::crypto::Sha256(proof);
  binding.ProductRole = release->Product();
  binding.Operation = std::string(cspconnectioninfo::kOperationRendezvousEndpoint);
  if (binding.Validate()) return rejected();

  target.sealed = true;
  target.binding = std::move(binding);
  target.proofExpiresAtMS = *limit;
  return target;
}

}  // namespace accountapi
