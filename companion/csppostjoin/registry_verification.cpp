#include "companion/csppostjoin/registry_verification.h"

#include "base/ed25519.h"
#include "base/hash.h"
#include "companion/csppostjoin/route_set.h"
#include "companion/csppostjoin/status2.h"

namespace csppostjoin {
namespace {

using base::ByteView;
using base::Error;

// The release body names this capability, its route and its parties, and is
// current at `nowMS` within the capability's lifetime.
bool releaseMatches(const Status2RouteReleaseBody& r, const RegistryCapabilityProjection& p,
                    std::uint64_t nowMS) {
  const RouteCapabilityBody& c = p.Body;
  return r.RetryCapabilitySHA256.size() == 32 && sameDigest(r.RetryCapabilitySHA256, p.Digest) &&
         sameBytes(r.RetryRouteAuthorityID, c.RouteAuthorityID) &&
         sameBytes(r.ParentConnectionInfoID, c.ParentConnectionInfoID) &&
         sameBytes(r.EnrollmentID, c.EnrollmentID) && sameBytes(r.AttachmentID, c.AttachmentID) &&
         sameBytes(r.AgentBindingSHA256, c.AgentBindingSHA256) &&
         sameBytes(r.CompanionBindingSHA256, c.CompanionBindingSHA256) &&
         r.ExpiresAtMS <= c.ExpiresAtMS && r.IssuedAtMS <= nowMS && nowMS <= r.ExpiresAtMS;
}

bool identitiesMatch(const PreparedBindingContext& pb, const EnrollmentContext& ctx,
                     const RouteCapabilityBody& primary, const cspidentity::Binding& agent,
                     const cspidentity::Binding& companion, const Digest& agentDigest,
                     const Digest& companionDigest) {
  return pb.Realm == agent.Realm.text() && pb.AgentPublicID == agent.PublicID.value() &&
         pb.CompanionPublicID == companion.PublicID.value() &&
         pb.AgentDisplayName == agent.DisplayName &&
         pb.CompanionDisplayName == companion.DisplayName &&
         sameBytes(pb.AgentFingerprint, agent.Fingerprint) &&
         sameBytes(pb.CompanionFingerprint, companion.Fingerprint) &&
         ctx.AgentBindingSHA256.size() == 32 && sameDigest(ctx.AgentBindingSHA256, agentDigest) &&
         ctx.CompanionBindingSHA256.size() == 32 &&
         sameDigest(ctx.CompanionBindingSHA256, companionDigest) &&
         sameBytes(ctx.AttachmentID, primary.AttachmentID);
}

}  // namespace

ArtifactServiceAuthority artifactAuthorityFromCapability(const RouteCapabilityBody& b) {
  ArtifactServiceAuthority a;
  a.Domain = std::string(kArtifactServiceAuthorityDomain);
  a.Audience = b.Audience;
  a.ArtifactRootEpoch = b.ArtifactRootEpoch;
  a.ArtifactRootKeyID = b.ArtifactRootKeyID;
  a.ArtifactUpdateSHA256 = b.ArtifactUpdateSHA256;
  a.ArtifactBuildID = b.ArtifactBuildID;
  a.ArtifactChannel = b.ArtifactChannel;
  a.RegistryBundleRevision = b.RegistryBundleRevision;
  a.RegistryBundleSHA256 = b.RegistryBundleSHA256;
  a.PreferredRegistryKeyID = b.PreferredRegistryKeyID;
  a.ServiceManifestRevision = b.ServiceManifestRevision;
  a.ServiceManifestSHA256 = b.ServiceManifestSHA256;
  a.RegistryEndpointID = b.RegistryEndpointID;
  a.RelayEndpointID = b.RelayEndpointID;
  return a;
}

Digest digestBinding(const cspidentity::Binding& binding) {
  auto encoded = cspwire::Marshal(binding);
  if (!encoded) return Digest{};
  return base::crypto::Sha256(*encoded);
}

base::Result<RegistryCapabilityProjection> RegistryVerifiedCapability::Projection() const {
  if (!capability_.present()) return base::Fail(ErrRegistryCapabilityAuthorityUnavailable);
  auto body = capability_.body();
  if (!body) return base::Fail(ErrRegistryCapabilityAuthority);
  RegistryCapabilityProjection p;
  p.Authority = artifactAuthorityFromCapability(*body);
  if (!ArtifactServiceAuthorityDigest(p.Authority))
    return base::Fail(ErrRegistryCapabilityServiceAuthority);
  p.Body = std::move(*body);
  std::copy(capability_.digest().begin(), capability_.digest().end(), p.Digest.begin());
  return p;
}

base::Result<RegistryVerifiedCapability> VerifyRegistryCapability(ByteView envelope,
                                                                  ByteView signerKey) {
  auto verified = verifyCapability(envelope, signerKey);
  if (!verified) return base::Fail(ErrRegistryCapabilityVerification);
  return RegistryVerifiedCapability(std::move(*verified));
}

base::Result<Digest> VerifyRegistryRetryRelease(ByteView release,
                                                const RegistryVerifiedCapability& capability,
                                                ByteView signerKey, std::uint64_t nowMS) {
  const verifiedCapability& held = capability.capability();
  if (!held.present() || signerKey.size() != 32 || !sameDigest(signerKey, held.signer()))
    return base::Fail(ErrRegistryRetryRelease);
  auto projection = capability.Projection();
  if (!projection || projection->Body.Role != kRoleStatus2NormalRetry)
    return base::Fail(ErrRegistryRetryReleaseCapability);
  auto envelope = decodeSignedEnvelope(release, kMaxStatus2Release, kMaxStatus2ReleaseBody,
                                       ErrRegistryRetryRelease);
  if (!envelope) return base::Fail(envelope.error());
  auto body = decodeStatus2RouteReleaseBody(envelope->Body);
  if (!body || !releaseMatches(*body, *projection, nowMS))
    return base::Fail(ErrRegistryRetryReleaseBinding);
  base::Bytes input = signingInput(kStatus2ReleaseDomain, envelope->Body);
  const bool signed_ = base::crypto::Ed25519Verify(signerKey, input, envelope->Signature);
  base::Wipe(input);
  if (!signed_) return base::Fail(ErrRegistryRetryReleaseSignature);
  return base::crypto::Sha256(release);
}

base::Result<HistoricalRouteEvidence> VerifyHistoricalRouteEvidence(
    ByteView enrollmentContext, ByteView preparedBinding, ByteView routeSet,
    const cspidentity::Binding& agent, const cspidentity::Binding& companion) {
  if (!cspidentity::ValidAgentCompanionPair(agent, companion) || companion.IdentityKey.size() != 32)
    return base::Fail(ErrHistoricalIdentity);
  auto ctx = DecodeEnrollmentContext(enrollmentContext);
  auto pb = DecodePreparedBindingContext(preparedBinding);
  auto set = verifyRouteSet(routeSet, companion.IdentityKey);
  if (!ctx || !pb || !set) return base::Fail(ErrHistoricalEvidence);
  auto primary = set->primary().body();
  auto retry = set->retry().body();
  auto agentEncoding = cspwire::Marshal(agent);
  auto companionEncoding = cspwire::Marshal(companion);
  if (!primary || !retry || !agentEncoding || !companionEncoding)
    return base::Fail(ErrHistoricalEvidence);
  if (!identitiesMatch(*pb, *ctx, *primary, agent, companion, base::crypto::Sha256(*agentEncoding),
                       base::crypto::Sha256(*companionEncoding)))
    return base::Fail(ErrHistoricalIdentityBinding);
  const ArtifactServiceAuthority authority = artifactAuthorityFromCapability(*primary);
  if (validateCapabilityContexts(*primary, *ctx, *pb, authority) ||
      validateCapabilityContexts(*retry, *ctx, *pb, authority))
    return base::Fail(ErrHistoricalContextBinding);
  HistoricalRouteEvidence evidence;
  std::copy(set->digest().begin(), set->digest().end(), evidence.RouteSetSHA256.begin());
  evidence.AttachmentID = base::ToBytes(ctx->AttachmentID.view());
  evidence.Enrollment = std::move(*ctx);
  evidence.PreparedBinding = std::move(*pb);
  return evidence;
}

}  // namespace csppostjoin
