// Route set production: after a join was approved locally, the companion
// fills the "primary_login" and "status2_normal_retry" capabilities of the new
// enrollment from the connection information it issued, signs both with its
// identity key and binds the route set to its parent.
//
// Checks run in a fixed order and the first failure ends production with one
// fixed text; no partial result survives. Apart from the four random route
// identifiers the producer is a pure function of its inputs; it takes no lock
// (the route set authority calls it under its own lock and the trust store's).
// The key is read, never kept: signing inputs and signatures are wiped.
#pragma once

#include <array>
#include <cstdint>

#include "base/bytes.h"
#include "base/error.h"
#include "base/random.h"
#include "base/wall_time.h"
#include "companion/cspidentity/binding.h"
#include "companion/csppostjoin/prepared_route_set.h"
#include "companion/csppostjoin/route_authority_services.h"

namespace csppostjoin {

inline const base::FixedError ErrProducerInput{"post-Join RouteSet producer input rejected"};
inline const base::FixedError ErrProducerParentAuthority{
    "post-Join RouteSet parent authority rejected"};
inline const base::FixedError ErrProducerCompanionBinding{
    "post-Join RouteSet Companion binding rejected"};
inline const base::FixedError ErrProducerAgentBinding{"post-Join RouteSet Agent binding rejected"};
inline const base::FixedError ErrProducerPreparedBinding{
    "post-Join RouteSet prepared binding rejected"};
inline const base::FixedError ErrProducerEnrollmentContext{
    "post-Join RouteSet enrollment context rejected"};
inline const base::FixedError ErrProducerArtifactAuthority{
    "post-Join RouteSet artifact authority rejected"};
inline const base::FixedError ErrProducerRandomness{"post-Join RouteSet randomness unavailable"};
inline const base::FixedError ErrProducerRandomnessCollision{
    "post-Join RouteSet randomness collision"};
inline const base::FixedError ErrProducerIdentityCollision{"post-Join RouteSet identity collision"};
inline const base::FixedError ErrCapabilityPreparation{"post-Join capability preparation rejected"};
inline const base::FixedError ErrProducerSignature{"post-Join capability signature rejected"};
inline const base::FixedError ErrProducerEncoding{"post-Join RouteSet encoding rejected"};
inline const base::FixedError ErrProducerAuthorityBinding{
    "post-Join RouteSet authority binding rejected"};
inline const base::FixedError ErrPreparedBindingMismatch{"post-Join prepared binding mismatch"};

// The enrollment a route set is produced for (built from the enrollment
// consent by the route set authority).
struct RouteSetProducerInput {
  std::uint64_t LocalApprovedAtMS = 0;  // activation after local approval; non-zero
  base::Bytes JoinTranscript;           // 32
  base::Bytes EnrollmentID;             // 32
  base::Bytes AttachmentID;             // 32
  base::Bytes ConsentRecordSHA256;      // 32
  base::Bytes EffectiveGrantSHA256;     // 32
  cspidentity::Binding Agent;
  cspidentity::Binding Companion;
  PreparedBindingContext PreparedBinding;
};

using RouteIdentifier = std::array<std::uint8_t, 32>;
using RouteIdentifiers = std::array<RouteIdentifier, 4>;

// Produces the parent-bound route set. `random` may not be null; the request
// time (the issue time of both capabilities) may not be after the authority
// time. `companionPrivate` is the 64-byte Ed25519 key (seed ‖ public key).
base::Result<PreparedRouteSet> prepareCompanionRouteSet(
    const IssuedConnection& connection, base::ByteView companionPrivate, base::Random* random,
    const RouteSetProducerInput& input, base::WallTime requestTime, base::WallTime authorityTime,
    std::int64_t continuousNow);

// The artifact service authority the issued connection information implies.
ArtifactServiceAuthority artifactAuthorityFromSnapshot(const IssuanceSnapshot& snapshot);

// The prepared binding context belongs to the input and the enrollment
// context built from it. ErrPreparedBindingMismatch, or the context's own
// validation error.
base::Error validateProducerPreparedBinding(const RouteSetProducerInput& input,
                                            const EnrollmentContext& enrollment);

// Four identifiers drawn in order (primary route authority, primary route
// handle, retry route authority, retry route handle), each refused when all
// zero (ErrProducerRandomness), equal to an earlier one
// (ErrProducerRandomnessCollision), or equal to the connection information's
// identifier or route handle or the enrollment or attachment identifier
// (ErrProducerIdentityCollision). Nothing is retried and a failure hands out
// no identifier.
base::Result<RouteIdentifiers> readDistinctRouteIdentifiers(base::Random* random,
                                                            const IssuanceSnapshot& snapshot,
                                                            const RouteSetProducerInput& input);

}  // namespace csppostjoin
