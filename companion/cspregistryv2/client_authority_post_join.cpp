// The client authority record's acceptance of a post-join rendezvous proof:
// the proof decoded and shaped, its identities, the evidence it brings and
// the decisions taken on it in order.
#include <optional>
#include <utility>

#include "base/ed25519.h"
#include "companion/csppostjoin/registry_verification.h"
#include "companion/cspregistryv2/client_authority_checks.h"
#include "companion/cspregistryv2/client_authority_record.h"
#include "companion/cspregistryv2/post_join_wire.h"
#include "companion/cspregistryv2/rendezvous.h"

namespace cspregistryv2 {
namespace {

using namespace clientauthoritychecks;
using Digest = clientAuthorityRecord::Digest;
namespace cci = cspconnectioninfo;

}  // namespace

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
