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

constexpr std::uint64_t kMaxTimeMS = 9223372036854775807ULL;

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

// A deterministic CBOR array of the four registry trust objects.
template <typename Source>
std::optional<base::Bytes> RegistryObjects(const Source& source) {
  auto root = cspwire::Marshal(source.Root());
  auto manifest = cspwire::Marshal(source.Manifest());
  auto bundle = cspwire::Marshal(source.RegistryBundle());
  auto endpoint = cspwire::Marshal(source.RegistryEndpoint());
  if (!root || !manifest || !bundle || !endpoint) return std::nullopt;
  base::Bytes out{0x84};  // an array of four items
  for (const base::Bytes* item : {&*root, &*manifest, &*bundle, &*endpoint})
    out.insert(out.end(), item->begin(), item->end());
  return out;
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

std::optional<cspproductrelease::Verified> verifyReleaseUnderOneKey(
    base::ByteView encoded, std::span<const base::Bytes> keys) {
  std::optional<cspproductrelease::Verified> found;
  int verified = 0;
  for (const base::Bytes& key : keys) {
    auto release = cspproductrelease::Verify(encoded, key);
    if (!release) continue;
    ++verified;
    found = std::move(*release);
  }
  if (verified != 1) return std::nullopt;
  return found;
}

std::optional<std::uint64_t> externalProofLimitMS(std::uint64_t issuedAtMS,
                                                  std::uint64_t connectionExpiresAtMS) {
  if (issuedAtMS > kMaxTimeMS || connectionExpiresAtMS > kMaxTimeMS) return std::nullopt;
  std::uint64_t limit = connectionExpiresAtMS;
  if (issuedAtMS <= kMaxTimeMS - kExternalProofWindowMS)
    limit = std::min(issuedAtMS + kExternalProofWindowMS, connectionExpiresAtMS);
  if (limit <= issuedAtMS) return std::nullopt;
  return limit;
}

bool externalEndpointAuthorityCurrent(const RegistryAssignment& assignment,
                                      const externalEndpointGrantTarget* target,
                                      base::WallTime now) {
  if (!assignment.client() || !target || !target->assignment.sameAssignment(assignment))
    return false;
  if (!PositiveMillis(now) || assignment.bootstrap().RequireCurrentAt(now)) return false;
  const cspconnectioninfo::VerifiedTrust& trust = target->trust;
  const std::string role = assignment.profile().ProductRole();
  if (role.empty() || trust.ProductRole() != role || trust.RequireAuthorityAt(now)) return false;
  if (!assignment.bootstrap().RegistryScope().Equal(trust.RegistryScope())) return false;
  auto ours = RegistryObjects(assignment.bootstrap());
  auto theirs = RegistryObjects(trust);
  if (!ours || !theirs || *ours != *theirs) return false;
  if (!target->continuous) return false;
  // The continuous clock is read under the connection's freshness lock, so a
  // check of the same connection running at once is never judged out of order.
  return bool(target->connection.RouteVerificationSnapshotSampled(
      trust, [&]() -> base::Result<cspconnectioninfo::FreshReading> {
        return cspconnectioninfo::FreshReading{now,
                                               base::Duration(target->continuous->Now().Nanos())};
      }));
}

bool serviceGrantTargetCurrent(const RegistryAssignment& assignment,
                               const externalEndpointGrantTarget* target, base::WallTime now,
                               const cspconnectioninfo::AccountServiceAdmissionBinding& binding) {
  if (!assignment.client()) return false;
  if (!target) {
    const std::string role = assignment.profile().ProductRole();
    return !role.empty() && binding.ProductRole == role;
  }
  auto nowMS = PositiveMillis(now);
  return target->sealed && nowMS && *nowMS < target->proofExpiresAtMS && !binding.Validate() &&
         binding == target->binding && externalEndpointAuthorityCurrent(assignment, target, now);
}

base::Result<externalEndpointGrantTarget> observeExternalEndpoint(
    const RegistryAssignment& assignment, const cspconnectioninfo::VerifiedConnection& connection,
    base::ByteView proof, const cspconnectioninfo::VerifiedTrust& trust, base::WallTime now,
    base::ContinuousClock& continuous) {
  const auto rejected = [] { return base::Fail(ErrAuthenticationRejected); };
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
