// The checks of an external endpoint's proof that stand on their own: its
// product release verified under exactly one key, the proof's use limit, and
// the proof naming the connection it came with.
#include <algorithm>
#include <optional>
#include <utility>

#include "base/ct.h"
#include "base/hash.h"
#include "companion/accountapi/external_endpoint.h"
#include "companion/cspregistryv2/rendezvous.h"
#include "companion/cspwire/cbor.h"

namespace accountapi {
namespace {

constexpr std::uint64_t kMaxTimeMS = 9223372036854775807ULL;

bool SameBytes(base::ByteView a, base::ByteView b) {
  return a.size() == b.size() && base::crypto::ConstantTimeEqual(a, b);
}

}  // namespace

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

bool externalProofMatchesConnection(const cspregistryv2::VerifiedRendezvousProof& proof,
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

}  // namespace accountapi
