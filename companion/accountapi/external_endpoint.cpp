#include "companion/accountapi/external_endpoint.h"

#include <algorithm>
#include <utility>

#include "base/hash.h"
#include "companion/accountapi/positive_millis.h"
#include "companion/accountsignin/errors.h"
#include "companion/cspregistryv2/rendezvous.h"

namespace accountapi {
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
  if (!verified || !externalProofMatchesConnection(*verified, trust)) return rejected();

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
