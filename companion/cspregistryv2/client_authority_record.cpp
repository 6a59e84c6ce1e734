#include "companion/cspregistryv2/client_authority_record.h"

#include <algorithm>
#include <limits>

#include "base/ct.h"
#include "base/ed25519.h"
#include "base/hash.h"
#include "companion/csppostjoin/registry_verification.h"
#include "companion/cspregistryv2/post_join_route_set.h"
#include "companion/cspregistryv2/post_join_wire.h"
#include "companion/cspregistryv2/rendezvous.h"
#include "companion/cspwire/cbor.h"

namespace cspregistryv2 {
namespace {

using Digest = clientAuthorityRecord::Digest;
namespace cci = cspconnectioninfo;

constexpr std::string_view kProductCompanion = "qs-companion";
constexpr std::string_view kKindAgent = "agent";
constexpr std::string_view kKindCompanion = "companion";

bool isControllerRole(std::string_view role) {
  return role == "qs-link" || role == "qs-mobile" || role == "qs-desktop";
}
bool isProductRole(std::string_view role) {
  return role == kProductCompanion || isControllerRole(role);
}

bool allZero(const Digest& d) { return base::crypto::IsAllZero(d); }

// Exactly 32 bytes, equal to `want` over all of them.
bool equals32(base::ByteView got, const Digest& want) {
  return got.size() == 32 && base::crypto::ConstantTimeEqual(got, want);
}
bool equals32(base::ByteView got, base::ByteView want) {
  return got.size() == 32 && want.size() == 32 && base::crypto::ConstantTimeEqual(got, want);
}

Digest toDigest(const base::crypto::Digest32& d) {
  Digest out{};
  std::copy(d.begin(), d.end(), out.begin());
  return out;
}

// SHA-256 of a record's deterministic encoding; the encoding is wiped.
template <typename T>
std::optional<Digest> encodedDigest(const T& record) {
  auto encoded = cspwire::Marshal(record);
  if (!encoded) return std::nullopt;
  Digest d = toDigest(base::crypto::Sha256(*encoded));
  base::Wipe(*encoded);
  return d;
}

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

// ---- Post-join proofs ---------------------------------------------------------------

namespace {

// What step 5 of the post-join acceptance collects before anything is decided.
struct postJoinEvidence {
  bool signatureOK = false;
  std::optional<csppostjoin::RegistryVerifiedCapability> capability;
  std::optional<csppostjoin::RegistryCapabilityProjection> projection;
  std::optional<cci::IssuanceSnapshot> snapshot;
  Digest agentSHA256{};
  Digest companionSHA256{};
  std::optional<Digest> manifestSHA256;
  std::optional<Digest> bundleSHA256;
  cci::ArtifactRootEntry root;
  cci::ServiceRoutingManifestBody manifest;
  cspidentity::RegistryTrustBundle bundle;
};

bool requesterSigned(const PostJoinSigned& proof, base::ByteView requesterKey) {
  base::Bytes input(kPostJoinProofSigningLabel.begin(), kPostJoinProofSigningLabel.end());
  input.insert(input.end(), proof.Body.begin(), proof.Body.end());
  const bool ok = base::crypto::Ed25519Verify(requesterKey, input, proof.Signature.view());
  base::Wipe(input);
  return ok;
}

bool equalsNullable(const base::NullableBytes& got, base::ByteView want) {
  return equals32(got.view(), want);
}

}  // namespace

base::Error clientAuthorityRecord::acceptsPostJoinProof(base::ByteView payload,
                                                        std::string_view audience,
                                                        base::WallTime now,
                                                        std::int64_t reading) const {
  auto nowMS = now.UnixMillis();
  if (!isProductRole(productRole_) || productRole_ != verifiedTrust_.ProductRole() ||
      now.IsZero() || !nowMS || reading < 0 || audience.empty())
    return ErrPostJoinAuthorityUnavailable;
  const bool controller = isControllerRole(productRole_);
  const std::string_view expectedRole = controller ? kRoleController : kRoleEndpoint;

  // Decode and shape.
  PostJoinRendezvousRequest request;
  PostJoinSigned proof;
  PostJoinRendezvousProofBody body;
  if (cspwire::UnmarshalExact(payload, request) || request.Validate() ||
      cspwire::UnmarshalExact(request.Proof.view(), proof) ||
      cspwire::UnmarshalExact(proof.Body.view(), body) || body.Validate() ||
      body.Audience != audience || body.RequesterRole != expectedRole ||
      !validRouteRole(body.RouteRole))
    return ErrPostJoinProofRejected;

  // Identities.
  auto requester = decodeBindingExact(body.RequesterBinding.view());
  auto target = decodeBindingExact(body.TargetBinding.view());
  if (!requester || !target || !(requester->Realm == target->Realm)) return ErrPostJoinIdentities;
  const cspidentity::Binding& agent = controller ? *requester : *target;
  const cspidentity::Binding& companion = controller ? *target : *requester;
  const base::NullableBytes& agentBytes = controller ? body.RequesterBinding : body.TargetBinding;
  const base::NullableBytes& companionBytes =
      controller ? body.TargetBinding : body.RequesterBinding;
  if (agent.Kind != kKindAgent || companion.Kind != kKindCompanion ||
      !companion.Equal(companionBinding_))
    return ErrPostJoinIdentities;

  // Evidence; nothing fails yet.
  postJoinEvidence e;
  e.signatureOK = requesterSigned(proof, requester->IdentityKey.view());
  if (auto cap = csppostjoin::VerifyRegistryCapability(body.Capability.view(),
                                                       companion.IdentityKey.view())) {
    if (auto projection = cap->Projection()) e.projection = std::move(*projection);
    e.capability = std::move(*cap);
  }
  if (verifiedConnection_) {
    const base::Duration at{reading};
    auto snapshot = controller
                        ? verifiedConnection_->RouteVerificationSnapshotAt(verifiedTrust_, now, at)
                        : verifiedConnection_->IssuanceSnapshotAt(verifiedTrust_, now, at);
    if (snapshot) e.snapshot = std::move(*snapshot);
  }
  e.agentSHA256 = toDigest(base::crypto::Sha256(agentBytes.view()));
  e.companionSHA256 = toDigest(base::crypto::Sha256(companionBytes.view()));
  e.manifest = verifiedTrust_.Manifest();
  e.bundle = verifiedTrust_.RegistryBundle();
  e.manifestSHA256 = encodedDigest(e.manifest);
  e.bundleSHA256 = encodedDigest(e.bundle);
  e.root = verifiedTrust_.Root();

  // Decisions, in order.
  if (!e.signatureOK) return ErrPostJoinSignature;
  if (!e.capability || !e.projection) return ErrPostJoinSignedCapability;
  if (body.RouteRole == kRouteRoleStatus2Retry && body.RequesterRole == kRoleController &&
      !csppostjoin::VerifyRegistryRetryRelease(body.RetryRelease.view(), *e.capability,
                                               companion.IdentityKey.view(),
                                               static_cast<std::uint64_t>(*nowMS)))
    return ErrPostJoinRetryRelease;
  if (!e.snapshot) return ErrPostJoinConnectionInfo;
  if (!e.manifestSHA256 || !e.bundleSHA256) return ErrPostJoinServiceEncoding;

  const csppostjoin::RegistryCapabilityProjection& p = *e.projection;
  const Digest capabilityDigest = toDigest(base::crypto::Sha256(body.Capability.view()));
  if (p.Body.Audience != audience || p.Body.Role != body.RouteRole ||
      !base::crypto::ConstantTimeEqual(p.Digest, capabilityDigest))
    return ErrPostJoinCapability;

  const cci::IssuanceSnapshot& s = *e.snapshot;
  if (!equalsNullable(p.Body.ParentConnectionInfoID, s.ConnectionInfoID) ||
      !equalsNullable(p.Body.ParentEnvelopeSHA256, s.EnvelopeSHA256) ||
      !equals32(p.Body.AgentBindingSHA256.view(), e.agentSHA256) ||
      !equals32(p.Body.CompanionBindingSHA256.view(), e.companionSHA256))
    return ErrPostJoinParent;

  const csppostjoin::ArtifactServiceAuthority& a = p.Authority;
  if (a.Audience != audience || a.ArtifactRootEpoch != e.root.RootEpoch ||
      !equals32(a.ArtifactRootKeyID.view(), e.root.RootKeyID.view()) ||
      !equals32(a.ArtifactUpdateSHA256.view(), s.ArtifactUpdateSHA256) ||
      !equals32(a.ArtifactBuildID.view(), s.ArtifactBuildID) ||
      a.ArtifactChannel != s.ArtifactChannel ||
      a.ServiceManifestRevision != e.manifest.ManifestRevision ||
      !equals32(a.ServiceManifestSHA256.view(), *e.manifestSHA256) ||
      a.RegistryBundleRevision != e.bundle.Revision ||
      !equals32(a.RegistryBundleSHA256.view(), *e.bundleSHA256) ||
      !equals32(a.PreferredRegistryKeyID.view(), e.bundle.PreferredKeyID.view()) ||
      !equals32(a.RegistryEndpointID.view(), endpointID_) ||
      !equals32(a.RelayEndpointID.view(), relayEndpointID_))
    return ErrPostJoinContext;
  return {};
}

}  // namespace cspregistryv2
