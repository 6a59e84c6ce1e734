// The connection-information body: the one signed statement the companion
// hands out about itself (this identity, reachable over this relay route until
// this time, under this registry and service trust).
//
// Every record is a deterministic CBOR map with integer keys; decode with
// cspwire::UnmarshalExact, then ValidateStructure. Signing, verification and
// the copy text are in connection_copy.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"
#include "companion/cspconnectioninfo/clock_validity.h"
#include "companion/cspconnectioninfo/routing_manifest.h"  // kMaxSignedUpdateBodyBytes
#include "companion/cspidentity/binding.h"
#include "companion/cspwire/cbor.h"
#include "companion/cspwire/envelope.h"

namespace cspconnectioninfo {

inline constexpr std::string_view kConnectionDomain =
    "QS phone-free Link connection information v1";
inline constexpr std::string_view kConnectionProfile = "link_join_v1";
inline constexpr std::string_view kManifestReferenceDomain = "QS service manifest reference v1";
inline constexpr std::string_view kTrustReferenceDomain = "QS Registry trust reference v1";
inline constexpr std::string_view kMediaRelayUnavailable = "unavailable";

inline constexpr std::uint64_t kMaxConnectionLifetimeMS = 300000;
inline constexpr std::uint64_t kConnectionEarlyToleranceMS = 120000;
inline constexpr std::size_t kMaxConnectionBodyBytes = 23552;
inline constexpr std::size_t kMaxConnectionAttachmentBytes = 4096;

inline const base::FixedError ErrConnectionBody{"phone-free connection body rejected"};
inline const base::FixedError ErrConnectionReferences{"phone-free connection references rejected"};
inline const base::FixedError ErrConnectionRootsDisagree{
    "phone-free connection trust roots disagree"};
inline const base::FixedError ErrConnectionSignedUpdate{
    "phone-free connection signed update rejected"};
inline const base::FixedError ErrConnectionBodySize{"phone-free connection body size rejected"};
inline const base::FixedError ErrConnectionReceiptTime{
    "phone-free connection receipt time rejected"};
inline const base::FixedError ErrManifestReference{
    "connection service manifest reference rejected"};
inline const base::FixedError ErrTrustReference{"connection Registry trust reference rejected"};
inline const base::FixedError ErrEndpointReference{"connection endpoint reference rejected"};

// The service routing manifest in force, signed by one artifact root.
struct ServiceManifestReference {
  std::string Domain;                  // kManifestReferenceDomain
  std::string Audience;                // registry audience, a valid realm
  std::uint64_t RootEpoch = 0;         // 1 to 2^63 - 1
  base::NullableBytes RootKeyID;       // 32 bytes
  std::uint64_t ManifestRevision = 0;  // 1 to 2^63 - 1
  base::NullableBytes ManifestSHA256;  // 32 bytes

  // Every rule above, else ErrManifestReference.
  base::Error validate() const;

  static constexpr auto CborFields() {
    using cspwire::Field;
    using R = ServiceManifestReference;
    return cspwire::CborRecord(Field<&R::Domain>(1), Field<&R::Audience>(2),
                               Field<&R::RootEpoch>(3), Field<&R::RootKeyID>(4),
                               Field<&R::ManifestRevision>(5), Field<&R::ManifestSHA256>(6));
  }
  friend bool operator==(const ServiceManifestReference&,
                         const ServiceManifestReference&) = default;
};

// The registry trust bundle in force.
struct RegistryTrustReference {
  std::string Domain;                  // kTrustReferenceDomain
  std::string Audience;                // registry audience, a valid realm
  std::uint64_t RootEpoch = 0;         // 1 to 2^63 - 1
  base::NullableBytes RootKeyID;       // 32 bytes
  std::uint64_t BundleRevision = 0;    // 1 to 2^63 - 1: the bundle's Revision
  base::NullableBytes BundleSHA256;    // 32 bytes: SHA-256 of the bundle's encoding
  base::NullableBytes PreferredKeyID;  // 32 bytes

  // Every rule above, else ErrTrustReference.
  base::Error validate() const;

  static constexpr auto CborFields() {
    using cspwire::Field;
    using R = RegistryTrustReference;
    return cspwire::CborRecord(Field<&R::Domain>(1), Field<&R::Audience>(2),
                               Field<&R::RootEpoch>(3), Field<&R::RootKeyID>(4),
                               Field<&R::BundleRevision>(5), Field<&R::BundleSHA256>(6),
                               Field<&R::PreferredKeyID>(7));
  }
  friend bool operator==(const RegistryTrustReference&, const RegistryTrustReference&) = default;
};

// A service endpoint, named by its 32-byte endpoint identifier.
struct ServiceEndpointReference {
  base::NullableBytes EndpointID;

