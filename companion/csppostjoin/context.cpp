#include "companion/csppostjoin/context.h"

#include "companion/csppostjoin/record_codec.h"

namespace csppostjoin {
namespace {

using base::Error;
using internal::RecordRules;

const RecordRules<EnrollmentContext> kEnrollmentRules{validateEnrollmentContext,
                                                      kMaxEnrollmentContext, ErrEnrollmentContext};
const RecordRules<PreparedBindingContext> kBindingRules{
    validatePreparedBindingContext, kMaxPreparedBindingContext, ErrPreparedBindingContext};
const RecordRules<ArtifactServiceAuthority> kAuthorityRules{
    validateArtifactServiceAuthority, kMaxArtifactServiceAuthority, ErrArtifactServiceAuthority};

bool validPublicID(std::uint64_t id) { return id >= kMinPublicID && id <= kMaxPublicID; }
bool boundedBytes(base::ByteView b, std::size_t max) { return !b.empty() && b.size() <= max; }

}  // namespace

bool validArtifactChannel(std::string_view channel) {
  return channel == kArtifactChannelProduction || channel == kArtifactChannelTest;
}

Error validateEnrollmentContext(const EnrollmentContext& r) {
  bool ok = r.Domain == kEnrollmentContextDomain && exactLength(r.ParentConnectionInfoID, 32) &&
            exactLength(r.ParentEnvelopeSHA256, 32) && exactLength(r.JoinTranscriptSHA256, 32) &&
            exactLength(r.EnrollmentID, 32) && exactLength(r.AttachmentID, 32) &&
            exactLength(r.AgentBindingSHA256, 32) && exactLength(r.CompanionBindingSHA256, 32) &&
            exactLength(r.ConsentRecordSHA256, 32) && exactLength(r.EffectiveGrantSHA256, 32);
  return ok ? Error() : ErrEnrollmentContext;
}

Error validatePreparedBindingContext(const PreparedBindingContext& r) {
  bool ok = r.Domain == kPreparedBindingContextDomain && r.BindingDomain == kOpaqueBindingDomain &&
            r.OpaqueProfile == kOpaqueProfile && r.OpaqueSuite == kOpaqueSuite &&
            exactLength(r.EnrollmentID, 32) && exactLength(r.OfferID, 32) && validRealm(r.Realm) &&
            validPublicID(r.AgentPublicID) && validPublicID(r.CompanionPublicID) &&
            validText(r.AgentDisplayName, 1, kMaxDisplayNameBytes) &&
            validText(r.CompanionDisplayName, 1, kMaxDisplayNameBytes) &&
            exactLength(r.AgentFingerprint, 32) && exactLength(r.CompanionFingerprint, 32) &&
            positive(r.CredentialGeneration) && exactLength(r.CredentialIdentifier, 32) &&
            boundedBytes(r.ClientIdentity, kMaxOpaqueIdentity) &&
            boundedBytes(r.ServerIdentity, kMaxOpaqueIdentity) &&
            boundedBytes(r.OpaqueContext, kMaxOpaqueContext) &&
            exactLength(r.EnrollmentTranscript, 32) &&
            exactLength(r.EnrollmentBootGeneration, 16) && exactLength(r.ConsentRecordSHA256, 32) &&
            exactLength(r.EffectiveGrantSHA256, 32) && exactLength(r.LoginHandle, 32) &&
            positive(r.ServerSetupGeneration) && exactLength(r.ServerSetupID, 32);
  return ok ? Error() : ErrPreparedBindingContext;
}

Error validateArtifactServiceAuthority(const ArtifactServiceAuthority& r) {
  bool ok = r.Domain == kArtifactServiceAuthorityDomain && validRealm(r.Audience) &&
            positive(r.ArtifactRootEpoch) && exactLength(r.ArtifactRootKeyID, 32) &&
            exactLength(r.ArtifactUpdateSHA256, 32) && exactLength(r.ArtifactBuildID, 32) &&
            validArtifactChannel(r.ArtifactChannel) && positive(r.RegistryBundleRevision) &&
            exactLength(r.RegistryBundleSHA256, 32) && exactLength(r.PreferredRegistryKeyID, 32) &&
            positive(r.ServiceManifestRevision) && exactLength(r.ServiceManifestSHA256, 32) &&
            exactLength(r.RegistryEndpointID, 32) && exactLength(r.RelayEndpointID, 32);
  return ok ? Error() : ErrArtifactServiceAuthority;
}

base::Result<base::Bytes> EncodeEnrollmentContext(const EnrollmentContext& r) {
  return internal::EncodeRecord(r, kEnrollmentRules);
}
base::Result<Digest> EnrollmentContextDigest(const EnrollmentContext& r) {
  return internal::RecordDigest(r, kEnrollmentRules, kEnrollmentContextDomain);
}
base::Result<EnrollmentContext> DecodeEnrollmentContext(base::ByteView encoded) {
  return internal::DecodeRecord(encoded, kEnrollmentRules);
}

base::Result<base::Bytes> EncodePreparedBindingContext(const PreparedBindingContext& r) {
  return internal::EncodeRecord(r, kBindingRules);
}
base::Result<Digest> PreparedBindingContextDigest(const PreparedBindingContext& r) {
  return internal::RecordDigest(r, kBindingRules, kPreparedBindingContextDomain);
}
base::Result<PreparedBindingContext> DecodePreparedBindingContext(base::ByteView encoded) {
  return internal::DecodeRecord(encoded, kBindingRules);
}

base::Result<base::Bytes> EncodeArtifactServiceAuthority(const ArtifactServiceAuthority& r) {
  return internal::EncodeRecord(r, kAuthorityRules);
}
base::Result<Digest> ArtifactServiceAuthorityDigest(const ArtifactServiceAuthority& r) {
  return internal::RecordDigest(r, kAuthorityRules, kArtifactServiceAuthorityDomain);
}
base::Result<ArtifactServiceAuthority> DecodeArtifactServiceAuthority(base::ByteView encoded) {
  return internal::DecodeRecord(encoded, kAuthorityRules);
}

}  // namespace csppostjoin
