#include "companion/csppostjoin/capability.h"

#include <algorithm>

#include "base/ed25519.h"
#include "base/hash.h"
#include "companion/csppostjoin/record_codec.h"

namespace csppostjoin {
namespace {

using base::ByteView;
using base::Error;

const internal::RecordRules<RouteCapabilityBody> kBodyRules{validateCapabilityBody,
                                                            kMaxCapabilityBody, ErrCapabilityBody};

}  // namespace

bool validRouteRole(std::string_view role) {
  return role == kRolePrimaryLogin || role == kRoleStatus2NormalRetry;
}

Error validateCapabilityBody(const RouteCapabilityBody& b) {
  const ByteView fixed[] = {b.ParentConnectionInfoID, b.ParentEnvelopeSHA256,
                            b.JoinTranscriptSHA256,   b.EnrollmentID,
                            b.AttachmentID,           b.AgentBindingSHA256,
                            b.CompanionBindingSHA256, b.EnrollmentContextSHA256,
                            b.EffectiveGrantSHA256,   b.RegistryBundleSHA256,
                            b.ServiceManifestSHA256,  b.RelayEndpointID,
                            b.RegistryEndpointID,     b.ArtifactRootKeyID,
                            b.ArtifactUpdateSHA256,   b.PreferredRegistryKeyID,
                            b.ArtifactBuildID,        b.PreparedBindingContextSHA256};
  bool ok =
      b.Domain == kCapabilityDomain && b.Version == 1 && validRealm(b.Audience) &&
      nonZero(b.RouteAuthorityID, 32) && nonZero(b.RouteHandle, 32) && validRouteRole(b.Role) &&
      b.Generation == 1 &&
      std::all_of(std::begin(fixed), std::end(fixed), [](ByteView f) { return f.size() == 32; }) &&
      positive(b.RegistryBundleRevision) && positive(b.ServiceManifestRevision) &&
      positive(b.ArtifactRootEpoch) && validArtifactChannel(b.ArtifactChannel) &&
      b.IssuedAtMS <= kMaxPositive && b.ExpiresAtMS <= kMaxPositive &&
      b.IssuedAtMS < b.ExpiresAtMS && b.ExpiresAtMS - b.IssuedAtMS <= kMaxCapabilityLifetimeMS;
  return ok ? Error() : ErrCapabilityBody;
}

base::Result<base::Bytes> encodeCapabilityBody(const RouteCapabilityBody& body) {
  return internal::EncodeRecord(body, kBodyRules);
}

base::Result<RouteCapabilityBody> decodeCapabilityBody(ByteView encoded) {
  return internal::DecodeRecord(encoded, kBodyRules);
}

base::Result<preparedCapabilityState> prepareCapability(const RouteCapabilityBody& body) {
  auto encoded = encodeCapabilityBody(body);
  if (!encoded) return base::Fail(encoded.error());
  preparedCapabilityState prepared;
  prepared.signingBytes = signingInput(kCapabilityDomain, *encoded);
  prepared.bodyBytes = std::move(*encoded);
  return prepared;
}

base::Result<verifiedCapability> bindCapabilitySignature(const preparedCapabilityState* prepared,
                                                         ByteView signature, ByteView publicKey) {
  if (prepared == nullptr || signature.size() != 64 || publicKey.size() != 32 ||
      !base::crypto::Ed25519Verify(publicKey, prepared->signingBytes, signature))
    return base::Fail(ErrCapabilitySignature);
  auto encoded =
      encodeSignedEnvelope(prepared->bodyBytes, signature, kMaxCapabilityEnvelope, ErrCapability);
  if (!encoded) return base::Fail(encoded.error());
  return newVerifiedCapability(prepared->bodyBytes, *encoded, publicKey);
}

base::Result<routeCapabilityEnvelope> decodeCapabilityEnvelope(ByteView encoded) {
  return decodeSignedEnvelope(encoded, kMaxCapabilityEnvelope, kMaxCapabilityBody, ErrCapability);
}

base::Result<verifiedCapability> verifyCapability(ByteView envelope, ByteView publicKey) {
  if (publicKey.size() != 32) return base::Fail(ErrCapabilityKey);
  auto decoded = decodeCapabilityEnvelope(envelope);
  if (!decoded) return base::Fail(decoded.error());
  auto body = decodeCapabilityBody(decoded->Body);
  if (!body) return base::Fail(body.error());
  base::Bytes input = signingInput(kCapabilityDomain, decoded->Body);
  bool verified = base::crypto::Ed25519Verify(publicKey, input, decoded->Signature);
  base::Wipe(input);
  if (!verified) return base::Fail(ErrCapabilitySignature);
  return newVerifiedCapability(decoded->Body, envelope, publicKey);
}

verifiedCapability newVerifiedCapability(ByteView bodyBytes, ByteView envelope,
                                         ByteView publicKey) {
  auto state = std::make_shared<verifiedCapabilityState>();
  state->bodyBytes = base::ToBytes(bodyBytes);
  state->encoded = base::ToBytes(envelope);
  std::copy_n(publicKey.begin(), std::min(publicKey.size(), state->signer.size()),
              state->signer.begin());
  state->digest = base::crypto::Sha256(envelope);
  return verifiedCapability(std::move(state));
}

base::Result<RouteCapabilityBody> verifiedCapability::body() const {
  if (!state_) return base::Fail(ErrCapabilityUnavailable);
  return decodeCapabilityBody(state_->bodyBytes);
}

ByteView verifiedCapability::bodyBytes() const {
  return state_ ? ByteView(state_->bodyBytes) : ByteView();
}
ByteView verifiedCapability::encoded() const {
  return state_ ? ByteView(state_->encoded) : ByteView();
}
ByteView verifiedCapability::signer() const {
  return state_ ? ByteView(state_->signer) : ByteView();
}
ByteView verifiedCapability::digest() const {
  return state_ ? ByteView(state_->digest) : ByteView();
}

Error validateCapabilityContexts(const RouteCapabilityBody& b, const EnrollmentContext& e,
                                 const PreparedBindingContext& p,
                                 const ArtifactServiceAuthority& a) {
  auto enrollmentDigest = EnrollmentContextDigest(e);
  auto bindingDigest = PreparedBindingContextDigest(p);
  auto authorityDigest = ArtifactServiceAuthorityDigest(a);
  if (!enrollmentDigest || !bindingDigest || !authorityDigest) return ErrCapabilityContexts;
  // Both digest comparisons run to the end before either result is used.
  bool digests = sameDigest(b.EnrollmentContextSHA256, *enrollmentDigest);
  digests = sameDigest(b.PreparedBindingContextSHA256, *bindingDigest) && digests;
  bool ok = digests && b.Audience == a.Audience && b.ArtifactRootEpoch == a.ArtifactRootEpoch &&
            b.RegistryBundleRevision == a.RegistryBundleRevision &&
            b.ServiceManifestRevision == a.ServiceManifestRevision &&
            b.ArtifactChannel == a.ArtifactChannel &&
            sameBytes(b.ArtifactRootKeyID, a.ArtifactRootKeyID) &&
            sameBytes(b.ArtifactUpdateSHA256, a.ArtifactUpdateSHA256) &&
            sameBytes(b.ArtifactBuildID, a.ArtifactBuildID) &&
            sameBytes(b.RegistryBundleSHA256, a.RegistryBundleSHA256) &&
            sameBytes(b.PreferredRegistryKeyID, a.PreferredRegistryKeyID) &&
            sameBytes(b.ServiceManifestSHA256, a.ServiceManifestSHA256) &&
            sameBytes(b.RegistryEndpointID, a.RegistryEndpointID) &&
            sameBytes(b.RelayEndpointID, a.RelayEndpointID) &&
            sameBytes(b.ParentConnectionInfoID, e.ParentConnectionInfoID) &&
            sameBytes(b.ParentEnvelopeSHA256, e.ParentEnvelopeSHA256) &&
            sameBytes(b.JoinTranscriptSHA256, e.JoinTranscriptSHA256) &&
            sameBytes(b.EnrollmentID, e.EnrollmentID) &&
            sameBytes(b.AttachmentID, e.AttachmentID) &&
            sameBytes(b.AgentBindingSHA256, e.AgentBindingSHA256) &&
            sameBytes(b.CompanionBindingSHA256, e.CompanionBindingSHA256) &&
            sameDigest(b.EffectiveGrantSHA256, e.EffectiveGrantSHA256) &&
            sameBytes(p.EnrollmentID, e.EnrollmentID) &&
            sameDigest(p.ConsentRecordSHA256, e.ConsentRecordSHA256) &&
            sameDigest(p.EffectiveGrantSHA256, e.EffectiveGrantSHA256);
  return ok ? Error() : ErrCapabilityContexts;
}

}  // namespace csppostjoin
