// The two documents an artifact root signs for one registry audience: the
// service routing manifest (the registry endpoints of a realm) and the
// registry bundle update (the registry's signing-key bundle). Both travel as
// envelopes {1 body, 2 signature}; the signature is the root's Ed25519
// signature over the document's label (ending in its zero byte) and the body
// bytes, checked with verifyUpdateSignature before the rules here are applied.
//
// Both share one validity window rule: issued <= not-before <= expires, a
// lifetime of at most 31 days (4026 days on the "test" channel) and 120 s of
// clock tolerance at both ends. Everything here is a pure function.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/hash.h"
#include "companion/cspconnectioninfo/artifact_profile.h"
#include "companion/cspconnectioninfo/endpoint.h"
#include "companion/cspidentity/registry_trust.h"
#include "companion/cspwire/cbor.h"

namespace cspconnectioninfo {

inline constexpr std::string_view kManifestDomain = "QS service routing manifest v1";
inline constexpr std::string_view kBundleUpdateDomain = "QS Registry bundle update v1";
// The signature labels end with one zero byte, which belongs to the label.
inline constexpr std::string_view kManifestSignatureLabel{"QS service routing manifest v1\0", 31};
inline constexpr std::string_view kBundleUpdateSignatureLabel{"QS Registry bundle update v1\0", 29};
inline constexpr std::size_t kMaxSignedUpdateBodyBytes = 6144;
inline constexpr std::size_t kMaxBundleBytes = 4096;
inline constexpr std::size_t kMaxBundleUpdateEnvelopeBytes = 6272;
inline constexpr std::size_t kMaxManifestEndpoints = 4;
inline constexpr std::uint64_t kTrustDocumentLifetimeMS = 2678400000;        // 31 days
inline constexpr std::uint64_t kTestTrustDocumentLifetimeMS = 347846400000;  // 4026 days
inline constexpr std::uint64_t kTrustDocumentClockToleranceMS = 120000;

inline const base::FixedError ErrManifest{"service routing manifest rejected"};
inline const base::FixedError ErrManifestEndpoint{"service routing endpoint rejected"};
inline const base::FixedError ErrDuplicateEndpointID{"duplicate service endpoint id"};
inline const base::FixedError ErrRegistryUpdate{"Registry update rejected"};
inline const base::FixedError ErrRegistryBundle{"Registry bundle rejected"};

struct ServiceRoutingManifestBody {
  std::string Domain;                  // kManifestDomain
  std::uint64_t Version = 0;           // 1
  std::string Audience;                // a valid realm, the signing root's audience
  std::string Realm;                   // a valid realm
  std::uint64_t RootEpoch = 0;         // 1 to 2^63 - 1
  base::NullableBytes RootKeyID;       // 32 bytes
  std::uint64_t ManifestRevision = 0;  // 1 to 2^63 - 1
  std::uint64_t IssuedAtMS = 0;
  std::uint64_t NotBeforeMS = 0;
  std::uint64_t ExpiresAtMS = 0;
  std::vector<FixedServiceEndpoint> RegistryEndpoints;  // 1 to 4, distinct EndpointID

  // The fields and the window at nowMS for the channel (ErrManifest), then each
  // endpoint with validate(channel, kServiceRegistry) (ErrManifestEndpoint) and
  // distinct from every earlier one (ErrDuplicateEndpointID). Root and realm
  // bindings are the caller's chain.
  base::Error validate(std::string_view channel, std::uint64_t nowMS) const;

  static constexpr auto CborFields() {
    using cspwire::Field;
    using M = ServiceRoutingManifestBody;
    return cspwire::CborRecord(Field<&M::Domain>(1), Field<&M::Version>(2), Field<&M::Audience>(3),
                               Field<&M::Realm>(4), Field<&M::RootEpoch>(5),
                               Field<&M::RootKeyID>(6), Field<&M::ManifestRevision>(7),
                               Field<&M::IssuedAtMS>(8), Field<&M::NotBeforeMS>(9),
                               Field<&M::ExpiresAtMS>(10), Field<&M::RegistryEndpoints>(11));
  }
  friend bool operator==(const ServiceRoutingManifestBody&,
                         const ServiceRoutingManifestBody&) = default;
};

// A deep copy, every endpoint copied with cloneEndpoint.
ServiceRoutingManifestBody cloneManifest(const ServiceRoutingManifestBody& manifest);

struct RegistryBundleUpdateBody {
  std::string Domain;         // kBundleUpdateDomain
  std::uint64_t Version = 0;  // 1
  std::string Audience;       // the signing root's audience
  std::uint64_t RootEpoch = 0;
  base::NullableBytes RootKeyID;
  base::NullableBytes Bundle;        // 1 to 4096 bytes: an encoded RegistryTrustBundle
  base::NullableBytes BundleSHA256;  // SHA-256 of Bundle
  std::uint64_t IssuedAtMS = 0;
  std::uint64_t NotBeforeMS = 0;
  std::uint64_t ExpiresAtMS = 0;

