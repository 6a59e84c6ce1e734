// The three context records a route capability names by digest: the
// enrollment it serves, the OPAQUE binding that enrollment registers, and the
// build and services under which the companion issued its connection
// information.
//
// Every record is a deterministic CBOR map with keys 1 upward, every field
// always written, key 1 holding the record's label; its digest is
// domainDigest(label, encoding). Fixed-length byte fields are checked for
// length only, never for being non-zero. Plain values without secrets.
//
// Per record, four operations with one failure text each:
//   Encode<Record>   validate, then encode within the record's limit
//   <Record>Digest   the encoding, then the labelled digest
//   Decode<Record>   refuse by length, decode exactly, validate; no record on failure
//   validate<Record> the field rules in key order
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"
#include "companion/csppostjoin/conventions.h"
#include "companion/cspwire/cbor.h"

namespace csppostjoin {

inline constexpr std::string_view kEnrollmentContextDomain = "QS post-Join enrollment context v1";
inline constexpr std::string_view kPreparedBindingContextDomain =
    "QS post-Join prepared binding context v1";
inline constexpr std::string_view kArtifactServiceAuthorityDomain =
    "QS post-Join artifact service authority v1";
inline constexpr std::string_view kOpaqueBindingDomain = "QS Link OPAQUE binding v1";
inline constexpr std::string_view kOpaqueProfile = "link_opaque_pop_v1";
inline constexpr std::string_view kOpaqueSuite =
    "QS-LINK-OPAQUE-POP-V1/OPAQUE-3DH-RISTRETTO255-SHA512/HKDF-SHA512/HMAC-SHA512/SHA512/"
    "KSF-IDENTITY";
inline constexpr std::string_view kArtifactChannelProduction = "production";
inline constexpr std::string_view kArtifactChannelTest = "test";

inline constexpr std::size_t kMaxEnrollmentContext = 2048;
inline constexpr std::size_t kMaxPreparedBindingContext = 6144;
inline constexpr std::size_t kMaxArtifactServiceAuthority = 2048;
inline constexpr std::uint64_t kMinPublicID = 100000000;
inline constexpr std::uint64_t kMaxPublicID = 999999999;
inline constexpr std::size_t kMaxDisplayNameBytes = 128;
inline constexpr std::size_t kMaxOpaqueIdentity = 512;
inline constexpr std::size_t kMaxOpaqueContext = 2048;

inline const base::FixedError ErrEnrollmentContext{"post-Join enrollment context rejected"};
inline const base::FixedError ErrPreparedBindingContext{
    "post-Join prepared binding context rejected"};
inline const base::FixedError ErrArtifactServiceAuthority{"post-Join artifact authority rejected"};

// "production" or "test", exactly.
bool validArtifactChannel(std::string_view channel);

// Which issued connection information, join, enrollment, attachment,
// identities, consent record and effective grant a capability serves.
struct EnrollmentContext {
  std::string Domain;                          // kEnrollmentContextDomain
  base::NullableBytes ParentConnectionInfoID;  // 32
  base::NullableBytes ParentEnvelopeSHA256;    // 32
  base::NullableBytes JoinTranscriptSHA256;    // 32
  base::NullableBytes EnrollmentID;            // 32
  base::NullableBytes AttachmentID;            // 32
  base::NullableBytes AgentBindingSHA256;      // 32: SHA-256 of the agent's binding encoding
  base::NullableBytes CompanionBindingSHA256;  // 32
  base::NullableBytes ConsentRecordSHA256;     // 32
  base::NullableBytes EffectiveGrantSHA256;    // 32

  static constexpr auto CborFields() {
    using cspwire::Field;
    using R = EnrollmentContext;
    return cspwire::CborRecord(
        Field<&R::Domain>(1), Field<&R::ParentConnectionInfoID>(2),
        Field<&R::ParentEnvelopeSHA256>(3), Field<&R::JoinTranscriptSHA256>(4),
        Field<&R::EnrollmentID>(5), Field<&R::AttachmentID>(6), Field<&R::AgentBindingSHA256>(7),
        Field<&R::CompanionBindingSHA256>(8), Field<&R::ConsentRecordSHA256>(9),
        Field<&R::EffectiveGrantSHA256>(10));
  }
  friend bool operator==(const EnrollmentContext&, const EnrollmentContext&) = default;
};

// The OPAQUE credential binding the enrollment registers.
struct PreparedBindingContext {
  std::string Domain;                            // kPreparedBindingContextDomain
  std::string BindingDomain;                     // kOpaqueBindingDomain
  std::string OpaqueProfile;                     // kOpaqueProfile
  std::string OpaqueSuite;                       // kOpaqueSuite
  base::NullableBytes EnrollmentID;              // 32
  base::NullableBytes OfferID;                   // 32
  std::string Realm;                             // a valid identity realm
  std::uint64_t AgentPublicID = 0;               // 100000000..999999999
  std::uint64_t CompanionPublicID = 0;           // 100000000..999999999
  std::string AgentDisplayName;                  // text rule, 1..128 bytes
  std::string CompanionDisplayName;              // text rule, 1..128 bytes
  base::NullableBytes AgentFingerprint;          // 32
  base::NullableBytes CompanionFingerprint;      // 32
  std::uint64_t CredentialGeneration = 0;        // positive
  base::NullableBytes CredentialIdentifier;      // 32
  base::NullableBytes ClientIdentity;            // 1..512
  base::NullableBytes ServerIdentity;            // 1..512
  base::NullableBytes OpaqueContext;             // 1..2048
  base::NullableBytes EnrollmentTranscript;      // 32
  base::NullableBytes EnrollmentBootGeneration;  // 16
  base::NullableBytes ConsentRecordSHA256;       // 32
  base::NullableBytes EffectiveGrantSHA256;      // 32
  base::NullableBytes LoginHandle;               // 32
  std::uint64_t ServerSetupGeneration = 0;       // positive
  base::NullableBytes ServerSetupID;             // 32

