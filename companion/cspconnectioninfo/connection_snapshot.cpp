// The snapshot members of VerifiedConnection.
#include <algorithm>
#include <array>

#include "base/ct.h"
#include "base/hash.h"
#include "companion/cspconnectioninfo/connection_copy.h"
#include "companion/cspconnectioninfo/verified_connection.h"
#include "companion/cspwire/cbor.h"

namespace cspconnectioninfo {
namespace {

constexpr std::string_view kCompanionRole = "qs-companion";

bool ControllerRole(std::string_view role) {
  return role == "qs-link" || role == "qs-mobile" || role == "qs-desktop";
}

bool SnapshotRole(std::string_view role) { return role == kCompanionRole || ControllerRole(role); }

bool SameBytes(base::ByteView a, base::ByteView b) {
  return a.size() == b.size() && base::crypto::ConstantTimeEqual(a, b);
}

bool AllZero(base::ByteView b) {
  return std::all_of(b.begin(), b.end(), [](std::uint8_t x) { return x == 0; });
}

// 32 bytes, not all zero.
bool Digest(base::ByteView b) { return b.size() == 32 && !AllZero(b); }

base::Bytes Copy(base::ByteView b) { return base::Bytes(b.begin(), b.end()); }

base::Bytes DigestBytes(base::ByteView data) {
  const auto d = base::crypto::Sha256(data);
  return base::Bytes(d.begin(), d.end());
}

// Step 1 of every snapshot: the time, the reading and the shared context.
std::optional<std::uint64_t> Admitted(const std::shared_ptr<FreshContext>& connectionFresh,
                                      const VerifiedTrust& trust, base::WallTime now,
                                      base::Duration continuous) {
  const auto nowMS = presentMillis(now);
  if (!nowMS || continuous.count() < 0 || !connectionFresh || connectionFresh != trust.fresh())
    return std::nullopt;
  return nowMS;
}

// The comparisons of body and trust: the same document, expiry and companion.
bool SameDocument(const Body& body, const VerifiedTrust& trust) {
  return SameBytes(body.ConnectionInfoID, trust.ConnectionInfoID()) &&
         SameBytes(body.RouteHandle, trust.RouteHandle()) &&
         body.ExpiresAtMS == trust.ConnectionExpiresAtMS() &&
         trust.MatchesCompanion(body.Companion);
}

}  // namespace

base::Result<IssuanceSnapshot> VerifiedConnection::routeAuthoritySnapshotAt(
    const VerifiedTrust& trust, base::WallTime now, base::Duration continuous,
    std::string_view expectedRole) const {
  const auto fail = [] { return base::Fail(ErrIssuanceProjection); };
  const auto nowMS = Admitted(fresh_, trust, now, continuous);
  if (!nowMS || trust.productRole_ != expectedRole) return fail();
  if (!SnapshotRole(expectedRole)) return fail();
  if (envelopeBytes_.empty() || envelopeBytes_.size() > kMaxConnectionEnvelopeBytes) return fail();
  auto body = bodyAt(*nowMS);
  if (!body) return fail();
  if (trust.RequireFreshContext(now, continuous)) return fail();
  return filledSnapshot(trust, *body);
}

base::Result<SampledIssuanceSnapshot> VerifiedConnection::routeAuthoritySnapshotSampled(
    const VerifiedTrust& trust, const FreshContext::ReadingSampler& sample,
    std::string_view expectedRole) const {
  const auto fail = [] { return base::Fail(ErrIssuanceProjection); };
  if (!sample || !fresh_ || fresh_ != trust.fresh() || trust.productRole_ != expectedRole ||
      !SnapshotRole(expectedRole))
    return fail();
  if (envelopeBytes_.empty() || envelopeBytes_.size() > kMaxConnectionEnvelopeBytes) return fail();
  // The sampler's own failure is told apart from every refusal of the check.
  base::Error sampled;
  auto reading = trust.RequireFreshContextReading([&]() -> base::Result<FreshReading> {
    auto r = sample();
    if (!r) sampled = r.error();
    return r;
  });
  if (!reading) return sampled ? base::Fail(sampled) : fail();
  const auto nowMS = presentMillis(reading->wall);
  if (!nowMS) return fail();
  auto body = bodyAt(*nowMS);
  if (!body) return fail();
  auto snapshot = filledSnapshot(trust, *body);
  if (!snapshot) return fail();
  return SampledIssuanceSnapshot{*reading, std::move(*snapshot)};
}

base::Result<SampledIssuanceSnapshot> VerifiedConnection::IssuanceSnapshotSampled(
    const VerifiedTrust& trust, const FreshContext::ReadingSampler& sample) const {
  return routeAuthoritySnapshotSampled(trust, sample, kCompanionRole);
}

base::Result<SampledIssuanceSnapshot> VerifiedConnection::RouteVerificationSnapshotSampled(
    const VerifiedTrust& trust, const FreshContext::ReadingSampler& sample) const {
  if (!ControllerRole(trust.productRole_)) return base::Fail(ErrControllerProjection);
  return routeAuthoritySnapshotSampled(trust, sample, trust.productRole_);
}

base::Result<IssuanceSnapshot> VerifiedConnection::filledSnapshot(
    const VerifiedTrust& trust, const cspconnectioninfo::Body& body) const {
  const auto fail = [] { return base::Fail(ErrIssuanceProjection); };
  if (!SameDocument(body, trust)) return fail();

  auto companion = cspwire::Marshal(body.Companion);
  auto root = cspwire::Marshal(trust.root_);
  auto bundle = cspwire::Marshal(trust.registryBundle_);
  if (!companion || !root || !bundle) return fail();

  IssuanceSnapshot s;
  s.EnvelopeBytes = envelopeBytes_;
  s.EnvelopeSHA256 = DigestBytes(envelopeBytes_);
  s.ConnectionInfoID = Copy(body.ConnectionInfoID);
  s.RouteHandle = Copy(body.RouteHandle);
  s.CompanionBindingSHA256 = DigestBytes(*companion);
  s.IssuedAtMS = body.IssuedAtMS;
  s.ExpiresAtMS = body.ExpiresAtMS;
  s.Audience = trust.root_.Audience;
  s.RootEpoch = trust.root_.RootEpoch;
  s.RootKeyID = Copy(trust.root_.RootKeyID);
  s.RootSHA256 = DigestBytes(*root);
  s.ArtifactUpdateSHA256 = Copy(trust.artifactUpdateSHA256_);
  s.ArtifactBuildID = Copy(trust.producerArtifactBuildID_);
  s.ArtifactChannel = trust.producerArtifactChannel_;
  s.ManifestRevision = trust.manifest_.ManifestRevision;
  s.ManifestSHA256 = Copy(body.ServiceManifest.ManifestSHA256);
  s.BundleRevision = trust.registryBundle_.Revision;
  s.BundleSHA256 = DigestBytes(*bundle);
  s.PreferredKeyID = Copy(trust.registryBundle_.PreferredKeyID);
  s.RegistryEndpointID = Copy(trust.registryEndpoint_.EndpointID);
  s.RelayEndpointID = Copy(trust.relayEndpoint_.EndpointID);

  const bool complete =
      Digest(s.ConnectionInfoID) && Digest(s.RouteHandle) &&
      !SameBytes(s.ConnectionInfoID, s.RouteHandle) && Digest(s.CompanionBindingSHA256) &&
      Digest(s.RootKeyID) && Digest(s.RootSHA256) && Digest(s.ArtifactUpdateSHA256) &&
      Digest(s.ArtifactBuildID) && Digest(s.ManifestSHA256) && Digest(s.BundleSHA256) &&
      Digest(s.PreferredKeyID) && Digest(s.RegistryEndpointID) && Digest(s.RelayEndpointID) &&
      s.RootEpoch != 0 && s.ManifestRevision != 0 && s.BundleRevision != 0 &&
      (s.ArtifactChannel == "production" || s.ArtifactChannel == "test");
  if (!complete) return fail();
  return s;
}

base::Result<IssuanceSnapshot> VerifiedConnection::IssuanceSnapshotAt(
    const VerifiedTrust& trust, base::WallTime now, base::Duration continuous) const {
  return routeAuthoritySnapshotAt(trust, now, continuous, kCompanionRole);
}

base::Result<IssuanceSnapshot> VerifiedConnection::RouteVerificationSnapshotAt(
    const VerifiedTrust& trust, base::WallTime now, base::Duration continuous) const {
  if (!ControllerRole(trust.productRole_)) return base::Fail(ErrControllerProjection);
  return routeAuthoritySnapshotAt(trust, now, continuous, trust.productRole_);
}

base::Result<PersistenceSnapshot> VerifiedConnection::PersistenceSnapshotAt(
    const VerifiedTrust& trust, base::WallTime now, base::Duration continuous) const {
  const auto fail = [] { return base::Fail(ErrPersistenceProjection); };
  const auto nowMS = Admitted(fresh_, trust, now, continuous);
  if (!nowMS || !ControllerRole(trust.productRole_)) return fail();
  if (envelopeBytes_.empty() || envelopeBytes_.size() > kMaxConnectionEnvelopeBytes) return fail();
  auto body = bodyAt(*nowMS);
  if (!body || trust.RequireFreshContext(now, continuous)) return fail();
  if (!SameDocument(*body, trust)) return fail();
  auto companion = cspwire::Marshal(body->Companion);
  auto bundle = cspwire::Marshal(trust.registryBundle_);
  if (!companion || !bundle) return fail();

  const FreshReadings r = fresh_->readings();  // one reading, under the context's lock
  if (r.effectiveContinuousDeadline.count() < 0 || r.greatestSeenWallMS < r.firstReceivedWallMS ||
      r.expiresAtMS != body->ExpiresAtMS)
    return fail();
  PersistenceSnapshot s;
  s.ConnectionInfoID = Copy(body->ConnectionInfoID);
  s.EnvelopeSHA256 = DigestBytes(envelopeBytes_);
  s.RouteHandle = Copy(body->RouteHandle);
  s.CompanionBindingSHA256 = DigestBytes(*companion);
  s.FirstReceivedWallMS = r.firstReceivedWallMS;
  s.GreatestSeenWallMS = r.greatestSeenWallMS;
  s.ExpiresAtMS = r.expiresAtMS;
  s.EffectiveContinuousDeadline = r.effectiveContinuousDeadline;
  s.RegistryBundleRevision = trust.registryBundle_.Revision;
  s.RegistryBundleSHA256 = DigestBytes(*bundle);
  if (!Digest(s.ConnectionInfoID) || !Digest(s.RouteHandle) || !Digest(s.CompanionBindingSHA256) ||
      !Digest(s.RegistryBundleSHA256) || s.RegistryBundleRevision == 0)
    return fail();
  return s;
}

}  // namespace cspconnectioninfo
