#include "companion/csppostjoin/route_producer.h"

#include "base/ct.h"
#include "base/ed25519.h"
#include "base/hash.h"

namespace csppostjoin {
namespace {

using base::ByteView;
using base::Error;

bool nonNegativeMillis(base::WallTime t) {
  auto ms = t.UnixMillis();
  return ms && *ms >= 0;
}

std::uint64_t millis(base::WallTime t) { return std::uint64_t(t.UnixMillis().value_or(0)); }

bool inputGatePasses(ByteView privateKey, base::Random* random, const RouteSetProducerInput& in,
                     base::WallTime requestTime, base::WallTime authorityTime,
                     std::int64_t continuousNow) {
  if (!nonNegativeMillis(authorityTime) || !nonNegativeMillis(requestTime) ||
      requestTime > authorityTime || continuousNow < 0 || random == nullptr ||
      privateKey.size() != 64)
    return false;
  if (in.LocalApprovedAtMS == 0 || in.LocalApprovedAtMS > millis(requestTime)) return false;
  for (ByteView field :
       {ByteView(in.JoinTranscript), ByteView(in.EnrollmentID), ByteView(in.AttachmentID),
        ByteView(in.ConsentRecordSHA256), ByteView(in.EffectiveGrantSHA256)})
    if (!nonZero(field, 32)) return false;
  if (sameBytes(in.EnrollmentID, in.AttachmentID)) return false;
  if (!cspidentity::ValidAgentCompanionPair(in.Agent, in.Companion)) return false;
  return in.Companion.IdentityKey.size() == 32 &&
         base::crypto::ConstantTimeEqual(privateKey.subspan(32), in.Companion.IdentityKey);
}

bool snapshotUsable(const IssuanceSnapshot& s) {
  return !base::crypto::IsAllZero(s.ArtifactUpdateSHA256) && !s.ArtifactUpdateSHA256.empty() &&
         !base::crypto::IsAllZero(s.ArtifactBuildID) && !s.ArtifactBuildID.empty() &&
         validArtifactChannel(s.ArtifactChannel);
}

EnrollmentContext enrollmentContextOf(const IssuanceSnapshot& s, const RouteSetProducerInput& in,
                                      const Digest& agentDigest) {
  return EnrollmentContext{std::string(kEnrollmentContextDomain),
                           s.ConnectionInfoID,
                           s.EnvelopeSHA256,
                           in.JoinTranscript,
                           in.EnrollmentID,
                           in.AttachmentID,
                           base::ToBytes(agentDigest),
                           s.CompanionBindingSHA256,
                           in.ConsentRecordSHA256,
                           in.EffectiveGrantSHA256};
}

}  // namespace

ArtifactServiceAuthority artifactAuthorityFromSnapshot(const IssuanceSnapshot& s) {
  ArtifactServiceAuthority a;
  a.Domain = std::string(kArtifactServiceAuthorityDomain);
  a.Audience = s.Audience;
  a.ArtifactRootEpoch = s.RootEpoch;
  a.ArtifactRootKeyID = s.RootKeyID;
  a.ArtifactUpdateSHA256 = s.ArtifactUpdateSHA256;
  a.ArtifactBuildID = s.ArtifactBuildID;
  a.ArtifactChannel = s.ArtifactChannel;
  a.RegistryBundleRevision = s.BundleRevision;
  a.RegistryBundleSHA256 = s.BundleSHA256;
  a.PreferredRegistryKeyID = s.PreferredKeyID;
  a.ServiceManifestRevision = s.ManifestRevision;
  a.ServiceManifestSHA256 = s.ManifestSHA256;
  a.RegistryEndpointID = s.RegistryEndpointID;
  a.RelayEndpointID = s.RelayEndpointID;
  return a;
}

namespace {

// The fields both capabilities share; identifiers and role are set per role.
RouteCapabilityBody sharedBody(const IssuanceSnapshot& s, const RouteSetProducerInput& in,
                               const Digest& agentDigest, const Digest& enrollmentDigest,
                               const Digest& bindingDigest, std::uint64_t issuedAtMS,
                               std::uint64_t expiresAtMS) {
  RouteCapabilityBody b;
  b.Domain = std::string(kCapabilityDomain);
  b.Version = 1;
  b.Audience = s.Audience;
  b.Generation = 1;
  b.ParentConnectionInfoID = s.ConnectionInfoID;
  b.ParentEnvelopeSHA256 = s.EnvelopeSHA256;
  b.JoinTranscriptSHA256 = in.JoinTranscript;
  b.EnrollmentID = in.EnrollmentID;
  b.AttachmentID = in.AttachmentID;
  b.AgentBindingSHA256 = base::ToBytes(agentDigest);
  b.CompanionBindingSHA256 = s.CompanionBindingSHA256;
  b.EnrollmentContextSHA256 = base::ToBytes(enrollmentDigest);
  b.EffectiveGrantSHA256 = in.EffectiveGrantSHA256;
  b.RegistryBundleRevision = s.BundleRevision;
  b.RegistryBundleSHA256 = s.BundleSHA256;
  b.ServiceManifestRevision = s.ManifestRevision;
  b.ServiceManifestSHA256 = s.ManifestSHA256;
  b.RelayEndpointID = s.RelayEndpointID;
  b.RegistryEndpointID = s.RegistryEndpointID;
  b.ArtifactRootEpoch = s.RootEpoch;
  b.ArtifactRootKeyID = s.RootKeyID;
  b.ArtifactUpdateSHA256 = s.ArtifactUpdateSHA256;
  b.PreferredRegistryKeyID = s.PreferredKeyID;
  b.ArtifactBuildID = s.ArtifactBuildID;
  b.ArtifactChannel = s.ArtifactChannel;
  b.PreparedBindingContextSHA256 = base::ToBytes(bindingDigest);
  b.IssuedAtMS = issuedAtMS;
  b.ExpiresAtMS = expiresAtMS;
  return b;
}

base::Result<verifiedCapability> signProducedCapability(ByteView privateKey,
                                                        const RouteCapabilityBody& body) {
  auto prepared = prepareCapability(body);
  if (!prepared) return base::Fail(ErrCapabilityPreparation);
  base::SecretBytes input(prepared->signingBytes);
  auto signature = base::crypto::Ed25519Sign(privateKey, input.view());
  input.Clear();
  if (!signature) return base::Fail(ErrProducerSignature);
  auto bound = bindCapabilitySignature(&*prepared, *signature, privateKey.subspan(32));
  base::Wipe(base::MutableByteView(*signature));
  if (!bound) return base::Fail(ErrProducerSignature);
  return bound;
}

}  // namespace

Error validateProducerPreparedBinding(const RouteSetProducerInput& in,
                                      const EnrollmentContext& enrollment) {
  const PreparedBindingContext& pb = in.PreparedBinding;
  const Digest agentDigest = digestBinding(in.Agent);
  const bool matches =
      pb.EnrollmentID.size() == 32 && sameBytes(pb.EnrollmentID, in.EnrollmentID) &&
      pb.Realm == in.Agent.Realm.text() && pb.AgentPublicID == in.Agent.PublicID.value() &&
      pb.CompanionPublicID == in.Companion.PublicID.value() &&
      pb.AgentDisplayName == in.Agent.DisplayName &&
      pb.CompanionDisplayName == in.Companion.DisplayName &&
      sameBytes(pb.AgentFingerprint, in.Agent.Fingerprint) &&
      sameBytes(pb.CompanionFingerprint, in.Companion.Fingerprint) &&
      pb.EnrollmentTranscript.size() == 32 &&
      sameBytes(pb.EnrollmentTranscript, in.JoinTranscript) &&
      pb.ConsentRecordSHA256.size() == 32 &&
      sameBytes(pb.ConsentRecordSHA256, in.ConsentRecordSHA256) &&
      pb.EffectiveGrantSHA256.size() == 32 &&
      sameBytes(pb.EffectiveGrantSHA256, in.EffectiveGrantSHA256) &&
      !base::crypto::IsAllZero(agentDigest) &&
      sameDigest(agentDigest, enrollment.AgentBindingSHA256);
  if (!matches) return ErrPreparedBindingMismatch;
  return validatePreparedBindingContext(pb);
}

base::Result<RouteIdentifiers> readDistinctRouteIdentifiers(base::Random* random,
                                                            const IssuanceSnapshot& snapshot,
                                                            const RouteSetProducerInput& in) {
  if (random == nullptr) return base::Fail(ErrProducerRandomness);
  RouteIdentifiers ids{};
  const ByteView taken[] = {snapshot.ConnectionInfoID, snapshot.RouteHandle, in.EnrollmentID,
                            in.AttachmentID};
  for (std::size_t i = 0; i < ids.size(); ++i) {
    random->Fill(ids[i]);
    Error failure;
    if (base::crypto::IsAllZero(ids[i])) failure = ErrProducerRandomness;
    for (std::size_t j = 0; !failure && j < i; ++j)
      if (sameBytes(ids[i], ids[j])) failure = ErrProducerRandomnessCollision;
    for (ByteView other : taken)
      if (!failure && sameBytes(ids[i], other)) failure = ErrProducerIdentityCollision;
    if (failure) {
      for (auto& id : ids) base::Wipe(base::MutableByteView(id));
      return base::Fail(failure);
    }
  }
  return ids;
}

base::Result<PreparedRouteSet> prepareCompanionRouteSet(const IssuedConnection& connection,
                                                        ByteView privateKey, base::Random* random,
                                                        const RouteSetProducerInput& in,
                                                        base::WallTime requestTime,
                                                        base::WallTime authorityTime,
                                                        std::int64_t continuousNow) {
  if (!inputGatePasses(privateKey, random, in, requestTime, authorityTime, continuousNow))
    return base::Fail(ErrProducerInput);

  auto snapshot =
      connection.RouteAuthoritySnapshotAt(kProductRoleCompanion, authorityTime, continuousNow);
  if (!snapshot || !snapshotUsable(*snapshot)) return base::Fail(ErrProducerParentAuthority);
  const IssuanceSnapshot& s = *snapshot;

  const Digest companionDigest = digestBinding(in.Companion);
  if (base::crypto::IsAllZero(companionDigest) ||
      !sameDigest(companionDigest, s.CompanionBindingSHA256) || s.IssuedAtMS > in.LocalApprovedAtMS)
    return base::Fail(ErrProducerCompanionBinding);

  auto agentEncoding = cspwire::Marshal(in.Agent);
  if (!agentEncoding) return base::Fail(ErrProducerAgentBinding);
  const Digest agentDigest = base::crypto::Sha256(*agentEncoding);

  const EnrollmentContext enrollment = enrollmentContextOf(s, in, agentDigest);
  if (validateProducerPreparedBinding(in, enrollment))
    return base::Fail(ErrProducerPreparedBinding);
  const ArtifactServiceAuthority authority = artifactAuthorityFromSnapshot(s);

  auto enrollmentDigest = EnrollmentContextDigest(enrollment);
  if (!enrollmentDigest) return base::Fail(ErrProducerEnrollmentContext);
  auto bindingDigest = PreparedBindingContextDigest(in.PreparedBinding);
  if (!bindingDigest) return base::Fail(ErrProducerPreparedBinding);
  if (!ArtifactServiceAuthorityDigest(authority)) return base::Fail(ErrProducerArtifactAuthority);

  auto ids = readDistinctRouteIdentifiers(random, s, in);
  if (!ids) return base::Fail(ids.error());

  const std::uint64_t issuedAtMS = millis(requestTime);
  std::uint64_t expiresAtMS = s.ExpiresAtMS;
  if (issuedAtMS <= kMaxPositive - kMaxCapabilityLifetimeMS)
    expiresAtMS = std::min(expiresAtMS, issuedAtMS + kMaxCapabilityLifetimeMS);

  const RouteCapabilityBody shared =
      sharedBody(s, in, agentDigest, *enrollmentDigest, *bindingDigest, issuedAtMS, expiresAtMS);
  RouteCapabilityBody primaryBody = shared;  // a deep copy: every byte string owns its storage
  primaryBody.RouteAuthorityID = base::ToBytes((*ids)[0]);
  primaryBody.RouteHandle = base::ToBytes((*ids)[1]);
  primaryBody.Role = std::string(kRolePrimaryLogin);
  RouteCapabilityBody retryBody = shared;
  retryBody.RouteAuthorityID = base::ToBytes((*ids)[2]);
  retryBody.RouteHandle = base::ToBytes((*ids)[3]);
  retryBody.Role = std::string(kRoleStatus2NormalRetry);

  auto primary = signProducedCapability(privateKey, primaryBody);
  if (!primary) return base::Fail(primary.error());
  auto retry = signProducedCapability(privateKey, retryBody);
  if (!retry) return base::Fail(retry.error());

  auto set = encodeRouteSet(*primary, *retry);
  if (!set) return base::Fail(ErrProducerEncoding);

  const parentRouteContext parent{s.ConnectionInfoID, s.RouteHandle, in.LocalApprovedAtMS,
                                  s.ExpiresAtMS};
  auto bound = validateRouteSetAgainstParent(*set, parent);
  if (!bound ||
      validateCapabilityContexts(primaryBody, enrollment, in.PreparedBinding, authority) ||
      validateCapabilityContexts(retryBody, enrollment, in.PreparedBinding, authority))
    return base::Fail(ErrProducerAuthorityBinding);

  auto state = std::make_shared<preparedRouteSetState>();
  state->routeSet = std::move(*bound);
  auto e = EncodeEnrollmentContext(enrollment);
  auto b = EncodePreparedBindingContext(in.PreparedBinding);
  auto a = EncodeArtifactServiceAuthority(authority);
  if (!e || !b || !a) return base::Fail(ErrProducerAuthorityBinding);
  state->enrollmentContextBytes = std::move(*e);
  state->preparedBindingBytes = std::move(*b);
  state->artifactAuthorityBytes = std::move(*a);
  return PreparedRouteSet(std::move(state));
}

}  // namespace csppostjoin
