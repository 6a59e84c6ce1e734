// The companion's holder of one enrollment's signed route set: the primary and
// retry capabilities, bound to the connection information the companion
// issued, with the encoded enrollment context, prepared binding context and
// artifact service authority they were made from.
//
// Made in two ways only: by route set production after a join (the route set
// authority), or by RestorePreparedRouteSet from the bytes the supervisor
// persisted. It never changes afterwards; every accessor hands out a fresh
// copy, so one value may be used from any number of tasks at once. It holds no
// lock and starts no task.
//
// A default-made (missing) value answers every check with its "unavailable"
// text and every accessor with an empty value (32 zero bytes for Digest).
// The texts name no field: a caller learns only which check failed.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>

#include "base/bytes.h"
#include "base/error.h"
#include "base/wall_time.h"
#include "companion/csppostjoin/registry_verification.h"
#include "companion/csppostjoin/route_set.h"

namespace base {
class Random;
}
namespace cspconnectioninfo {
struct IssuanceSnapshot;
}
namespace cspenroll {
struct EnrollmentConsent;
}

namespace csppostjoin {

class IssuedConnection;
struct RouteSetProducerInput;

inline const base::FixedError ErrPrimaryRegistryCapabilityUnavailable{
    "post-Join primary Registry capability unavailable"};
inline const base::FixedError ErrPrimaryRegistryCapability{
    "post-Join primary Registry capability rejected"};
inline const base::FixedError ErrRetryRegistryCapabilityUnavailable{
    "post-Join retry Registry capability unavailable"};
inline const base::FixedError ErrRetryRegistryCapability{
    "post-Join retry Registry capability rejected"};
inline const base::FixedError ErrPrimaryTicketBindingUnavailable{
    "post-Join primary Relay ticket binding unavailable"};
inline const base::FixedError ErrPrimaryTicketBinding{
    "post-Join primary Relay ticket binding rejected"};
inline const base::FixedError ErrRetryTicketBindingUnavailable{
    "post-Join retry Relay ticket binding unavailable"};
inline const base::FixedError ErrRetryTicketBinding{
    "post-Join retry Relay ticket binding rejected"};
inline const base::FixedError ErrRegistrationDeadlineUnavailable{
    "post-Join registration deadline unavailable"};
inline const base::FixedError ErrRegistrationDeadlineExpired{
    "post-Join registration deadline expired"};
inline const base::FixedError ErrRegistrationDeadline{"post-Join registration deadline rejected"};
inline const base::FixedError ErrPrimaryObservationUnavailable{
    "post-Join primary waiting observation unavailable"};
inline const base::FixedError ErrPrimaryObservation{
    "post-Join primary waiting observation rejected"};
inline const base::FixedError ErrRetryObservationUnavailable{
    "post-Join retry waiting observation unavailable"};
inline const base::FixedError ErrRetryObservation{"post-Join retry waiting observation rejected"};
inline const base::FixedError ErrPersistedRouteSet{"persisted post-Join RouteSet rejected"};
inline const base::FixedError ErrPersistedRouteSetContext{
    "persisted post-Join RouteSet context rejected"};
inline const base::FixedError ErrPersistedContextMismatch{"persisted post-Join context mismatch"};

// The highest Relay ticket generation a capability of generation 1 admits.
inline constexpr std::uint64_t kMaxTicketGeneration = 4;

class PreparedStatus2Reconciliation;

struct preparedRouteSetState {
  parentBoundRouteSet routeSet;
  base::Bytes enrollmentContextBytes;
  base::Bytes preparedBindingBytes;
  base::Bytes artifactAuthorityBytes;
};

class PreparedRouteSet {
 public:
  // Receives a private copy of the signed capability envelope (wiped once the
  // callback returns) and its projection.
  using CapabilityCallback = std::function<base::Error(
      base::ByteView envelope, const RegistryCapabilityProjection& projection)>;

  PreparedRouteSet() = default;

  bool present() const { return state_ != nullptr && state_->routeSet.present(); }

  // Copies of the held bytes.
  base::Bytes Bytes() const;
  std::array<std::uint8_t, 32> Digest() const;
  base::Bytes EnrollmentContextBytes() const;
  base::Bytes PreparedBindingBytes() const;
  base::Bytes ArtifactAuthorityBytes() const;

  // Lends the primary capability (role "primary_login") to `callback` and
  // returns its error unchanged. ErrPrimaryRegistryCapabilityUnavailable
  // without a route set or callback; ErrPrimaryRegistryCapability when the
  // capability does not project or has another role (the callback never sees
  // it).
  base::Error WithPrimaryRegistryCapability(const CapabilityCallback& callback) const;
  // The retry twin: role "status2_normal_retry", ErrRetryRegistryCapability*.
  base::Error WithRetryRegistryCapability(const CapabilityCallback& callback) const;

