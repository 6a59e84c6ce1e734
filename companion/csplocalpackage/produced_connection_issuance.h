// Produced connection issuance: the signed connection information document
// of one product connection (LocalPackage::prepareProducedConnectionIssuance).
//
// While the package's single issuance record holds an active document, every
// preparation adopts it again (same ID, route handle, envelope and relay
// node); only when none is active is a new body built, signed with the
// companion's identity key, verified as a controller would verify it and
// recorded in the issuance store before it is handed out. A registration
// serves one document: it is tied to the document's ID.
//
// Locks: the registry trust store's authority lock (WithCurrentProducerVerified)
// first, the package's authority lock inside it, in that order only. No
// network exchange runs here. The identity key copy is wiped on every way
// out; on failure no envelope and no lease are handed out, while a new
// document recorded before a failed final check stays in the store (the next
// preparation adopts it).
#pragma once

#include <array>
#include <cstdint>

#include "base/error.h"
#include "base/random.h"
#include "companion/cspconnectioninfo/connection_snapshot.h"

namespace csplocalpackage {

inline const base::FixedError ErrIssuanceProducerUnavailable{
    "portable Companion ConnectionInfo producer unavailable"};
inline const base::FixedError ErrIssuanceProducerAuthorityUnavailable{
    "portable Companion producer authority unavailable"};
inline const base::FixedError ErrIssuanceProducerClosed{
    "portable Companion ConnectionInfo producer closed"};
inline const base::FixedError ErrIssuanceIdentityMismatch{
    "portable Companion identity does not match producer authority"};
inline const base::FixedError ErrIssuanceAdoptionClock{
    "portable Companion adoption clock unavailable"};
inline const base::FixedError ErrIssuanceAdoptedAuthority{
    "portable Companion adopted issuance authority rejected"};
inline const base::FixedError ErrIssuanceRegistrationRejected{
    "portable Companion Registry registration issuance rejected"};
inline const base::FixedError ErrIssuanceRegistrationConsumed{
    "portable Companion Registry registration already consumed"};
inline const base::FixedError ErrIssuanceProducerClock{
    "portable Companion producer clock unavailable"};
inline const base::FixedError ErrConnectionInfoIDUnavailable{
    "portable Companion ConnectionInfo ID unavailable"};
inline const base::FixedError ErrConnectionRouteUnavailable{"portable Companion route unavailable"};
inline const base::FixedError ErrIssuanceConstruction{
    "portable Companion ConnectionInfo construction rejected"};
inline const base::FixedError ErrIssuanceSignature{
    "portable Companion ConnectionInfo signature rejected"};
inline const base::FixedError ErrIssuanceSeal{"portable Companion ConnectionInfo seal rejected"};
inline const base::FixedError ErrIssuanceSnapshotRejected{
    "portable Companion connection issuance projection rejected"};
inline const base::FixedError ErrIssuanceFinalAuthority{
    "portable Companion producer final authority unavailable"};
inline const base::FixedError ErrIssuanceFinalProjection{
    "portable Companion producer final projection rejected"};

// The two capabilities of a new document.
struct connectionIdentity {
  std::array<std::uint8_t, 32> connectionInfoID{};
  std::array<std::uint8_t, 32> routeHandle{};
};

// Draws the ID (ErrConnectionInfoIDUnavailable when all zero), then the
// route handle (ErrConnectionRouteUnavailable when all zero or equal to the
// ID) from `random`.
base::Result<connectionIdentity> generateConnectionIdentity(base::Random& random);

// True when every field of the two snapshots is equal.
bool sameIssuanceProjection(const cspconnectioninfo::IssuanceSnapshot& a,
                            const cspconnectioninfo::IssuanceSnapshot& b);

}  // namespace csplocalpackage
