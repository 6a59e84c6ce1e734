// Product connection preparation (LocalPackage::PrepareProductConnection):
// the one connection a package offers at a time, produced, signed, verified,
// registered at the Registry, given its post-join owner and installed as the
// package's current connection; and the check that a produced envelope is
// still this companion's own document.
//
// connectionMu is held only to check that a connection may be prepared and
// to install the new one; the slow work (Registry time, trust, relay
// selection, registration, issuance) runs unlocked, so the install checks
// again that the current connection is still the one it started from.
#pragma once

#include "base/bytes.h"
#include "base/error.h"
#include "companion/cspcompanionrecords/connection_issuance_store.h"
#include "companion/cspconnectioninfo/produced_connection.h"
#include "companion/cspconnectioninfo/producer_trust.h"

namespace csplocalpackage {

inline const base::FixedError ErrProductConnectionUnavailable{
    "portable Companion product connection unavailable"};
inline const base::FixedError ErrProductConnectionAlreadyPrepared{
    "portable Companion product connection already prepared"};
inline const base::FixedError ErrProductIdentityUnavailable{
    "portable Companion product identity unavailable"};
inline const base::FixedError ErrProductAuthorityUnavailable{
    "portable Companion product authority unavailable"};
inline const base::FixedError ErrProductClockUnavailable{
    "portable Companion product clock unavailable"};
inline const base::FixedError ErrProductRegistryAuthorityUnavailable{
    "portable Companion product Registry authority unavailable"};
inline const base::FixedError ErrProductConnectionInfoRejected{
    "portable Companion product ConnectionInfo rejected"};
inline const base::FixedError ErrProductConnectionInfoMismatch{
    "portable Companion product ConnectionInfo mismatch"};
inline const base::FixedError ErrProductPostJoinOwnerUnavailable{
    "portable Companion product post-Join owner unavailable"};
inline const base::FixedError ErrProductReadinessOwnerUnavailable{
    "portable Companion product readiness owner unavailable"};

// The time allowed for the preparation's Registry time refresh.
inline constexpr base::Duration kProductTimeRefreshTimeout = std::chrono::seconds(3);

// `envelopeBytes` as a controller would verify it at `sample` under
// `producer`: empty bytes, bytes that are not exactly one envelope or a
// failed VerifyProducedEnvelopeAt give ErrProductConnectionInfoRejected; an
// issuance projection ("qs-companion") that fails or whose envelope bytes
// differ from the input gives ErrProductConnectionInfoMismatch.
base::Result<cspconnectioninfo::ProducedConnection> verifyProducedProductConnection(
    base::ByteView envelopeBytes, const cspcompanionrecords::issuanceSample& sample,
    const cspconnectioninfo::VerifiedProducerTrust& producer);

}  // namespace csplocalpackage
