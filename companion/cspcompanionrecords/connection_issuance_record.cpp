#include "companion/cspcompanionrecords/connection_issuance_record.h"

#include <algorithm>

#include "base/ct.h"
#include "base/hash.h"
#include "companion/cspconnectioninfo/connection_copy.h"

namespace cspcompanionrecords {
namespace {

namespace cci = cspconnectioninfo;

bool isID(base::ByteView b) { return b.size() == 32 && !base::crypto::IsAllZero(b); }
bool counter(std::uint64_t v) { return v >= 1 && v <= kIssuanceMaxCounter; }
bool same(base::ByteView a, base::ByteView b) { return base::crypto::ConstantTimeEqual(a, b); }
bool digestOf(base::ByteView digest, base::ByteView data) {
  if (digest.size() != 32) return false;
  const auto d = base::crypto::Sha256(data);
  return same(digest, base::ByteView(d.data(), d.size()));
}
bool unset(base::ByteView b) { return b.empty(); }

// The envelope decoded exactly and verified; decoding failure leaves body and
// signature empty, which Verify refuses.
base::Result<cci::Body> verifiedBody(base::ByteView envelopeBytes) {
  cci::Envelope envelope;
  if (cspwire::UnmarshalExact(envelopeBytes, envelope)) envelope = {};
  return cci::Verify(envelope.Body.view(), envelope.Signature.view());
}

bool bindingMatches(const cci::Body& body, base::ByteView bindingSHA256) {
  auto encoded = cspwire::Marshal(body.Companion);
  return encoded && digestOf(bindingSHA256, *encoded);
}

base::Error validateShape(const connectionIssuanceRecord& r) {
  const bool ok = r.Domain == kIssuanceDomain && r.Version == 1 && counter(r.Revision) &&
                  isID(r.ConnectionInfoID) && isID(r.RouteHandle) &&
                  !same(r.RouteHandle, r.ConnectionInfoID) && !r.EnvelopeBytes.empty() &&
                  r.EnvelopeBytes.size() <= kIssuanceMaxEnvelopeBytes && isID(r.EnvelopeSHA256) &&
                  digestOf(r.EnvelopeSHA256, r.EnvelopeBytes) && isID(r.CompanionBindingSHA256) &&
                  r.IssuedAtMS <= r.ExpiresAtMS &&
                  r.ExpiresAtMS - r.IssuedAtMS <= kIssuanceMaxLifetimeMS &&
                  r.IssuedAtMS <= r.GreatestSeenWallMS &&
                  r.GreatestSeenWallMS <= kIssuanceMaxCounter && counter(r.OwnerEpoch) &&
                  counter(r.RouteEffectGeneration) && !validateIssuanceAuthority(r.Authority);
  return ok ? base::Error() : ErrIssuanceRecord;
}

base::Error validateBinding(const connectionIssuanceRecord& r) {
  auto body = verifiedBody(r.EnvelopeBytes);
  if (!body) return ErrIssuanceEnvelopeBinding;
  const auto& a = r.Authority;
  const auto& m = body->ServiceManifest;
  const auto& t = body->RegistryTrust;
  const bool ok = bindingMatches(*body, r.CompanionBindingSHA256) &&
                  same(body->ConnectionInfoID, r.ConnectionInfoID) &&
                  same(body->RouteHandle, r.RouteHandle) && body->IssuedAtMS == r.IssuedAtMS &&
                  body->ExpiresAtMS == r.ExpiresAtMS && m.Audience == a.Audience &&
                  m.RootEpoch == a.RootEpoch && m.ManifestRevision == a.ManifestRevision &&
                  same(m.ManifestSHA256, a.ManifestSHA256) && t.Audience == a.Audience &&
                  t.RootEpoch == a.RootEpoch && t.BundleRevision == a.BundleRevision &&
                  same(t.RootKeyID, a.RootKeyID) && same(t.BundleSHA256, a.BundleSHA256) &&
                  same(t.PreferredKeyID, a.PreferredKeyID) &&
                  same(body->RegistryEndpoint.EndpointID, a.RegistryEndpointID) &&
                  same(body->RelayEndpoint.EndpointID, a.RelayEndpointID);
  return ok ? base::Error() : ErrIssuanceEnvelopeBinding;
}

bool liveOwner(const connectionIssuanceRecord& r) {
  return isID(r.ProcessBootID) && counter(r.EffectiveContinuousDeadline) &&
         r.GreatestSeenContinuous <= r.EffectiveContinuousDeadline;
}
bool noTerminalMarks(const connectionIssuanceRecord& r) {
  return r.TerminalAtMS == 0 && r.TerminalReason.empty();
}

base::Error validateTerminal(const connectionIssuanceRecord& r) {
  const bool ok = r.ProcessBootID.empty() && r.EffectiveContinuousDeadline == 0 &&
                  r.GreatestSeenContinuous == 0 && r.TerminalAtMS != 0 &&
                  r.TerminalAtMS == r.GreatestSeenWallMS && !r.TerminalReason.empty() &&
                  r.TerminalReason.size() <= kIssuanceMaxReasonBytes;
  if (!ok) return ErrTerminalIssuance;
  const bool hasStop = !r.Stop.empty(), hasOwner = !r.PairedOwner.empty();
  if (hasStop && hasOwner) return ErrTerminalMixedHistories;
  if (hasStop && validateTerminalStop(r.Stop, r)) return ErrTerminalStopEvidence;
  if (hasOwner && validateTerminalPairedOwner(r.PairedOwner, r)) return ErrTerminalPairedEvidence;
  return base::Error();
}

base::Error validateStateRules(const connectionIssuanceRecord& r) {
  const std::string_view s = r.State;
  if (s == kIssuanceStateActiveUnpaired) {
    const bool ok = liveOwner(r) && r.Stop.empty() && r.PairedOwner.empty() && noTerminalMarks(r);
    return ok ? base::Error() : ErrActiveIssuance;
  }
  if (s == kIssuanceStatePaired) {
    const bool ok = liveOwner(r) && r.Stop.empty() && !validatePairedOwner(r.PairedOwner, r) &&
                    noTerminalMarks(r);
    return ok ? base::Error() : ErrPairedIssuance;
  }
  if (s == kIssuanceStateStopPrepared || s == kIssuanceStateStopConflict ||
      s == kIssuanceStateStopOutcomeUnknown) {
    const bool ok =
        liveOwner(r) && !validateStop(r.Stop, r) && r.PairedOwner.empty() && noTerminalMarks(r);
    return ok ? base::Error() : ErrStoppingIssuance;
  }
  if (s == kIssuanceStateTerminal) return validateTerminal(r);
  return ErrIssuanceState;
}

base::Error validateStopWith(const connectionIssuanceStop& stop,
                             const connectionIssuanceRecord& record, bool terminal,
                             const base::Error& failure) {
  const bool ok = !stop.Reason.empty() && stop.Reason.size() <= kIssuanceMaxReasonBytes &&
                  isID(stop.RequestID) && isID(stop.IdempotencyKey) && !stop.RequestBytes.empty() &&
                  stop.RequestBytes.size() <= kIssuanceMaxStopRequestBytes &&
                  digestOf(stop.RequestSHA256, stop.RequestBytes) &&
                  stop.RouteEffectGeneration == record.RouteEffectGeneration &&
                  stop.ExpectedWholeStateGeneration != 0 &&
                  (terminal || stop.ExpectedWholeStateGeneration <= kIssuanceMaxCounter) &&
                  stop.PreparedFromRevision != 0 && stop.PreparedFromRevision < record.Revision;
  if (!ok) return failure;
  return validateCanonicalStopRequest(stop, record);
}

base::Error validatePairedOwnerWith(const connectionIssuancePairedOwner& o,
                                    const connectionIssuanceRecord& record, bool terminal,
                                    const base::Error& failure) {
  const bool ok = isID(o.ProcessBootID) &&
                  (terminal || same(o.ProcessBootID, record.ProcessBootID)) && isID(o.StreamID) &&
                  isID(o.SessionID) && isID(o.AttachmentID) && counter(o.AttachmentEpoch) &&
                  o.OwnerEpoch == record.OwnerEpoch;
  return ok ? base::Error() : failure;
}

base::NullableBytes copy32(const base::Bytes& b) { return base::NullableBytes(base::ByteView(b)); }

}  // namespace

bool connectionIssuanceStop::empty() const {
  return Reason.empty() && unset(RequestID) && unset(IdempotencyKey) && unset(RequestBytes) &&
         unset(RequestSHA256) && RouteEffectGeneration == 0 && ExpectedWholeStateGeneration == 0 &&
         PreparedFromRevision == 0;
}

bool connectionIssuancePairedOwner::empty() const {
  return unset(ProcessBootID) && unset(StreamID) && unset(SessionID) && unset(AttachmentID) &&
         AttachmentEpoch == 0 && OwnerEpoch == 0;
}

const std::array<std::uint8_t, 32>& issuanceRecordID() {
  static const std::array<std::uint8_t, 32> id = base::crypto::Sha256(
      base::ByteView(reinterpret_cast<const std::uint8_t*>(kIssuanceRecordLabel.data()),
                     kIssuanceRecordLabel.size()));
  return id;
}

std::int64_t issuanceUnixMS(base::WallTime t) {
  auto ms = t.UnixMillis();
  return ms ? *ms : -1;
}

base::Error validateIssuanceRecord(const connectionIssuanceRecord& record) {
  if (auto err = validateShape(record)) return err;
  if (auto err = validateBinding(record)) return err;
  return validateStateRules(record);
}

base::Error validateIssuanceAuthority(const connectionIssuanceAuthority& a) {
  const bool ok = !a.Audience.empty() && a.Audience.size() <= 255 && counter(a.RootEpoch) &&
                  isID(a.RootKeyID) && isID(a.RootSHA256) && counter(a.ManifestRevision) &&
                  isID(a.ManifestSHA256) && counter(a.BundleRevision) && isID(a.BundleSHA256) &&
                  isID(a.PreferredKeyID) && isID(a.RegistryEndpointID) && isID(a.RelayEndpointID) &&
                  isID(a.ArtifactUpdateSHA) && isID(a.ArtifactBuildID) &&
                  (a.ArtifactChannel == "production" || a.ArtifactChannel == "test");
  return ok ? base::Error() : ErrIssuanceAuthority;
}

base::Error validateStop(const connectionIssuanceStop& stop,
                         const connectionIssuanceRecord& record) {
  return validateStopWith(stop, record, false, ErrStopState);
}

base::Error validateTerminalStop(const connectionIssuanceStop& stop,
                                 const connectionIssuanceRecord& record) {
  return validateStopWith(stop, record, true, ErrTerminalStopState);
}

base::Error validateCanonicalStopRequest(const connectionIssuanceStop& stop,
                                         const connectionIssuanceRecord& record) {
  canonicalConnectionIssuanceStopRequest request;
  if (cspwire::UnmarshalExact(stop.RequestBytes.view(), request)) return ErrStopBytes;
  auto again = cspwire::Marshal(request);
  if (!again ||
      !std::equal(again->begin(), again->end(), stop.RequestBytes.begin(), stop.RequestBytes.end()))
    return ErrStopBytes;
  const bool ok = request.Domain == kIssuanceStopRequestDomain && request.Version == 1 &&
                  request.Audience == record.Authority.Audience && isID(request.ConnectionInfoID) &&
                  same(request.ConnectionInfoID, record.ConnectionInfoID) &&
                  isID(request.RouteHandle) && same(request.RouteHandle, record.RouteHandle) &&
                  request.RouteEffectGeneration == stop.RouteEffectGeneration &&
                  request.ExpectedWholeStateGeneration == stop.ExpectedWholeStateGeneration &&
                  isID(request.RequestID) && same(request.RequestID, stop.RequestID) &&
                  isID(request.IdempotencyKey) && same(request.IdempotencyKey, stop.IdempotencyKey);
  return ok ? base::Error() : ErrStopOwnerTuple;
}

base::Error validatePairedOwner(const connectionIssuancePairedOwner& owner,
                                const connectionIssuanceRecord& record) {
  return validatePairedOwnerWith(owner, record, false, ErrPairedOwner);
}

base::Error validateTerminalPairedOwner(const connectionIssuancePairedOwner& owner,
                                        const connectionIssuanceRecord& record) {
  return validatePairedOwnerWith(owner, record, true, ErrTerminalPairedOwner);
}

connectionIssuanceAuthority authorityFromProjection(const cci::IssuanceSnapshot& p) {
  connectionIssuanceAuthority a;
  a.Audience = p.Audience;
  a.RootEpoch = p.RootEpoch;
  a.RootKeyID = copy32(p.RootKeyID);
  a.RootSHA256 = copy32(p.RootSHA256);
  a.ManifestRevision = p.ManifestRevision;
  a.ManifestSHA256 = copy32(p.ManifestSHA256);
  a.BundleRevision = p.BundleRevision;
  a.BundleSHA256 = copy32(p.BundleSHA256);
  a.PreferredKeyID = copy32(p.PreferredKeyID);
  a.RegistryEndpointID = copy32(p.RegistryEndpointID);
  a.RelayEndpointID = copy32(p.RelayEndpointID);
  a.ArtifactUpdateSHA = copy32(p.ArtifactUpdateSHA256);
  a.ArtifactBuildID = copy32(p.ArtifactBuildID);
  a.ArtifactChannel = p.ArtifactChannel;
  return a;
}

base::Error validateIssuanceProjection(base::WallTime now, const cci::IssuanceSnapshot& p) {
  const std::int64_t nowMS = issuanceUnixMS(now);
  const bool ok = nowMS >= 0 && isID(p.ConnectionInfoID) && isID(p.RouteHandle) &&
                  !same(p.ConnectionInfoID, p.RouteHandle) && !p.EnvelopeBytes.empty() &&
                  p.EnvelopeBytes.size() <= kIssuanceMaxEnvelopeBytes &&
                  digestOf(p.EnvelopeSHA256, p.EnvelopeBytes) && isID(p.CompanionBindingSHA256) &&
                  p.IssuedAtMS <= std::uint64_t(nowMS) && std::uint64_t(nowMS) <= p.ExpiresAtMS &&
                  p.ExpiresAtMS - p.IssuedAtMS <= kIssuanceMaxLifetimeMS &&
                  !validateIssuanceAuthority(authorityFromProjection(p));
  if (!ok) return ErrIssuanceProjection;
  auto body = verifiedBody(p.EnvelopeBytes);
  if (!body || !same(body->ConnectionInfoID, p.ConnectionInfoID) ||
      !same(body->RouteHandle, p.RouteHandle) || body->IssuedAtMS != p.IssuedAtMS ||
      body->ExpiresAtMS != p.ExpiresAtMS)
    return ErrIssuanceEnvelope;
  return base::Error();
}

connectionIssuanceRecord recordFromProjection(base::WallTime now, std::uint64_t continuous,
                                              std::uint64_t deadline,
                                              const cci::IssuanceSnapshot& p,
                                              base::ByteView bootID) {
  connectionIssuanceRecord r;
  r.Domain = std::string(kIssuanceDomain);
  r.Version = 1;
  r.Revision = 1;
  r.State = std::string(kIssuanceStateActiveUnpaired);
  r.ConnectionInfoID = copy32(p.ConnectionInfoID);
  r.EnvelopeBytes = base::NullableBytes(base::ByteView(p.EnvelopeBytes));
  r.EnvelopeSHA256 = copy32(p.EnvelopeSHA256);
  r.RouteHandle = copy32(p.RouteHandle);
  r.CompanionBindingSHA256 = copy32(p.CompanionBindingSHA256);
  r.IssuedAtMS = p.IssuedAtMS;
  r.GreatestSeenWallMS = std::uint64_t(std::max<std::int64_t>(issuanceUnixMS(now), 0));
  r.ExpiresAtMS = p.ExpiresAtMS;
  r.ProcessBootID = base::NullableBytes(bootID);
  r.EffectiveContinuousDeadline = deadline;
  r.GreatestSeenContinuous = continuous;
  r.OwnerEpoch = 1;
  r.RouteEffectGeneration = 1;
  r.Authority = authorityFromProjection(p);
  return r;
}

connectionIssuanceRecord terminalIssuance(base::WallTime at, std::string_view reason,
                                          const connectionIssuanceRecord& record) {
  connectionIssuanceRecord r = record;
  const std::int64_t atMS = issuanceUnixMS(at);
  r.State = std::string(kIssuanceStateTerminal);
  r.TerminalAtMS =
      std::max<std::uint64_t>(atMS < 0 ? 0 : std::uint64_t(atMS), r.GreatestSeenWallMS);
  r.GreatestSeenWallMS = r.TerminalAtMS;
  r.TerminalReason = std::string(reason);
  r.ProcessBootID = base::NullableBytes();
  r.EffectiveContinuousDeadline = 0;
  r.GreatestSeenContinuous = 0;
  return r;
}

bool recordMatchesProjection(const connectionIssuanceRecord& r, const cci::IssuanceSnapshot& p) {
  const connectionIssuanceAuthority a = authorityFromProjection(p);
  return same(r.ConnectionInfoID, p.ConnectionInfoID) &&
         std::ranges::equal(r.EnvelopeBytes.view(), base::ByteView(p.EnvelopeBytes)) &&
         same(r.EnvelopeSHA256, p.EnvelopeSHA256) && same(r.RouteHandle, p.RouteHandle) &&
         same(r.CompanionBindingSHA256, p.CompanionBindingSHA256) && r.IssuedAtMS == p.IssuedAtMS &&
         r.ExpiresAtMS == p.ExpiresAtMS && r.Authority.Audience == a.Audience &&
         same(r.Authority.ManifestSHA256, a.ManifestSHA256) &&
         same(r.Authority.RelayEndpointID, a.RelayEndpointID);
}

base::Error validateWallHighWater(base::WallTime now, const connectionIssuanceRecord& record) {
  const std::int64_t nowMS = issuanceUnixMS(now);
  if (nowMS < 0) return ErrIssuanceWallClock;
  if (record.GreatestSeenWallMS > std::uint64_t(nowMS) &&
      record.GreatestSeenWallMS - std::uint64_t(nowMS) > kIssuanceMaxWallRollbackMS)
    return ErrIssuanceWallRollback;
  return base::Error();
}

base::Error validateCurrentIssuanceTime(base::WallTime now, std::int64_t continuous,
                                        const connectionIssuanceRecord& record) {
  const bool ok = !validateWallHighWater(now, record) && continuous >= 0 &&
                  record.GreatestSeenContinuous <= std::uint64_t(continuous) &&
                  std::uint64_t(continuous) <= record.EffectiveContinuousDeadline &&
                  std::uint64_t(issuanceUnixMS(now)) <= record.ExpiresAtMS;
  return ok ? base::Error() : ErrIssuanceFreshness;
}

}  // namespace cspcompanionrecords
