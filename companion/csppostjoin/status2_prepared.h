// A prepared status-2 reconciliation: what the companion hands to the login
// flow when a primary login ends with reconciliation status 2 — the encoded
// core, the retry capability's digest, the signed retry release and the
// relay's waiting observation of the retry route, verified together.
//
// Made by CompanionRouteSetAuthority::PrepareStatus2Reconciliation (signing a
// new release) or PreparedRouteSet::PrepareVerifiedStatus2Reconciliation
// (checking stored pieces). Immutable; every access hands out copies, and
// WithExtension zeroes its copies once the callback returns, so a callback
// that keeps a piece copies it. The value itself is never serialised: only its
// four pieces are stored, and a value is rebuilt from them against a route
// set.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>

#include "base/bytes.h"
#include "base/error.h"
#include "companion/csppostjoin/prepared_route_set.h"
#include "companion/csppostjoin/status2.h"

namespace csppostjoin {

inline const base::FixedError ErrStatus2AuthorityUnavailable{
    "status-2 reconciliation authority unavailable"};
inline const base::FixedError ErrStatus2AuthorityClosed{"status-2 reconciliation authority closed"};
inline const base::FixedError ErrStatus2Preparation{"status-2 reconciliation preparation rejected"};
inline const base::FixedError ErrStatus2VerificationUnavailable{
    "status-2 reconciliation verification unavailable"};
inline const base::FixedError ErrStatus2ReleaseGraph{"status-2 release graph rejected"};
inline const base::FixedError ErrStatus2ExtensionUnavailable{
    "status-2 reconciliation extension unavailable"};
inline const base::FixedError ErrRetryControllerMaterialUnavailable{
    "status-2 retry controller material unavailable"};
inline const base::FixedError ErrRetryControllerMaterial{
    "status-2 retry controller material rejected"};
inline const base::FixedError ErrRetryControllerBindingUnavailable{
    "status-2 retry controller binding unavailable"};
inline const base::FixedError ErrStatus2NotSerializable{
    "status-2 reconciliation authority is not serializable"};
inline const base::FixedError ErrStatus2NotDeserializable{
    "status-2 reconciliation authority is not deserializable"};

struct preparedStatus2State {
  base::Bytes core;
  Digest retryCapabilitySHA256{};
  verifiedStatus2Release release;
  base::Bytes waitingObservation;
};

class PreparedStatus2Reconciliation {
 public:
  using ExtensionCallback =
      std::function<base::Error(base::ByteView core, base::ByteView retryCapabilityDigest,
                                base::ByteView release, base::ByteView observation)>;
  using ControllerMaterialCallback = std::function<base::Error(
      base::ByteView retryCapability, const RegistryCapabilityProjection& projection,
      base::ByteView release)>;

  PreparedStatus2Reconciliation() = default;
  explicit PreparedStatus2Reconciliation(std::shared_ptr<const preparedStatus2State> state)
      : state_(std::move(state)) {}

  bool present() const { return state_ != nullptr; }
  // Whether both are the one value PrepareStatus2Reconciliation made (copies
  // share it); false when either is empty.
  bool SameAs(const PreparedStatus2Reconciliation& other) const {
    return state_ != nullptr && state_ == other.state_;
  }

  // Calls `callback` with fresh copies of the core, the 32-byte retry
  // capability digest, the encoded release and the observation, zeroes the
  // copies, and returns the callback's error. ErrStatus2ExtensionUnavailable
  // without a value or callback.
  base::Error WithExtension(const ExtensionCallback& callback) const;

  // Checks this value against `routeSet` again, then lends the retry
  // capability with its projection and a copy of the release (zeroed on
  // return) to `callback`. ErrRetryControllerMaterialUnavailable,
  // ErrRetryControllerMaterial, the route set's retry capability errors, or
  // the callback's error.
  base::Error WithRetryControllerMaterial(const PreparedRouteSet& routeSet,
                                          const ControllerMaterialCallback& callback) const;

  // A retry controller's Relay ticket: the route set's retry ticket check,
  // with this release's digest as the one the ticket must carry.
  // ErrRetryControllerBindingUnavailable, or the route set's errors.
  base::Error ValidateRetryControllerRelayTicketBinding(
      const PreparedRouteSet& routeSet, base::ByteView routeAuthorityID, base::ByteView routeHandle,
      base::ByteView capabilityDigest, base::ByteView agentBindingDigest,
      base::ByteView companionBindingDigest, base::ByteView releaseDigest,
      std::uint64_t generation) const;

  // Always ErrStatus2NotSerializable.
  base::Result<base::Bytes> MarshalCBOR() const;
  // Empties the value and fails with ErrStatus2NotDeserializable.
  base::Error UnmarshalCBOR(base::ByteView encoded);

 private:
  std::shared_ptr<const preparedStatus2State> state_;
};

// Signed material: prints only a description.
void PrintTo(const PreparedStatus2Reconciliation& value, std::ostream* os);

}  // namespace csppostjoin
