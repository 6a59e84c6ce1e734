#include "companion/csppostjoin/status2.h"

#include "companion/csppostjoin/record_codec.h"

namespace csppostjoin {
namespace {

using base::Error;
using internal::RecordRules;

const RecordRules<Status2ReconciliationCore> kCoreRules{validateStatus2Core, kMaxStatus2Core,
                                                        ErrStatus2Core};
const RecordRules<WaitingObservation> kObservationRules{
    validateWaitingObservation, kMaxWaitingObservation, ErrWaitingObservation};
const RecordRules<Status2RouteReleaseBody> kReleaseBodyRules{
    validateStatus2ReleaseBody, kMaxStatus2ReleaseBody, ErrStatus2ReleaseBody};

}  // namespace

Error validateStatus2Core(const Status2ReconciliationCore& c) {
  bool ok = c.Domain == kStatus2CoreDomain && c.Version == 1 &&
            exactLength(c.PrimaryLoginIntentID, 32) && exactLength(c.PrimaryLoginOfferID, 32) &&
            exactLength(c.PrimaryTranscriptSHA512, 64) && exactLength(c.AgentFinishedSHA256, 32) &&
            c.Status == 2;
  return ok ? Error() : ErrStatus2Core;
}

Error validateWaitingObservation(const WaitingObservation& o) {
  bool ok = o.Domain == kWaitingObservationDomain && o.Version == 1 &&
            nonZero(o.RouteAuthorityID, 32) && nonZero(o.RouteHandle, 32) &&
            validRouteRole(o.Role) && exactLength(o.CapabilitySHA256, 32) &&
            exactLength(o.CompanionBindingSHA256, 32) && positive(o.EffectGeneration) &&
            o.WaitingAtMS <= kMaxPositive && o.RouteExpiresAtMS <= kMaxPositive &&
            o.RouteExpiresAtMS > o.WaitingAtMS;
  return ok ? Error() : ErrWaitingObservation;
}

Error validateStatus2ReleaseBody(const Status2RouteReleaseBody& b) {
  bool ok = b.Domain == kStatus2ReleaseDomain && b.Version == 1 &&
            exactLength(b.RetryCapabilitySHA256, 32) && nonZero(b.RetryRouteAuthorityID, 32) &&
            exactLength(b.ParentConnectionInfoID, 32) && exactLength(b.EnrollmentID, 32) &&
            exactLength(b.AttachmentID, 32) && exactLength(b.AgentBindingSHA256, 32) &&
            exactLength(b.CompanionBindingSHA256, 32) &&
            exactLength(b.ReconciliationCoreSHA256, 32) &&
            exactLength(b.WaitingObservationSHA256, 32) && b.IssuedAtMS <= kMaxPositive &&
            b.ExpiresAtMS <= kMaxPositive && b.ExpiresAtMS > b.IssuedAtMS &&
            b.ExpiresAtMS - b.IssuedAtMS <= kMaxReleaseLifetimeMS;
  return ok ? Error() : ErrStatus2ReleaseBody;
}

base::Result<base::Bytes> EncodeStatus2ReconciliationCore(const Status2ReconciliationCore& c) {
  return internal::EncodeRecord(c, kCoreRules);
}
base::Result<Status2ReconciliationCore> DecodeStatus2ReconciliationCore(base::ByteView encoded) {
  return internal::DecodeRecord(encoded, kCoreRules);
}
base::Result<base::Bytes> EncodeWaitingObservation(const WaitingObservation& o) {
  return internal::EncodeRecord(o, kObservationRules);
}
base::Result<WaitingObservation> DecodeWaitingObservation(base::ByteView encoded) {
  return internal::DecodeRecord(encoded, kObservationRules);
}
base::Result<base::Bytes> encodeStatus2RouteReleaseBody(const Status2RouteReleaseBody& b) {
  return internal::EncodeRecord(b, kReleaseBodyRules);
}
base::Result<Status2RouteReleaseBody> decodeStatus2RouteReleaseBody(base::ByteView encoded) {
  return internal::DecodeRecord(encoded, kReleaseBodyRules);
}

}  // namespace csppostjoin
