#include "companion/csppostjoin/status2_prepared.h"

namespace csppostjoin {

using base::ByteView;
using base::Error;

base::Result<PreparedStatus2Reconciliation> PreparedRouteSet::PrepareVerifiedStatus2Reconciliation(
    ByteView core, ByteView retryCapabilityDigest, ByteView release, ByteView observation) const {
  const parentBoundRouteSet set = routeSet();
  if (!set.present() || !set.retry().present() || retryCapabilityDigest.size() != 32)
    return base::Fail(ErrStatus2VerificationUnavailable);
  if (!sameDigest(retryCapabilityDigest, set.retry().digest()))
    return base::Fail(ErrRetryCapability);
  auto verified = verifyStatus2Release(release, set, core, observation, set.retry().signer());
  if (!verified) return base::Fail(ErrStatus2ReleaseGraph);
  auto state = std::make_shared<preparedStatus2State>();
  state->core = base::ToBytes(core);
  std::copy(retryCapabilityDigest.begin(), retryCapabilityDigest.end(),
            state->retryCapabilitySHA256.begin());
  state->release = std::move(*verified);
  state->waitingObservation = base::ToBytes(observation);
  return PreparedStatus2Reconciliation(std::move(state));
}

Error PreparedRouteSet::VerifyStatus2Reconciliation(ByteView core, ByteView retryCapabilityDigest,
                                                    ByteView release, ByteView observation) const {
  auto prepared =
      PrepareVerifiedStatus2Reconciliation(core, retryCapabilityDigest, release, observation);
  return prepared ? Error() : prepared.error();
}

Error PreparedStatus2Reconciliation::WithExtension(const ExtensionCallback& callback) const {
  if (!state_ || !callback || state_->release.encoded().empty())
    return ErrStatus2ExtensionUnavailable;
  base::Bytes core = state_->core;
  base::Bytes digest = base::ToBytes(state_->retryCapabilitySHA256);
  base::Bytes release = base::ToBytes(state_->release.encoded());
  base::Bytes observation = state_->waitingObservation;
  Error result = callback(core, digest, release, observation);
  base::Wipe(core);
  base::Wipe(digest);
  base::Wipe(release);
  base::Wipe(observation);
  return result;
}

Error PreparedStatus2Reconciliation::WithRetryControllerMaterial(
    const PreparedRouteSet& routeSet, const ControllerMaterialCallback& callback) const {
  if (!state_ || !routeSet.present() || !callback || state_->release.encoded().empty())
    return ErrRetryControllerMaterialUnavailable;
  base::Bytes release = base::ToBytes(state_->release.encoded());
  Error result;
  if (routeSet.VerifyStatus2Reconciliation(state_->core, state_->retryCapabilitySHA256, release,
                                           state_->waitingObservation)) {
    result = ErrRetryControllerMaterial;
  } else {
    result = routeSet.WithRetryRegistryCapability(
        [&](ByteView capability, const RegistryCapabilityProjection& projection) {
          return callback(capability, projection, release);
        });
  }
  base::Wipe(release);
  return result;
}

Error PreparedStatus2Reconciliation::ValidateRetryControllerRelayTicketBinding(
    const PreparedRouteSet& routeSet, ByteView routeAuthorityID, ByteView routeHandle,
    ByteView capabilityDigest, ByteView agentBindingDigest, ByteView companionBindingDigest,
    ByteView releaseDigest, std::uint64_t generation) const {
  if (!state_ || state_->release.encoded().empty() || !routeSet.present())
    return ErrRetryControllerBindingUnavailable;
  return routeSet.ValidateRetryRelayTicketBinding(
      routeAuthorityID, routeHandle, capabilityDigest, agentBindingDigest, companionBindingDigest,
      releaseDigest, generation, state_->release.digest());
}

base::Result<base::Bytes> PreparedStatus2Reconciliation::MarshalCBOR() const {
  return base::Fail(ErrStatus2NotSerializable);
}

Error PreparedStatus2Reconciliation::UnmarshalCBOR(ByteView) {
  state_.reset();
  return ErrStatus2NotDeserializable;
}

void PrintTo(const PreparedStatus2Reconciliation&, std::ostream* os) {
  *os << "status-2 reconciliation [redacted]";
}

}  // namespace csppostjoin