  // ErrEndpointReference unless EndpointID is 32 bytes.
  base::Error validate() const;

  static constexpr auto CborFields() {
    return cspwire::CborRecord(cspwire::Field<&ServiceEndpointReference::EndpointID>(1));
  }
  friend bool operator==(const ServiceEndpointReference&,
                         const ServiceEndpointReference&) = default;
};

// Always Status "unavailable" with no Address: this profile carries no media
// relay.
struct OptionalMediaRelay {
  std::string Status;
  std::string Address;  // left out of the encoding when empty

  static constexpr auto CborFields() {
    using cspwire::Field;
    using R = OptionalMediaRelay;
    return cspwire::CborRecord(Field<&R::Status>(1), Field<&R::Address>(2, cspwire::kOmitEmpty));
  }
  friend bool operator==(const OptionalMediaRelay&, const OptionalMediaRelay&) = default;
};

struct Body {
  std::string Domain;                    // kConnectionDomain
  std::uint64_t Version = 0;             // 1
  std::string Profile;                   // kConnectionProfile
  base::NullableBytes ConnectionInfoID;  // 32 bytes
  std::uint64_t IssuedAtMS = 0;
  std::uint64_t ExpiresAtMS = 0;   // at most IssuedAtMS + 300000
  cspidentity::Binding Companion;  // Kind "companion"; its IdentityKey signs the body
  ServiceManifestReference ServiceManifest;
  ServiceEndpointReference RelayEndpoint;  // where the companion waits
  base::NullableBytes RouteHandle;         // 32 bytes: the companion's relay route
  ServiceEndpointReference RegistryEndpoint;
  RegistryTrustReference RegistryTrust;
  // The signed manifest and registry bundle update themselves, each {1 body,
  // 2 signature}: body 1 to 6144 bytes, signature 64 bytes.
  cspwire::Envelope ManifestEnvelope;
  cspwire::Envelope RegistryBundleEnvelope;
  base::NullableBytes ProducerArtifactBuildID;  // 32 bytes
  std::string ProducerArtifactChannel;          // "production" or "test"
  base::NullableBytes ProducerProductRelease;   // 1 to 4096 bytes: signed release statement
  OptionalMediaRelay MediaRelay;
  base::NullableBytes SecurityNodeStatement;  // 0 to 4096 bytes, left out when empty
  std::string PublicRegistryDelegation;       // 0 to 4096 bytes, left out when empty

  // In order, the first failing group giving its error: ErrConnectionBody (the
  // field rules, the five-minute lifetime, a valid companion binding),
  // ErrConnectionReferences, ErrConnectionRootsDisagree (manifest and bundle
  // must come from the same artifact root), ErrConnectionSignedUpdate,
  // ErrConnectionBodySize (encoding of 1 to 23552 bytes).
  base::Error ValidateStructure() const;

  // ValidateStructure (its error as it comes), then the receipt time
  // `receiptMS` (normally the verified registry time): above 2^63 - 1 gives
  // ErrConnectionReceiptTime; more than 120000 ms before IssuedAtMS a
  // not-yet-active ClockValidityError; after ExpiresAtMS (exclusive) an
  // expired one.
  base::Error ValidateReceipt(std::uint64_t receiptMS) const;

  static constexpr auto CborFields() {
    using cspwire::Field;
    using B = Body;
    return cspwire::CborRecord(
        Field<&B::Domain>(1), Field<&B::Version>(2), Field<&B::Profile>(3),
        Field<&B::ConnectionInfoID>(4), Field<&B::IssuedAtMS>(5), Field<&B::ExpiresAtMS>(6),
        Field<&B::Companion>(7), Field<&B::ServiceManifest>(8), Field<&B::RelayEndpoint>(9),
        Field<&B::RouteHandle>(10), Field<&B::RegistryEndpoint>(11), Field<&B::RegistryTrust>(12),
        Field<&B::ManifestEnvelope>(13), Field<&B::RegistryBundleEnvelope>(14),
        Field<&B::ProducerArtifactBuildID>(15), Field<&B::ProducerArtifactChannel>(16),
        Field<&B::ProducerProductRelease>(17), Field<&B::MediaRelay>(18),
        Field<&B::SecurityNodeStatement>(19, cspwire::kOmitEmpty),
        Field<&B::PublicRegistryDelegation>(20, cspwire::kOmitEmpty));
  }
};

// Prints "QS phone-free connection information [redacted]": the body carries
// signed documents, which never go to logs or test output.
void PrintTo(const Body& body, std::ostream* os);

}  // namespace cspconnectioninfo
