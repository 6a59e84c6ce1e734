#include "companion/cspconnectioninfo/produced_connection.h"

#include <algorithm>
#include <limits>

#include "base/ct.h"
#include "base/hash.h"
#include "companion/cspwire/cbor.h"
#include "companion/cspwire/fields.h"

namespace cspconnectioninfo {

// The only code that fills the records of a produced document.
struct producedConnectionAccess {
  static base::Result<Body> build(const VerifiedProducerTrust& trust, base::ByteView id,
                                  base::ByteView routeHandle, base::ByteView release,
                                  base::WallTime now);
  static base::Result<ProducedConnection> verify(const Envelope& envelope, base::WallTime now,
                                                 const VerifiedProducerTrust& trust,
                                                 base::Duration continuous);
};

namespace {

bool Identifier(base::ByteView b) { return b.size() == 32 && !base::crypto::IsAllZero(b); }

base::NullableBytes Nullable(base::ByteView b) { return base::NullableBytes(b); }

}  // namespace

base::Result<Body> producedConnectionAccess::build(const VerifiedProducerTrust& trust,
                                                   base::ByteView id, base::ByteView routeHandle,
                                                   base::ByteView release, base::WallTime now) {
  const auto nowMS = presentMillis(now);
  if (!nowMS || !Identifier(id) || !Identifier(routeHandle) ||
      base::crypto::ConstantTimeEqual(id, routeHandle) || release.empty() ||
      release.size() > kMaxProducerReleaseBytes || trust.RequireCurrentAt(now))
    return base::Fail(ErrProducerConnectionBody);

  std::uint64_t expiresAtMS = trust.MaximumConnectionExpiryMS();
  if (*nowMS <= cspwire::kMaxProtocolTime - kMaxConnectionLifetimeMS)
    expiresAtMS = std::min(expiresAtMS, *nowMS + kMaxConnectionLifetimeMS);
  if (expiresAtMS < *nowMS || expiresAtMS > cspwire::kMaxProtocolTime)
    return base::Fail(ErrProducerConnectionLifetime);

  auto envelopes = trust.ProducerEnvelopeObjects();
  if (!envelopes) return base::Fail(ErrProducerConnectionAuthority);
  auto bundle = cspwire::Marshal(trust.registryBundle_.bundle());
  if (!bundle) return base::Fail(ErrProducerConnectionAuthority);
  const auto bundleSHA256 = base::crypto::Sha256(*bundle);
  base::Wipe(*bundle);

  const ArtifactRootEntry& root = trust.root_;
  Body body;
  body.Domain = std::string(kConnectionDomain);
  body.Version = 1;
  body.Profile = std::string(kConnectionProfile);
  body.ConnectionInfoID = Nullable(id);
  body.IssuedAtMS = *nowMS;
  body.ExpiresAtMS = expiresAtMS;
  body.Companion = trust.companion_;
  body.ServiceManifest.Domain = std::string(kManifestReferenceDomain);
  body.ServiceManifest.Audience = root.Audience;
  body.ServiceManifest.RootEpoch = root.RootEpoch;
  body.ServiceManifest.RootKeyID = root.RootKeyID;
  body.ServiceManifest.ManifestRevision = trust.manifest_.ManifestRevision;
  const auto manifestSHA256 = base::crypto::Sha256(envelopes->Manifest.Body);
  body.ServiceManifest.ManifestSHA256 = Nullable(manifestSHA256);
  body.RelayEndpoint.EndpointID = trust.relayEndpoint_.EndpointID;
  body.RouteHandle = Nullable(routeHandle);
  body.RegistryEndpoint.EndpointID = trust.registryEndpoint_.EndpointID;
  body.RegistryTrust.Domain = std::string(kTrustReferenceDomain);
  body.RegistryTrust.Audience = root.Audience;
  body.RegistryTrust.RootEpoch = root.RootEpoch;
  body.RegistryTrust.RootKeyID = root.RootKeyID;
  body.RegistryTrust.BundleRevision = trust.registryBundle_.bundle().Revision;
  body.RegistryTrust.BundleSHA256 = Nullable(bundleSHA256);
  body.RegistryTrust.PreferredKeyID = trust.registryBundle_.bundle().PreferredKeyID;
  body.ManifestEnvelope = cspwire::Envelope{std::move(envelopes->Manifest.Body),
                                            std::move(envelopes->Manifest.Signature)};
  body.RegistryBundleEnvelope =
      cspwire::Envelope{std::move(envelopes->Bundle.Body), std::move(envelopes->Bundle.Signature)};
  body.ProducerArtifactBuildID = Nullable(trust.artifactBuildID_);
  body.ProducerArtifactChannel = trust.channel_;
  body.ProducerProductRelease = Nullable(release);
  body.MediaRelay.Status = std::string(kMediaRelayUnavailable);
  body.SecurityNodeStatement = Nullable(trust.securityNode_.StatementBytes());
  if (trust.delegation_) body.PublicRegistryDelegation = trust.delegation_->Compact();
  if (body.ValidateStructure()) return base::Fail(ErrProducerConnectionBody);
  return body;
}

base::Result<ProducedConnection> producedConnectionAccess::verify(
    const Envelope& envelope, base::WallTime now, const VerifiedProducerTrust& trust,
    base::Duration continuous) {
  const auto nowMS = presentMillis(now);
  if (!nowMS || continuous.count() < 0 || trust.RequireCurrentAt(now))
    return base::Fail(ErrProducedConnection);
  auto body = Verify(envelope.Body, envelope.Signature);
  if (!body || body->IssuedAtMS > *nowMS || body->ExpiresAtMS < *nowMS)
    return base::Fail(ErrProducedConnection);

  // The signed bytes must be exactly what this trust yields at the issue time.
  auto rebuilt = build(trust, base::ByteView(body->ConnectionInfoID).first(32),
                       base::ByteView(body->RouteHandle).first(32), body->ProducerProductRelease,
                       base::WallTime::FromUnixMillis(std::int64_t(body->IssuedAtMS)));
  if (!rebuilt) return base::Fail(ErrProducedConnection);
  auto rebuiltBytes = cspwire::Marshal(*rebuilt);
  const bool same = rebuiltBytes && rebuiltBytes->size() == envelope.Body.size() &&
                    base::crypto::ConstantTimeEqual(*rebuiltBytes, envelope.Body);
  if (rebuiltBytes) base::Wipe(*rebuiltBytes);
  if (!same) return base::Fail(ErrProducedConnectionAuthority);

  auto envelopeBytes = cspwire::Marshal(envelope);
  if (!envelopeBytes || envelopeBytes->empty() ||
      envelopeBytes->size() > kMaxConnectionEnvelopeBytes)
    return base::Fail(ErrProducedConnectionEncoding);

  const std::uint64_t remainingMS = body->ExpiresAtMS - *nowMS;
  constexpr std::int64_t kNanosPerMS = 1000000;
  if (remainingMS > kMaxConnectionLifetimeMS ||
      continuous.count() >
          std::numeric_limits<std::int64_t>::max() - std::int64_t(remainingMS) * kNanosPerMS)
    return base::Fail(ErrProducedConnectionDeadline);
  const base::Duration deadline =
      continuous + base::Duration(std::int64_t(remainingMS) * kNanosPerMS);

  ProducedConnection out;
  std::shared_ptr<FreshContext> fresh =
      FreshContext::Create(body->ConnectionInfoID, *nowMS, body->ExpiresAtMS, continuous, deadline);
  out.Connection.envelopeBytes_ = std::move(*envelopeBytes);
  out.Connection.fresh_ = fresh;

  VerifiedTrust& t = out.Trust;
  t.registryScope_ = trust.registryScope_;
  t.delegation_ = trust.delegation_;
  t.productRole_ = "qs-companion";
  t.artifactUpdateSHA256_ = trust.artifactUpdateSHA256_;
  t.artifactBuildID_ = t.producerArtifactBuildID_ = trust.artifactBuildID_;
  t.artifactChannel_ = t.producerArtifactChannel_ = trust.channel_;
  t.connectionInfoID_ = base::Bytes(body->ConnectionInfoID.begin(), body->ConnectionInfoID.end());
  t.routeHandle_ = base::Bytes(body->RouteHandle.begin(), body->RouteHandle.end());
  t.connectionExpiresAtMS_ = body->ExpiresAtMS;
  t.fresh_ = std::move(fresh);
  t.companion_ = trust.companion_;
  t.root_ = trust.root_;
  t.manifest_ = cloneManifest(trust.manifest_);
  t.registryBundle_ = trust.registryBundle_.bundle();
  t.registryEndpoint_ = cloneEndpoint(trust.registryEndpoint_);
  t.relayEndpoint_ = cloneEndpoint(trust.relayEndpoint_);
  t.securityNode_ = trust.securityNode_;
  return out;
}

base::Result<Body> BuildProducerBodyAt(const VerifiedProducerTrust& trust,
                                       base::ByteView connectionInfoID, base::ByteView routeHandle,
                                       base::ByteView productRelease, base::WallTime now) {
  return producedConnectionAccess::build(trust, connectionInfoID, routeHandle, productRelease, now);
}

base::Result<ProducedConnection> VerifyProducedEnvelopeAt(const Envelope& envelope,
                                                          base::WallTime now,
                                                          const VerifiedProducerTrust& trust,
                                                          base::Duration continuous) {
  return producedConnectionAccess::verify(envelope, now, trust, continuous);
}

}  // namespace cspconnectioninfo
