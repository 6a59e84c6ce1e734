#include "companion/cspconnectioninfo/routing_manifest.h"

#include "base/ct.h"
#include "base/hash.h"
#include "companion/cspidentity/identity_text.h"
#include "companion/cspwire/fields.h"

namespace cspconnectioninfo {
namespace {

bool ValidRealm(const std::string& text) { return !cspidentity::Realm(text).Validate(); }

template <typename Envelope>
base::Result<Envelope> DecodeEnvelope(base::ByteView encoded, std::size_t bound,
                                      const base::Error& err) {
  if (encoded.empty() || encoded.size() > bound) return base::Fail(err);
  Envelope e;
  if (cspwire::UnmarshalExact(encoded, e) || !signedEnvelopeForm(e.Body, e.Signature))
    return base::Fail(err);
  return e;
}

template <typename Body>
base::Result<Body> DecodeBody(base::ByteView bytes, const base::Error& err) {
  if (bytes.empty() || bytes.size() > kMaxSignedUpdateBodyBytes) return base::Fail(err);
  Body b;
  if (cspwire::UnmarshalExact(bytes, b)) return base::Fail(err);
  return b;
}

// The largest manifest envelope: a 6144-byte body (3-byte header) and a
// 64-byte signature (2-byte header) in a two-pair map.
constexpr std::size_t kMaxManifestEnvelopeBytes =
    1 + 1 + 3 + kMaxSignedUpdateBodyBytes + 1 + 2 + 64;

}  // namespace

bool signedEnvelopeForm(base::ByteView body, base::ByteView signature) {
  return !body.empty() && body.size() <= kMaxSignedUpdateBodyBytes && signature.size() == 64;
}

bool trustDocumentWindowHolds(std::uint64_t issuedAtMS, std::uint64_t notBeforeMS,
                              std::uint64_t expiresAtMS, std::uint64_t nowMS,
                              std::string_view channel) {
  constexpr std::uint64_t kMax = cspwire::kMaxProtocolTime;
  if (issuedAtMS > kMax || notBeforeMS > kMax || expiresAtMS > kMax || nowMS > kMax) return false;
  if (issuedAtMS > notBeforeMS || notBeforeMS > expiresAtMS) return false;
  const std::uint64_t cap =
      channel == "test" ? kTestTrustDocumentLifetimeMS : kTrustDocumentLifetimeMS;
  if (expiresAtMS - issuedAtMS > cap) return false;
  if (nowMS < notBeforeMS && notBeforeMS - nowMS > kTrustDocumentClockToleranceMS) return false;
  if (nowMS > expiresAtMS && nowMS - expiresAtMS > kTrustDocumentClockToleranceMS) return false;
  return true;
}

base::Error ServiceRoutingManifestBody::validate(std::string_view channel,
                                                 std::uint64_t nowMS) const {
  if (Domain != kManifestDomain || Version != 1 || !ValidRealm(Audience) || !ValidRealm(Realm) ||
      RootEpoch == 0 || RootEpoch > cspwire::kMaxProtocolTime || RootKeyID.size() != 32 ||
      ManifestRevision == 0 || ManifestRevision > cspwire::kMaxProtocolTime ||
      RegistryEndpoints.empty() || RegistryEndpoints.size() > kMaxManifestEndpoints ||
      !trustDocumentWindowHolds(IssuedAtMS, NotBeforeMS, ExpiresAtMS, nowMS, channel))
    return ErrManifest;
  for (std::size_t i = 0; i < RegistryEndpoints.size(); ++i) {
    if (RegistryEndpoints[i].validate(channel, kServiceRegistry)) return ErrManifestEndpoint;
    for (std::size_t j = 0; j < i; ++j)
      if (base::crypto::ConstantTimeEqual(RegistryEndpoints[j].EndpointID,
                                          RegistryEndpoints[i].EndpointID))
        return ErrDuplicateEndpointID;
  }
  return {};
}

ServiceRoutingManifestBody cloneManifest(const ServiceRoutingManifestBody& manifest) {
  ServiceRoutingManifestBody copy = manifest;  // value members own their bytes
  for (std::size_t i = 0; i < manifest.RegistryEndpoints.size(); ++i)
    copy.RegistryEndpoints[i] = cloneEndpoint(manifest.RegistryEndpoints[i]);
  return copy;
}

base::Result<ServiceRoutingManifestEnvelope> DecodeServiceRoutingManifestEnvelope(
    base::ByteView encoded) {
  return DecodeEnvelope<ServiceRoutingManifestEnvelope>(encoded, kMaxManifestEnvelopeBytes,
                                                        ErrManifest);
}

base::Result<ServiceRoutingManifestBody> DecodeServiceRoutingManifestBody(base::ByteView body) {
  return DecodeBody<ServiceRoutingManifestBody>(body, ErrManifest);
}

base::Result<RegistryBundleUpdateEnvelope> DecodeRegistryBundleUpdateEnvelope(
    base::ByteView encoded) {
  return DecodeEnvelope<RegistryBundleUpdateEnvelope>(encoded, kMaxBundleUpdateEnvelopeBytes,
                                                      ErrRegistryUpdate);
}

base::Result<RegistryBundleUpdateBody> DecodeRegistryBundleUpdateBody(base::ByteView body) {
  return DecodeBody<RegistryBundleUpdateBody>(body, ErrRegistryUpdate);
}

base::Result<cspidentity::RegistryTrustBundle> acceptBundleUpdate(const RegistryBundleUpdateBody& u,
                                                                  const ArtifactRootEntry& root,
                                                                  std::string_view channel,
                                                                  std::uint64_t nowMS) {
  if (u.Domain != kBundleUpdateDomain || u.Version != 1 || u.Audience != root.Audience ||
      u.RootEpoch != root.RootEpoch || u.RootKeyID.size() != root.RootKeyID.size() ||
      !base::crypto::ConstantTimeEqual(u.RootKeyID, root.RootKeyID) || u.Bundle.empty() ||
      u.Bundle.size() > kMaxBundleBytes || u.BundleSHA256.size() != 32 ||
      !base::crypto::ConstantTimeEqual(base::crypto::Sha256(u.Bundle), u.BundleSHA256) ||
      !trustDocumentWindowHolds(u.IssuedAtMS, u.NotBeforeMS, u.ExpiresAtMS, nowMS, channel))
    return base::Fail(ErrRegistryUpdate);
  cspidentity::RegistryTrustBundle bundle;
  if (cspwire::UnmarshalExact(u.Bundle, bundle) || bundle.Audience != root.Audience ||
      bundle.ValidateAt(base::WallTime::FromUnixMillis(std::int64_t(nowMS)), bundle.Revision))
    return base::Fail(ErrRegistryBundle);
  return bundle;
}

base::Result<std::array<std::uint8_t, 32>> ArtifactUpdateSHA256(
    const RegistryBundleUpdateEnvelope& envelope) {
  if (!signedEnvelopeForm(envelope.Body, envelope.Signature)) return base::Fail(ErrRegistryUpdate);
  auto encoded = cspwire::Marshal(envelope);
  if (!encoded || encoded->size() > kMaxBundleUpdateEnvelopeBytes)
    return base::Fail(ErrRegistryUpdate);
  auto digest = base::crypto::Sha256(*encoded);
  base::Wipe(*encoded);
  return digest;
}

}  // namespace cspconnectioninfo