  static constexpr auto CborFields() {
    using cspwire::Field;
    using R = PreparedBindingContext;
    return cspwire::CborRecord(
        Field<&R::Domain>(1), Field<&R::BindingDomain>(2), Field<&R::OpaqueProfile>(3),
        Field<&R::OpaqueSuite>(4), Field<&R::EnrollmentID>(5), Field<&R::OfferID>(6),
        Field<&R::Realm>(7), Field<&R::AgentPublicID>(8), Field<&R::CompanionPublicID>(9),
        Field<&R::AgentDisplayName>(10), Field<&R::CompanionDisplayName>(11),
        Field<&R::AgentFingerprint>(12), Field<&R::CompanionFingerprint>(13),
        Field<&R::CredentialGeneration>(14), Field<&R::CredentialIdentifier>(15),
        Field<&R::ClientIdentity>(16), Field<&R::ServerIdentity>(17), Field<&R::OpaqueContext>(18),
        Field<&R::EnrollmentTranscript>(19), Field<&R::EnrollmentBootGeneration>(20),
        Field<&R::ConsentRecordSHA256>(21), Field<&R::EffectiveGrantSHA256>(22),
        Field<&R::LoginHandle>(23), Field<&R::ServerSetupGeneration>(24),
        Field<&R::ServerSetupID>(25));
  }
  friend bool operator==(const PreparedBindingContext&, const PreparedBindingContext&) = default;
};

// The build, artifact root, registry trust bundle, service manifest and service
// endpoints under which the companion issued its connection information.
struct ArtifactServiceAuthority {
  std::string Domain;                          // kArtifactServiceAuthorityDomain
  std::string Audience;                        // a valid identity realm
  std::uint64_t ArtifactRootEpoch = 0;         // positive
  base::NullableBytes ArtifactRootKeyID;       // 32
  base::NullableBytes ArtifactUpdateSHA256;    // 32
  base::NullableBytes ArtifactBuildID;         // 32
  std::string ArtifactChannel;                 // "production" or "test"
  std::uint64_t RegistryBundleRevision = 0;    // positive
  base::NullableBytes RegistryBundleSHA256;    // 32
  base::NullableBytes PreferredRegistryKeyID;  // 32
  std::uint64_t ServiceManifestRevision = 0;   // positive
  base::NullableBytes ServiceManifestSHA256;   // 32
  base::NullableBytes RegistryEndpointID;      // 32
  base::NullableBytes RelayEndpointID;         // 32

  static constexpr auto CborFields() {
    using cspwire::Field;
    using R = ArtifactServiceAuthority;
    return cspwire::CborRecord(
        Field<&R::Domain>(1), Field<&R::Audience>(2), Field<&R::ArtifactRootEpoch>(3),
        Field<&R::ArtifactRootKeyID>(4), Field<&R::ArtifactUpdateSHA256>(5),
        Field<&R::ArtifactBuildID>(6), Field<&R::ArtifactChannel>(7),
        Field<&R::RegistryBundleRevision>(8), Field<&R::RegistryBundleSHA256>(9),
        Field<&R::PreferredRegistryKeyID>(10), Field<&R::ServiceManifestRevision>(11),
        Field<&R::ServiceManifestSHA256>(12), Field<&R::RegistryEndpointID>(13),
        Field<&R::RelayEndpointID>(14));
  }
  friend bool operator==(const ArtifactServiceAuthority&,
                         const ArtifactServiceAuthority&) = default;
};

base::Error validateEnrollmentContext(const EnrollmentContext& record);
base::Result<base::Bytes> EncodeEnrollmentContext(const EnrollmentContext& record);
base::Result<Digest> EnrollmentContextDigest(const EnrollmentContext& record);
base::Result<EnrollmentContext> DecodeEnrollmentContext(base::ByteView encoded);

base::Error validatePreparedBindingContext(const PreparedBindingContext& record);
base::Result<base::Bytes> EncodePreparedBindingContext(const PreparedBindingContext& record);
base::Result<Digest> PreparedBindingContextDigest(const PreparedBindingContext& record);
base::Result<PreparedBindingContext> DecodePreparedBindingContext(base::ByteView encoded);

base::Error validateArtifactServiceAuthority(const ArtifactServiceAuthority& record);
base::Result<base::Bytes> EncodeArtifactServiceAuthority(const ArtifactServiceAuthority& record);
base::Result<Digest> ArtifactServiceAuthorityDigest(const ArtifactServiceAuthority& record);
base::Result<ArtifactServiceAuthority> DecodeArtifactServiceAuthority(base::ByteView encoded);

}  // namespace csppostjoin
