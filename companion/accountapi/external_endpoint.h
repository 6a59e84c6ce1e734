// External endpoint targets: what the account client observed of an endpoint
// that is not this companion before it asks for a service grant for it.
//
// The endpoint is another product whose signed connection information the
// caller holds and which made a rendezvous registration proof for the
// registry. The observation checks that the connection information rests on
// the same registry authority as the assignment, that its producer's product
// release is signed by exactly one release key of the artifact profile, and
// that the proof was made by that very endpoint for that very connection a
// short while ago (at most 300000 ms, never past the connection's expiry).
// From it comes the admission binding the grant is requested with.
//
//   auto target = observeExternalEndpoint(assignment, connection, proof, trust, now, continuous);
//   if (serviceGrantTargetCurrent(assignment, &*target, now, target->binding)) ...
//
// States: a target is made unsealed and sealed once by the observation; it is
// never changed afterwards (grants share it read-only). It is current at most
// until proofExpiresAtMS and only while the assignment's bootstrap trust, the
// connection's trust and its route verification stay current.
//
// Locks: none of its own; everything is a check on immutable values (the
// assignment checks take the account lock briefly).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <span>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/wall_time.h"
#include "companion/accountapi/registry_assignment.h"
#include "companion/cspconnectioninfo/service_grant.h"
#include "companion/cspconnectioninfo/verified_connection.h"
#include "companion/cspconnectioninfo/verified_trust.h"
#include "companion/cspproductrelease/release.h"

namespace cspregistryv2 {
struct VerifiedRendezvousProof;
}  // namespace cspregistryv2

namespace accountapi {

inline constexpr std::uint64_t kExternalProofWindowMS = 300000;

struct externalEndpointGrantTarget {
  bool sealed = false;
  RegistryAssignment assignment;
  cspconnectioninfo::VerifiedConnection connection;
  cspconnectioninfo::VerifiedTrust trust;
  cspconnectioninfo::AccountServiceAdmissionBinding binding;
  std::uint64_t proofExpiresAtMS = 0;
  // The continuous clock whose readings the route verification is asked
  // with; the one the observation was made with (it outlives the target).
  base::ContinuousClock* continuous = nullptr;
};

// Prints only "external endpoint grant target [redacted]".
void PrintTo(const externalEndpointGrantTarget&, std::ostream* os);

// Observes the endpoint at `now`. Every failure: ErrAuthenticationRejected.
base::Result<externalEndpointGrantTarget> observeExternalEndpoint(
    const RegistryAssignment& assignment, const cspconnectioninfo::VerifiedConnection& connection,
    base::ByteView proof, const cspconnectioninfo::VerifiedTrust& trust, base::WallTime now,
    base::ContinuousClock& continuous);

// Whether a grant for `binding` may be used under `assignment` at `now`.
// Without a target (the companion's own endpoint): the binding's role is the
// assignment profile's. With one: the target sealed, now before its proof
// limit, the binding valid and equal to the target's, and the endpoint's
// authority current. False for a missing assignment.
bool serviceGrantTargetCurrent(const RegistryAssignment& assignment,
                               const externalEndpointGrantTarget* target, base::WallTime now,
                               const cspconnectioninfo::AccountServiceAdmissionBinding& binding);

// Whether the endpoint's registry authority is the assignment's and still in
// force at `now`: the target made for this assignment, the bootstrap trust
// current, the trust's role the profile's and its authority current, the two
// trust scopes equal, the registry trust objects (root, manifest, bundle,
// registry endpoint) encoding to the same bytes, and the connection's route
// verification snapshot available.
bool externalEndpointAuthorityCurrent(const RegistryAssignment& assignment,
                                      const externalEndpointGrantTarget* target,
                                      base::WallTime now);

// The release `encoded` verified under exactly one of `keys`; nullopt when
// none or more than one key verifies it.
std::optional<cspproductrelease::Verified> verifyReleaseUnderOneKey(
    base::ByteView encoded, std::span<const base::Bytes> keys);

// The proof names this endpoint and this connection: an endpoint proof the
// connection's own companion made for itself, for this very document, route,
// manifest and relay.
bool externalProofMatchesConnection(const cspregistryv2::VerifiedRendezvousProof& proof,
                                    const cspconnectioninfo::VerifiedTrust& trust);

// The proof's use limit: the earlier of issue + 300000 ms and the
// connection's expiry (the expiry alone when the sum would pass 2^63 - 1);
// nullopt when either time is above 2^63 - 1 or the limit is not after the
// issue time.
std::optional<std::uint64_t> externalProofLimitMS(std::uint64_t issuedAtMS,
                                                  std::uint64_t connectionExpiresAtMS);

}  // namespace accountapi
