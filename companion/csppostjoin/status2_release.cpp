#include <algorithm>

#include "base/ed25519.h"
#include "base/hash.h"
#include "companion/csppostjoin/status2.h"

namespace csppostjoin {
namespace {

using base::ByteView;

// Digest fields compare in constant time and must be exactly 32 bytes.
bool sameComputed(ByteView field, ByteView computed) {
  return field.size() == 32 && sameDigest(field, computed);
}

bool bindingHolds(const Status2RouteReleaseBody& b, const RouteCapabilityBody& cap,
                  ByteView capabilityDigest, ByteView coreDigest, ByteView observationDigest,
                  const WaitingObservation& o) {
  return sameComputed(b.RetryCapabilitySHA256, capabilityDigest) &&
         sameComputed(b.ReconciliationCoreSHA256, coreDigest) &&
         sameComputed(b.WaitingObservationSHA256, observationDigest) &&
         sameBytes(b.RetryRouteAuthorityID, cap.RouteAuthorityID) &&
         sameBytes(b.ParentConnectionInfoID, cap.ParentConnectionInfoID) &&
         sameBytes(b.EnrollmentID, cap.EnrollmentID) &&
         sameBytes(b.AttachmentID, cap.AttachmentID) &&
         sameBytes(b.AgentBindingSHA256, cap.AgentBindingSHA256) &&
         sameBytes(b.CompanionBindingSHA256, cap.CompanionBindingSHA256) &&
         o.Role == kRoleStatus2NormalRetry && sameBytes(o.RouteAuthorityID, cap.RouteAuthorityID) &&
         sameBytes(o.RouteHandle, cap.RouteHandle) &&
         sameBytes(o.CapabilitySHA256, capabilityDigest) &&
         sameBytes(o.CompanionBindingSHA256, cap.CompanionBindingSHA256) &&
         o.RouteExpiresAtMS == cap.ExpiresAtMS && o.WaitingAtMS <= b.IssuedAtMS &&
         b.ExpiresAtMS <= cap.ExpiresAtMS;
}

}  // namespace

base::Result<preparedReleaseState> prepareStatus2Release(const parentBoundRouteSet& routeSet,
                                                         ByteView core, ByteView observation,
                                                         const Status2RouteReleaseBody& body) {
  if (!routeSet.present() || !routeSet.retry().present())
    return base::Fail(ErrRetryCapabilityUnavailable);
  const verifiedCapability retry = routeSet.retry();
  auto capability = retry.body();
  if (!capability || capability->Role != kRoleStatus2NormalRetry)
    return base::Fail(ErrRetryCapability);
  auto decodedCore = DecodeStatus2ReconciliationCore(core);
  if (!decodedCore) return base::Fail(decodedCore.error());
  auto decodedObservation = DecodeWaitingObservation(observation);
  if (!decodedObservation) return base::Fail(decodedObservation.error());
  Digest coreDigest = base::crypto::Sha256(core);
  Digest observationDigest = base::crypto::Sha256(observation);
  if (!bindingHolds(body, *capability, retry.digest(), coreDigest, observationDigest,
                    *decodedObservation))
    return base::Fail(ErrStatus2ReleaseBinding);
  auto encoded = encodeStatus2RouteReleaseBody(body);
  if (!encoded) return base::Fail(encoded.error());
  preparedReleaseState prepared;
  prepared.signingBytes = signingInput(kStatus2ReleaseDomain, *encoded);
  prepared.bodyBytes = std::move(*encoded);
  std::copy_n(retry.signer().begin(), prepared.signer.size(), prepared.signer.begin());
  return prepared;
}

base::Result<verifiedStatus2Release> bindStatus2ReleaseSignature(
    const preparedReleaseState* prepared, ByteView signature, ByteView key) {
  if (prepared == nullptr || signature.size() != 64 || key.size() != 32 ||
      !base::crypto::ConstantTimeEqual(key, prepared->signer) ||
      !base::crypto::Ed25519Verify(key, prepared->signingBytes, signature))
    return base::Fail(ErrStatus2ReleaseSignature);
  auto encoded =
      encodeSignedEnvelope(prepared->bodyBytes, signature, kMaxStatus2Release, ErrStatus2Release);
  if (!encoded) return base::Fail(encoded.error());
  return newVerifiedRelease(prepared->bodyBytes, *encoded, key);
}

base::Result<verifiedStatus2Release> verifyStatus2Release(ByteView encoded,
                                                          const parentBoundRouteSet& routeSet,
                                                          ByteView core, ByteView observation,
                                                          ByteView key) {
  if (key.size() != 32) return base::Fail(ErrStatus2ReleaseKey);
  auto envelope =
      decodeSignedEnvelope(encoded, kMaxStatus2Release, kMaxStatus2ReleaseBody, ErrStatus2Release);
  if (!envelope) return base::Fail(envelope.error());
  auto body = decodeStatus2RouteReleaseBody(envelope->Body);
  if (!body) return base::Fail(body.error());
  auto prepared = prepareStatus2Release(routeSet, core, observation, *body);
  if (!prepared || !sameBytes(prepared->bodyBytes, envelope->Body))
    return base::Fail(ErrStatus2Release);
  return bindStatus2ReleaseSignature(&*prepared, envelope->Signature, key);
}

verifiedStatus2Release newVerifiedRelease(ByteView bodyBytes, ByteView encoded, ByteView key) {
  verifiedStatus2Release release;
  release.bodyBytes_ = base::ToBytes(bodyBytes);
  release.encoded_ = base::ToBytes(encoded);
  release.digest_ = base::crypto::Sha256(encoded);
  std::copy_n(key.begin(), std::min(key.size(), release.signer_.size()), release.signer_.begin());
  return release;
}

}  // namespace csppostjoin
