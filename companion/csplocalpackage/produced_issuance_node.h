// The security node of an issued connection information document stays the
// node of every later preparation while that document is active
// (LocalPackage::reuseActiveProducerNode), and the check that a stored or
// produced envelope still verifies as this companion's own document.
#pragma once

#include "base/bytes.h"
#include "base/error.h"
#include "base/wall_time.h"
#include "companion/cspconnectioninfo/connection_snapshot.h"
#include "companion/cspconnectioninfo/producer_trust.h"

namespace cspcompanionrecords {
struct connectionIssuanceRecord;
struct issuanceSample;
}  // namespace cspcompanionrecords
namespace cspconnectioninfo {
class VerifiedRegistryBootstrapTrust;
class VerifiedSecurityNodeTrust;
}  // namespace cspconnectioninfo

namespace csplocalpackage {

inline const base::FixedError ErrPendingNodeAuthorityUnavailable{
    "Companion pending node authority unavailable"};
inline const base::FixedError ErrPendingNodeRecordUnavailable{
    "Companion pending node record unavailable"};
inline const base::FixedError ErrPendingNodeEnvelopeRejected{
    "Companion pending node envelope rejected"};
inline const base::FixedError ErrPendingNodeSignatureRejected{
    "Companion pending node signature rejected"};
inline const base::FixedError ErrPendingNodeApprovalChanged{
    "Companion pending node approval changed"};
inline const base::FixedError ErrPendingNodeEndpointChanged{
    "Companion pending node endpoint changed"};
inline const base::FixedError ErrPendingNodeAuthorityRejected{
    "Companion pending node authority rejected"};
inline const base::FixedError ErrIssuanceEnvelopeRejected{
    "portable Companion issuance envelope rejected"};

// The issuance projection of a produced envelope: ErrIssuanceEnvelopeRejected
// for empty bytes or bytes that are not exactly one envelope; then
// VerifyProducedEnvelopeAt at `now` and `continuous` under `trust` and the
// "qs-companion" route authority snapshot, their errors unchanged.
base::Result<cspconnectioninfo::IssuanceSnapshot> verifyProducedIssuanceEnvelope(
    base::ByteView envelopeBytes, base::WallTime now, base::Duration continuous,
    const cspconnectioninfo::VerifiedProducerTrust& trust);

// The producer trust of `producer` re-bound to the security node of the
// active document in `record`, read at `sample`: the stored envelope decoded
// (ErrPendingNodeEnvelopeRejected) and its signature verified
// (ErrPendingNodeSignatureRejected), its node statement current under
// `bootstrap` with the node id and revision of `node`
// (ErrPendingNodeApprovalChanged) and the same endpoint encoding
// (ErrPendingNodeEndpointChanged), BindProducerSecurityNodeAt to that node
// (its error unchanged), and the envelope's projection under the re-bound
// trust matching the record (ErrPendingNodeAuthorityRejected).
base::Result<cspconnectioninfo::VerifiedProducerTrust> reboundActiveProducerNode(
    const cspcompanionrecords::connectionIssuanceRecord& record,
    const cspcompanionrecords::issuanceSample& sample,
    const cspconnectioninfo::VerifiedRegistryBootstrapTrust& bootstrap,
    const cspconnectioninfo::VerifiedProducerTrust& producer,
    const cspconnectioninfo::VerifiedSecurityNodeTrust& node);

}  // namespace csplocalpackage
