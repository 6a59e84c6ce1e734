#include "companion/cspregistryv2/client_authority_record.h"

#include <algorithm>
#include <limits>

#include "base/ct.h"
#include "base/hash.h"
#include "companion/cspregistryv2/client_authority_checks.h"
#include "companion/cspregistryv2/post_join_route_set.h"
#include "companion/cspregistryv2/rendezvous.h"
#include "companion/cspwire/cbor.h"

namespace cspregistryv2 {
namespace {

using namespace clientauthoritychecks;
using Digest = clientAuthorityRecord::Digest;
namespace cci = cspconnectioninfo;

// The endpoint's computed id, which must equal its own 32-byte EndpointID.
std::optional<Digest> checkedEndpointID(const cci::FixedServiceEndpoint& endpoint) {
  auto computed = cci::EndpointID(endpoint);
  if (!computed || !equals32(endpoint.EndpointID.view(), *computed)) return std::nullopt;
  return *computed;
}

}  // namespace

std::optional<std::uint64_t> rendezvousExpiryBound(std::uint64_t issued,
                                                   std::uint64_t connectionExpires) {
  if (issued > kMaxUnixMS || connectionExpires > kMaxUnixMS) return std::nullopt;
  std::uint64_t bound = issued > kMaxUnixMS - kRendezvousProofLifetimeMS
                            ? connectionExpires
                            : std::min(issued + kRendezvousProofLifetimeMS, connectionExpires);
  if (bound <= issued) return std::nullopt;
  return bound;
}

clientAuthorityRecord::~clientAuthorityRecord() { base::Wipe(companionBindingBytes_); }

// ---- Construction -----------------------------------------------------------------

template <typename Trust>
bool clientAuthorityRecord::fillFrom(const Trust& trust) {
  const cci::ArtifactRootEntry root = trust.Root();
  const cci::ServiceRoutingManifestBody manifest = trust.Manifest();
  auto registry = checkedEndpointID(trust.RegistryEndpoint());
  auto relay = checkedEndpointID(trust.RelayEndpoint());
  auto manifestDigest = encodedDigest(manifest);
  if (!registry || !relay || !manifestDigest) return false;
  companionBinding_ = trust.Companion();
  auto encoded = cspwire::Marshal(companionBinding_);
  if (!encoded || encoded->empty()) return false;
  // The destructor wipes the encoding when construction fails later.
  companionBindingBytes_ = std::move(*encoded);
  companionSHA256_ = toDigest(base::crypto::Sha256(companionBindingBytes_));
  bundle_ = trust.RegistryBundle();
  checkedBundle_ = cspidentity::CheckedBundle(bundle_);
  if (auto bundleBytes = cspwire::Marshal(bundle_)) bundleEncoding_ = std::move(*bundleBytes);
  endpointID_ = *registry;
  relayEndpointID_ = *relay;
  manifestSHA256_ = *manifestDigest;
  rootNotBeforeMS_ = root.NotBeforeMS;
  rootNotAfterMS_ = root.NotAfterMS;
  manifestNotBeforeMS_ = manifest.NotBeforeMS;
  manifestExpiresAtMS_ = manifest.ExpiresAtMS;
  productRole_ = trust.ProductRole();
  return true;
}

base::Result<std::shared_ptr<clientAuthorityRecord>> newAuthenticatedClientAuthority(
    base::WallTime now, const cci::VerifiedTrust& verified) {
  std::shared_ptr<clientAuthorityRecord> a(new clientAuthorityRecord());
  if (!a->fillFrom(verified)) return base::Fail(ErrAuthenticatedAuthorityRejected);
  const base::Bytes id = verified.ConnectionInfoID();
  const base::Bytes route = verified.RouteHandle();
  if (id.size() != 32 || route.size() != 32) return base::Fail(ErrAuthenticatedAuthorityRejected);
  std::copy(id.begin(), id.end(), a->connectionInfoID_.begin());
  std::copy(route.begin(), route.end(), a->routeHandle_.begin());
  a->connectionExpiresAtMS_ = verified.ConnectionExpiresAtMS();
  if (a->validateAt(now)) return base::Fail(ErrAuthenticatedAuthorityRejected);
  return a;
}

base::Result<std::shared_ptr<clientAuthorityRecord>> newAuthenticatedProducerClientAuthority(
    base::WallTime now, const cci::VerifiedProducerTrust& producer) {
  std::shared_ptr<clientAuthorityRecord> a(new clientAuthorityRecord());
  if (!a->fillFrom(producer)) return base::Fail(ErrAuthenticatedProducerAuthorityRejected);
  // No connection: the ids stay zero and the expiry is the trust's limit.
  a->connectionExpiresAtMS_ = producer.MaximumConnectionExpiryMS();
  if (a->validateAt(now)) return base::Fail(ErrAuthenticatedProducerAuthorityRejected);
  return a;
}

// ---- Currency -----------------------------------------------------------------------

base::Error clientAuthorityRecord::validateAt(base::WallTime now) const {
  auto ms = now.UnixMillis();
  if (now.IsZero() || !ms || *ms < 0) return ErrAuthenticatedAuthorityUnavailable;
  if (allZero(endpointID_)) return ErrAuthenticatedAuthorityUnavailable;
  const auto nowMS = static_cast<std::uint64_t>(*ms);
  if (nowMS < rootNotBeforeMS_ || nowMS > rootNotAfterMS_ || nowMS < manifestNotBeforeMS_ ||
      nowMS > manifestExpiresAtMS_)
    return ErrAuthenticatedAuthorityExpired;
  if (!checkedBundle_.CurrentAt(now)) return ErrAuthenticatedAuthorityExpired;
  if (requireCurrentFn && requireCurrentFn(now)) return ErrAuthenticatedAuthorityChanged;
  return {};
}

base::Error clientAuthorityRecord::requireFresh(base::WallTime now, std::int64_t reading) const {
  return requireFreshFn ? requireFreshFn(now, reading) : base::Error();
}

base::Error clientAuthorityRecord::runRelayAttempt(const base::Context& ctx,
                                                   const RelayAttemptStep& step) const {
  if (!runRelayAttemptFn || !step) return ErrRelayAttemptRunnerUnavailable;
  return runRelayAttemptFn(ctx, step);
}

// ---- Rendezvous proofs ------------------------------------------------------------

base::Error clientAuthorityRecord::acceptsRendezvousProof(base::ByteView proof,
                                                          std::string_view audience) const {
  if (proof.empty() || !isProductRole(productRole_) || allZero(relayEndpointID_) ||
      allZero(connectionInfoID_) || allZero(routeHandle_) || allZero(manifestSHA256_) ||
      companionBinding_.Validate() || companionBindingBytes_.empty() || allZero(companionSHA256_))
    return ErrRendezvousAuthorityUnavailable;

  auto verified = VerifyRendezvousProof(proof, audience);
  if (!verified) return ErrRendezvousContextRejected;
  const RendezvousRegistrationBody& body = verified->Body;
  auto bound = rendezvousExpiryBound(body.IssuedAtMS, connectionExpiresAtMS_);

  const base::ByteView carried = body.CompanionBinding.view();
  const bool sameCompanionBytes = carried.size() == companionBindingBytes_.size() &&
                                  base::crypto::ConstantTimeEqual(carried, companionBindingBytes_);
  if (!verified->Companion.Equal(companionBinding_) || !sameCompanionBytes ||
      !equals32(body.CompanionBindingSHA256.view(), companionSHA256_) ||
      !equals32(body.ConnectionInfoID.view(), connectionInfoID_) ||
      !equals32(body.RouteHandle.view(), routeHandle_) || !bound || body.ExpiresAtMS != *bound ||
      !equals32(body.ServiceManifestSHA256.view(), manifestSHA256_) ||
      !equals32(body.RelayEndpointID.view(), relayEndpointID_))
    return ErrRendezvousContextRejected;

  if (isControllerRole(productRole_)) {
    if (body.Role != kRoleController || verified->Requester.Kind != kKindAgent)
      return ErrRendezvousControllerRole;
  } else if (body.Role != kRoleEndpoint || !verified->Requester.Equal(companionBinding_)) {
    return ErrRendezvousEndpointRole;
  }
  return {};
}

}  // namespace cspregistryv2
