#include "companion/csppostjoin/route_set.h"

#include <algorithm>

#include "base/hash.h"

namespace csppostjoin {
namespace {

using base::ByteView;
using base::Error;

bool validParent(const parentRouteContext& p) {
  return nonZero(p.ConnectionInfoID, 32) && nonZero(p.RouteHandle, 32) &&
         !sameBytes(p.ConnectionInfoID, p.RouteHandle) && p.NotBeforeMS >= 1 &&
         p.NotBeforeMS <= kMaxPositive && p.ExpiresAtMS <= kMaxPositive &&
         p.ExpiresAtMS > p.NotBeforeMS;
}

// A fresh copy of a verified route set's state.
std::shared_ptr<const parentBoundRouteSetState> copiedState(const verifiedRouteSet& routeSet) {
  auto state = std::make_shared<parentBoundRouteSetState>();
  state->encoded = base::ToBytes(routeSet.encoded());
  state->digest = base::crypto::Sha256(state->encoded);
  state->primary = routeSet.primary();
  state->retry = routeSet.retry();
  return state;
}

}  // namespace

ByteView routeSetHandle::encoded() const { return state_ ? ByteView(state_->encoded) : ByteView(); }
ByteView routeSetHandle::digest() const { return state_ ? ByteView(state_->digest) : ByteView(); }
verifiedCapability routeSetHandle::primary() const {
  return state_ ? state_->primary : verifiedCapability();
}
verifiedCapability routeSetHandle::retry() const {
  return state_ ? state_->retry : verifiedCapability();
}

capabilityTuple capabilityTuple::Of(const RouteCapabilityBody& b) {
  capabilityTuple t;
  t.Audience = b.Audience;
  t.ParentConnectionInfoID = b.ParentConnectionInfoID;
  t.ParentEnvelopeSHA256 = b.ParentEnvelopeSHA256;
  t.JoinTranscriptSHA256 = b.JoinTranscriptSHA256;
  t.EnrollmentID = b.EnrollmentID;
  t.AttachmentID = b.AttachmentID;
  t.AgentBindingSHA256 = b.AgentBindingSHA256;
  t.CompanionBindingSHA256 = b.CompanionBindingSHA256;
  t.EnrollmentContextSHA256 = b.EnrollmentContextSHA256;
  t.EffectiveGrantSHA256 = b.EffectiveGrantSHA256;
  t.RegistryBundleRevision = b.RegistryBundleRevision;
  t.RegistryBundleSHA256 = b.RegistryBundleSHA256;
  t.ServiceManifestRevision = b.ServiceManifestRevision;
  t.ServiceManifestSHA256 = b.ServiceManifestSHA256;
  t.RelayEndpointID = b.RelayEndpointID;
  t.RegistryEndpointID = b.RegistryEndpointID;
  t.ArtifactRootEpoch = b.ArtifactRootEpoch;
  t.ArtifactRootKeyID = b.ArtifactRootKeyID;
  t.ArtifactUpdateSHA256 = b.ArtifactUpdateSHA256;
  t.PreferredRegistryKeyID = b.PreferredRegistryKeyID;
  t.ArtifactBuildID = b.ArtifactBuildID;
  t.ArtifactChannel = b.ArtifactChannel;
  t.PreparedBindingContextSHA256 = b.PreparedBindingContextSHA256;
  return t;
}

bool allRouteIdentifiersDistinct(const RouteCapabilityBody& primary,
                                 const RouteCapabilityBody& retry) {
  const ByteView routes[] = {primary.RouteAuthorityID, primary.RouteHandle, retry.RouteAuthorityID,
                             retry.RouteHandle};
  const ByteView others[] = {primary.ParentConnectionInfoID, primary.EnrollmentID,
                             primary.AttachmentID};
  for (std::size_t i = 0; i < std::size(routes); ++i) {
    for (std::size_t j = i + 1; j < std::size(routes); ++j)
      if (sameBytes(routes[i], routes[j])) return false;
    for (ByteView other : others)
      if (sameBytes(routes[i], other)) return false;
  }
  return true;
}

bool sameCapabilityTuple(const RouteCapabilityBody& primary, const RouteCapabilityBody& retry) {
  auto a = cspwire::Marshal(capabilityTuple::Of(primary));
  auto b = cspwire::Marshal(capabilityTuple::Of(retry));
  return a && b && *a == *b;
}

Error validateRouteSetBodies(const RouteCapabilityBody& primary, const RouteCapabilityBody& retry) {
  bool ok = primary.Role == kRolePrimaryLogin && retry.Role == kRoleStatus2NormalRetry &&
            allRouteIdentifiersDistinct(primary, retry) && sameCapabilityTuple(primary, retry);
  return ok ? Error() : ErrRouteSetTuple;
}

base::Result<verifiedRouteSet> encodeRouteSet(const verifiedCapability& primary,
                                              const verifiedCapability& retry) {
  if (!primary.present() || !retry.present() ||
      !base::crypto::ConstantTimeEqual(primary.signer(), retry.signer()))
    return base::Fail(ErrRouteSetSigner);
  auto primaryBody = primary.body();
  auto retryBody = retry.body();
  if (!primaryBody || !retryBody || validateRouteSetBodies(*primaryBody, *retryBody))
    return base::Fail(ErrRouteSet);
  auto primaryEnvelope = decodeCapabilityEnvelope(primary.encoded());
  if (!primaryEnvelope) return base::Fail(primaryEnvelope.error());
  auto retryEnvelope = decodeCapabilityEnvelope(retry.encoded());
  if (!retryEnvelope) return base::Fail(retryEnvelope.error());
  routeSetWire wire{std::string(kRouteSetDomain), 1, std::move(*primaryEnvelope),
                    std::move(*retryEnvelope)};
  auto encoded = marshalBounded(wire, kMaxRouteSet, ErrRouteSet);
  if (!encoded) return base::Fail(encoded.error());
  return newVerifiedRouteSet(*encoded, primary, retry);
}

base::Result<verifiedRouteSet> verifyRouteSet(ByteView encoded, ByteView publicKey) {
  if (publicKey.size() != 32) return base::Fail(ErrRouteSetKey);
  routeSetWire wire;
  if (unmarshalBounded(encoded, kMaxRouteSet, wire, ErrRouteSet) ||
      wire.Domain != kRouteSetDomain || wire.Version != 1)
    return base::Fail(ErrRouteSet);
  verifiedCapability capabilities[2];
  const routeCapabilityEnvelope* nested[2] = {&wire.Primary, &wire.Retry};
  for (int i = 0; i < 2; ++i) {
    auto envelope = marshalBounded(*nested[i], kMaxCapabilityEnvelope, ErrCapability);
    if (!envelope) return base::Fail(envelope.error());
    auto verified = verifyCapability(*envelope, publicKey);
    if (!verified) return base::Fail(verified.error());
    capabilities[i] = std::move(*verified);
  }
  auto assembled = encodeRouteSet(capabilities[0], capabilities[1]);
  if (!assembled || !sameBytes(assembled->encoded(), encoded)) return base::Fail(ErrRouteSet);
  return newVerifiedRouteSet(encoded, capabilities[0], capabilities[1]);
}

verifiedRouteSet newVerifiedRouteSet(ByteView encoded, const verifiedCapability& primary,
                                     const verifiedCapability& retry) {
  auto state = std::make_shared<verifiedRouteSetState>();
  state->encoded = base::ToBytes(encoded);
  state->digest = base::crypto::Sha256(encoded);
  state->primary = primary;
  state->retry = retry;
  return verifiedRouteSet(std::move(state));
}

bool capabilityMatchesParent(const RouteCapabilityBody& b, const parentRouteContext& parent) {
  // Past 2^63 - 1 the two-minute bound no longer applies; the parent's expiry
  // alone decides.
  std::uint64_t expiry = parent.ExpiresAtMS;
  if (b.IssuedAtMS <= kMaxPositive - kMaxCapabilityLifetimeMS)
    expiry = std::min(b.IssuedAtMS + kMaxCapabilityLifetimeMS, parent.ExpiresAtMS);
  return sameBytes(b.ParentConnectionInfoID, parent.ConnectionInfoID) &&
         b.IssuedAtMS >= parent.NotBeforeMS && !sameBytes(b.RouteAuthorityID, parent.RouteHandle) &&
         !sameBytes(b.RouteHandle, parent.RouteHandle) && b.ExpiresAtMS == expiry;
}

base::Result<parentBoundRouteSet> validateRouteSetAgainstParent(const verifiedRouteSet& routeSet,
                                                                const parentRouteContext& parent) {
  if (!routeSet.present() || !validParent(parent)) return base::Fail(ErrParentRouteContext);
  auto primary = routeSet.primary().body();
  auto retry = routeSet.retry().body();
  if (!primary || !retry || !capabilityMatchesParent(*primary, parent) ||
      !capabilityMatchesParent(*retry, parent))
    return base::Fail(ErrRouteSetParentBinding);
  return parentBoundRouteSet(copiedState(routeSet));
}

parentBoundRouteSet parentBoundRouteSet::restored(const verifiedRouteSet& routeSet) {
  if (!routeSet.present()) return parentBoundRouteSet();
  return parentBoundRouteSet(copiedState(routeSet));
}

}  // namespace csppostjoin