  // A post-join Relay ticket for the primary route: generation 1 to 4, the
  // route identifiers, the capability digest (32 bytes) and both binding
  // digests of the capability. ErrPrimaryTicketBinding(Unavailable).
  base::Error ValidatePrimaryRelayTicketBinding(base::ByteView routeAuthorityID,
                                                base::ByteView routeHandle,
                                                base::ByteView capabilityDigest,
                                                base::ByteView agentBindingDigest,
                                                base::ByteView companionBindingDigest,
                                                std::uint64_t generation) const;
  // The same for the retry route, plus the release rule: when
  // `expectedReleaseDigest` is all zero the ticket carries no release digest;
  // otherwise it carries exactly that one (constant time).
  // ErrRetryTicketBinding(Unavailable).
  base::Error ValidateRetryRelayTicketBinding(
      base::ByteView routeAuthorityID, base::ByteView routeHandle, base::ByteView capabilityDigest,
      base::ByteView agentBindingDigest, base::ByteView companionBindingDigest,
      base::ByteView releaseDigest, std::uint64_t generation,
      base::ByteView expectedReleaseDigest) const;

  // Time left until the primary capability expires. Errors:
  // ErrRegistrationDeadlineUnavailable (no route set, zero time),
  // ErrRegistrationDeadlineExpired (expiry reached), ErrRegistrationDeadline
  // (more than 120 s left).
  base::Result<std::chrono::nanoseconds> RegistrationTimeout(base::WallTime now) const;

  // The relay's waiting observation of the primary (retry) endpoint: of that
  // role, under that capability, waiting since no earlier than its issue and
  // ending with it. ErrPrimaryObservation(Unavailable), ErrRetryObservation(...).
  base::Error ValidatePrimaryWaitingObservation(base::ByteView observation) const;
  base::Error ValidateRetryWaitingObservation(base::ByteView observation) const;

  // Rebuilds a status-2 reconciliation from its stored pieces against this
  // route set. Errors: "status-2 reconciliation verification unavailable"
  // (no route set, digest not 32 bytes), "status-2 retry capability rejected"
  // (another retry capability), "status-2 release graph rejected" (the release
  // does not verify against this route set, core and observation).
  base::Result<PreparedStatus2Reconciliation> PrepareVerifiedStatus2Reconciliation(
      base::ByteView core, base::ByteView retryCapabilityDigest, base::ByteView release,
      base::ByteView observation) const;
  // Its error alone.
  base::Error VerifyStatus2Reconciliation(base::ByteView core, base::ByteView retryCapabilityDigest,
                                          base::ByteView release, base::ByteView observation) const;

  // The parent-bound route set; empty when missing.
  parentBoundRouteSet routeSet() const;

 private:
  // Only the makers below, each of which has checked the route set against
  // its parent (or verified it again under the companion's key) and both
  // capabilities against the three contexts.
  explicit PreparedRouteSet(std::shared_ptr<const preparedRouteSetState> state)
      : state_(std::move(state)) {}
  friend base::Result<PreparedRouteSet> prepareCompanionRouteSet(
      const IssuedConnection& connection, base::ByteView companionPrivate, base::Random* random,
      const RouteSetProducerInput& input, base::WallTime requestTime, base::WallTime authorityTime,
      std::int64_t continuousNow);
  friend base::Result<PreparedRouteSet> prepareReceivedRouteSet(
      base::WallTime authorityTime, const cspenroll::EnrollmentConsent& consent,
      const cspidentity::Binding& agent, const cspidentity::Binding& companion,
      const cspconnectioninfo::IssuanceSnapshot& snapshot);
  friend base::Result<PreparedRouteSet> RestorePreparedRouteSet(base::ByteView routeSet,
                                                                base::ByteView enrollmentContext,
                                                                base::ByteView preparedBinding,
                                                                base::ByteView artifactAuthority,
                                                                base::ByteView companionPublicKey);
  friend class PreparedRouteSetTestPeer;

  std::shared_ptr<const preparedRouteSetState> state_;
};

// Signed material: prints only a description.
void PrintTo(const PreparedRouteSet& routes, std::ostream* os);

// Verifies stored bytes again under the companion's identity key and checks
// the capabilities against the three contexts; the connection information is
// not consulted. ErrPersistedRouteSet (a record or signature that does not
// verify, contexts of different enrollments), ErrPersistedRouteSetContext (a
// capability that does not match the contexts).
base::Result<PreparedRouteSet> RestorePreparedRouteSet(base::ByteView routeSet,
                                                       base::ByteView enrollmentContext,
                                                       base::ByteView preparedBinding,
                                                       base::ByteView artifactAuthority,
                                                       base::ByteView companionPublicKey);

// The restored contexts describe one enrollment. ErrPersistedContextMismatch.
base::Error validateRestoredContextAgreement(const EnrollmentContext& enrollment,
                                             const PreparedBindingContext& binding);

}  // namespace csppostjoin