  static constexpr auto CborFields() {
    using cspwire::Field;
    using U = RegistryBundleUpdateBody;
    return cspwire::CborRecord(Field<&U::Domain>(1), Field<&U::Version>(2), Field<&U::Audience>(3),
                               Field<&U::RootEpoch>(4), Field<&U::RootKeyID>(5),
                               Field<&U::Bundle>(6), Field<&U::BundleSHA256>(7),
                               Field<&U::IssuedAtMS>(8), Field<&U::NotBeforeMS>(9),
                               Field<&U::ExpiresAtMS>(10));
  }
  friend bool operator==(const RegistryBundleUpdateBody&,
                         const RegistryBundleUpdateBody&) = default;
};

// {1 Body: 1 to 6144 bytes of the body record, 2 Signature: 64 bytes}.
struct ServiceRoutingManifestEnvelope {
  base::NullableBytes Body;
  base::NullableBytes Signature;
  static constexpr auto CborFields() {
    using cspwire::Field;
    using E = ServiceRoutingManifestEnvelope;
    return cspwire::CborRecord(Field<&E::Body>(1), Field<&E::Signature>(2));
  }
  friend bool operator==(const ServiceRoutingManifestEnvelope&,
                         const ServiceRoutingManifestEnvelope&) = default;
};

struct RegistryBundleUpdateEnvelope {
  base::NullableBytes Body;
  base::NullableBytes Signature;
  static constexpr auto CborFields() {
    using cspwire::Field;
    using E = RegistryBundleUpdateEnvelope;
    return cspwire::CborRecord(Field<&E::Body>(1), Field<&E::Signature>(2));
  }
  friend bool operator==(const RegistryBundleUpdateEnvelope&,
                         const RegistryBundleUpdateEnvelope&) = default;
};

// The form both signed envelopes share: a body of 1 to 6144 bytes and a
// 64-byte signature.
bool signedEnvelopeForm(base::ByteView body, base::ByteView signature);

// SHA-256 of an envelope's deterministic encoding, which is wiped afterwards;
// nullopt when it cannot be encoded. Delegations name envelopes this way.
template <typename Envelope>
std::optional<std::array<std::uint8_t, 32>> envelopeEncodingSHA256(const Envelope& envelope) {
  auto encoded = cspwire::Marshal(envelope);
  if (!encoded) return std::nullopt;
  auto digest = base::crypto::Sha256(*encoded);
  base::Wipe(*encoded);
  return digest;
}

// The window rule: every time at most 2^63 - 1, issued <= notBefore <= expires,
// expires - issued within the channel's lifetime cap (4026 days for "test",
// else 31 days), nowMS at most 120 s before notBefore and at most 120 s after
// expires.
bool trustDocumentWindowHolds(std::uint64_t issuedAtMS, std::uint64_t notBeforeMS,
                              std::uint64_t expiresAtMS, std::uint64_t nowMS,
                              std::string_view channel);

// Strict decoders of the envelopes and bodies as they arrive (the envelope's
// body 1 to 6144 bytes and signature 64 bytes, a bundle update envelope at most
// 6272 bytes encoded; bodies 1 to 6144 bytes), exact deterministic CBOR.
// Errors: ErrManifest for the manifest, ErrRegistryUpdate for the update.
base::Result<ServiceRoutingManifestEnvelope> DecodeServiceRoutingManifestEnvelope(
    base::ByteView encoded);
base::Result<ServiceRoutingManifestBody> DecodeServiceRoutingManifestBody(base::ByteView body);
base::Result<RegistryBundleUpdateEnvelope> DecodeRegistryBundleUpdateEnvelope(
    base::ByteView encoded);
base::Result<RegistryBundleUpdateBody> DecodeRegistryBundleUpdateBody(base::ByteView body);

// Acceptance of a bundle update whose signature by `root` has been verified:
// domain and version; audience, epoch and root key id equal to the root's
// (constant time); the bundle's size and digest; the window at nowMS for
// `channel`, the channel of the artifact profile in use (ErrRegistryUpdate).
// Then the bundle itself must decode exactly with the root's audience and pass
// ValidateAt(nowMS, its own Revision) (ErrRegistryBundle). Returns the bundle.
base::Result<cspidentity::RegistryTrustBundle> acceptBundleUpdate(
    const RegistryBundleUpdateBody& update, const ArtifactRootEntry& root, std::string_view channel,
    std::uint64_t nowMS);

// The artifact update digest that names an update: SHA-256 of the whole
// deterministic envelope encoding, signature included. Errors:
// ErrRegistryUpdate when the envelope's form or its 6272-byte bound fails.
base::Result<std::array<std::uint8_t, 32>> ArtifactUpdateSHA256(
    const RegistryBundleUpdateEnvelope& envelope);

}  // namespace cspconnectioninfo
