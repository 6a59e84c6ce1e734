// The value records of a local consent, as the supervisor builds them and the
// vault keeps them.
//
//   ConsentRequest     the grant that the local consent step produced
//   ConsentRecord      the durable record binding that grant to an attachment,
//                      its boot, the controller, the companion and the
//                      handshake transcript; stored byte for byte as encoded
//   EffectiveConsent   the consent an authorised attachment holds in memory
//   ConsentAudit       one audit entry ("authorized" or "denied")
//   PreparedConsent    what one consent decision produces: the record, its
//                      encoding and digest, the effective consent, the audit
//
// The consent record is a deterministic CBOR map with the keys 1 to 31, every
// key always present; empty lists are written as null. Byte fields are
// base::NullableBytes so that a stored record of the wrong shape decodes and is
// then refused by the readers' checks (validateConsentRecordMetadata) rather
// than reshaped.
//
// All types are plain values: every copy, and so every record built from a
// request, owns its lists and bytes and shares no storage with its source.
// cloneEffectiveConsent and clonePreparedConsent name that copy where the
// callers' contract asks for one.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/wall_time.h"
#include "companion/cspidentity/identity_text.h"
#include "companion/cspidentity/public_id.h"
#include "companion/cspwire/cbor.h"
#include "companion/cspwire/null_when_empty.h"

namespace cspsupervisor {

using AttachmentID = std::array<std::uint8_t, 32>;
using BootGeneration = std::array<std::uint8_t, 16>;
using Hash32 = std::array<std::uint8_t, 32>;

inline constexpr std::string_view kConsentRecordDomain = "QS local consent record v1";
inline constexpr std::string_view kEffectiveGrantDomain = "QS canonical effective grant v1";

// Bounds of a consent request.
inline constexpr std::size_t kMaxCanonicalGrant = 65536;
inline constexpr std::size_t kMaxConsentListEntry = 512;
inline constexpr std::size_t kMaxConsentCapabilities = 256;
inline constexpr std::size_t kMaxConsentRights = 64;  // roots and the three rights lists
inline constexpr std::size_t kMaxConsentClassifications = 256;

inline const base::FixedError ErrCanonicalEffectiveGrant{"canonical effective grant rejected"};

// Authorization lifetimes.
inline constexpr std::string_view kLifetimeBounded = "bounded";
inline constexpr std::string_view kLifetimeUntilLocalRevocation = "until_local_revocation";

// The six capability classes.
inline constexpr std::string_view kCapabilityClasses[] = {
    "attachment_internal", "workspace_structured", "host_observing",
    "host_mutating",       "free_execution",       "privileged_global"};

// One classified capability; stored as the array [Capability, Class].
struct CapabilityClassification {
  std::string Capability;
  std::string Class;
  friend bool operator==(const CapabilityClassification&,
                         const CapabilityClassification&) = default;
};

// A consent's resource limits; stored as an array of the four counts.
struct ResourceQuota {
  std::uint64_t MaximumProcesses = 0;
  std::uint64_t MaximumQueuedCalls = 0;
  std::uint64_t MaximumOutputBytes = 0;
  std::uint64_t MaximumArtifactBytes = 0;
  friend bool operator==(const ResourceQuota&, const ResourceQuota&) = default;
};

struct ConsentRequest {
  Hash32 EndpointIdentity{};
  Hash32 CompanionIdentity{};
  cspidentity::PublicID CompanionPublicID;
  std::string CompanionName;
  cspidentity::Realm Realm;
  std::vector<std::string> EffectiveCapabilities;
  std::uint64_t GrantVersion = 0;
  std::string Workspace;
  std::vector<std::string> AllowedRoots;
  ResourceQuota Quota;
  std::string PrivilegeLevel;
  std::string Lifetime;
  base::WallTime AuthorizationExpiry;  // zero: none
  base::Duration IdleWindow{};
  base::Duration ReconnectWindow{};
  base::Duration ResumptionWindow{};
  std::vector<std::string> SupervisorRights;
  std::vector<std::string> RevocationRights;
  std::vector<std::string> GlobalResourceRights;
  std::vector<CapabilityClassification> Classifications;
  base::Bytes CanonicalGrant;  // digested, never interpreted
  base::WallTime AuthorizedAt;
};

using TextList = cspwire::NullWhenEmpty<std::vector<std::string>>;
using ClassificationList = cspwire::NullWhenEmpty<std::vector<CapabilityClassification>>;

struct ConsentRecord {
  std::string Domain;
  base::NullableBytes AttachmentID;        // 32
  base::NullableBytes BootGeneration;      // 16
  std::string ControllerName;              // 1 to 80 bytes
  base::NullableBytes ControllerIdentity;  // 32, the controller's fingerprint
  base::NullableBytes EndpointIdentity;    // 32
  base::NullableBytes CompanionIdentity;   // 32, the companion's fingerprint
  std::string Profile;
  base::NullableBytes RequestedGrantHash;  // 32
  TextList EffectiveCapabilities;          // at most 256, strictly ascending
  std::uint64_t GrantVersion = 0;
  std::string Workspace;
  TextList AllowedRoots;  // at most 64, strictly ascending
  ResourceQuota Quota;
  std::string PrivilegeLevel;
  std::string Lifetime;
  std::uint64_t AuthorizationExpiryMS = 0;  // 0: none
  std::uint64_t IdleWindowMS = 0;
  std::uint64_t ReconnectWindowMS = 0;
  std::uint64_t ResumptionWindowMS = 0;
  TextList SupervisorRights;
  TextList RevocationRights;
  TextList GlobalResourceRights;
  ClassificationList Classifications;  // at most 256, strictly ascending by capability
  base::NullableBytes GrantHash;       // 32
  base::NullableBytes TranscriptHash;  // 32
  std::uint64_t AuthorizedAtMS = 0;
  cspidentity::Realm Realm;
  cspidentity::PublicID ControllerPublicID;
  cspidentity::PublicID CompanionPublicID;
  std::string CompanionName;  // 1 to 80 bytes

  static constexpr auto CborFields() {
    using cspwire::Field;
    using R = ConsentRecord;
    return cspwire::CborRecord(
        Field<&R::Domain>(1), Field<&R::AttachmentID>(2), Field<&R::BootGeneration>(3),
        Field<&R::ControllerName>(4), Field<&R::ControllerIdentity>(5),
        Field<&R::EndpointIdentity>(6), Field<&R::CompanionIdentity>(7), Field<&R::Profile>(8),
        Field<&R::RequestedGrantHash>(9), Field<&R::EffectiveCapabilities>(10),
        Field<&R::GrantVersion>(11), Field<&R::Workspace>(12), Field<&R::AllowedRoots>(13),
        Field<&R::Quota>(14), Field<&R::PrivilegeLevel>(15), Field<&R::Lifetime>(16),
        Field<&R::AuthorizationExpiryMS>(17), Field<&R::IdleWindowMS>(18),
        Field<&R::ReconnectWindowMS>(19), Field<&R::ResumptionWindowMS>(20),
        Field<&R::SupervisorRights>(21), Field<&R::RevocationRights>(22),
        Field<&R::GlobalResourceRights>(23), Field<&R::Classifications>(24),
        Field<&R::GrantHash>(25), Field<&R::TranscriptHash>(26), Field<&R::AuthorizedAtMS>(27),
        Field<&R::Realm>(28), Field<&R::ControllerPublicID>(29), Field<&R::CompanionPublicID>(30),
        Field<&R::CompanionName>(31));
  }
};

struct EffectiveConsent {
  Hash32 ConsentRecordHash{};
  Hash32 GrantHash{};
  std::uint64_t GrantVersion = 0;
  Hash32 TranscriptHash{};
  base::WallTime AuthorizedAt;
  Hash32 EndpointIdentity{};
  Hash32 CompanionIdentity{};
  cspidentity::PublicID CompanionPublicID;
  std::string CompanionName;
  std::vector<std::string> Capabilities;
  std::string Workspace;
  std::vector<std::string> AllowedRoots;
  ResourceQuota Quota;
  std::string PrivilegeLevel;
  base::Duration IdleWindow{};
  base::Duration ResumptionWindow{};
  std::vector<std::string> SupervisorRights;
  std::vector<std::string> RevocationRights;
  std::vector<std::string> GlobalResourceRights;
  std::vector<CapabilityClassification> Classifications;
  std::string Lifetime;
  base::WallTime AuthorizationExpiry;
};

// Consent audit actions.
inline constexpr std::string_view kAuditAuthorized = "authorized";
inline constexpr std::string_view kAuditDenied = "denied";

struct ConsentAudit {
  cspsupervisor::AttachmentID AttachmentID{};
  std::string Action;
  std::string Reason;  // empty for "authorized"
  base::WallTime At;
};

struct PreparedConsent {
  ConsentRecord Record;
  base::Bytes Encoded;  // the record's deterministic encoding, stored as is
  Hash32 Hash{};        // consentRecordDigest(Encoded)
  EffectiveConsent Effective;
  ConsentAudit Audit;
};

// SHA-256 over "QS local consent record v1", one zero byte and `encoded`: the
// consent record hash that enrolment states, bindings, receipts and audits
// carry. Cannot fail.
Hash32 consentRecordDigest(base::ByteView encoded);

// SHA-256 over "QS canonical effective grant v1", one zero byte and the
// canonical grant: what the local person granted (record key 25). Error:
// ErrCanonicalEffectiveGrant for an empty grant or one of more than 65536
// bytes.
base::Result<Hash32> EffectiveGrantDigest(base::ByteView canonicalGrant);

// Copies that own every list and byte field (see above).
EffectiveConsent cloneEffectiveConsent(const EffectiveConsent& consent);
PreparedConsent clonePreparedConsent(const PreparedConsent& prepared);

// The list rules: at most `maximum` entries, each 1 to 512 bytes, strictly
// ascending in bytewise order (so no duplicates). The empty list passes.
bool sortedUniqueStrings(std::span<const std::string> list, std::size_t maximum);

// The classification rules: at most 256 entries, each with a non-empty
// capability and one of the six classes, strictly ascending by capability in
// bytewise order. The empty list passes.
bool sortedClassifications(std::span<const CapabilityClassification> list);

// A window in whole milliseconds, truncated toward zero; 0 for a window that
// is not positive.
std::uint64_t durationMilliseconds(base::Duration d);

// The exact decoder of a stored consent record: strict decoding with lists of
// up to 256 items, then re-encoding and byte comparison (the errors of
// cspwire::UnmarshalExact). It checks the form only; readers then apply
// validateConsentRecordMetadata.
base::Error unmarshalConsentRecordExact(base::ByteView data, ConsentRecord& target);

}  // namespace cspsupervisor

template <>
struct cspwire::CborCodec<cspsupervisor::CapabilityClassification> {
  static void Encode(CborWriter& w, const cspsupervisor::CapabilityClassification& v);
  static bool Decode(CborReader& r, cspsupervisor::CapabilityClassification& v);
  static bool IsEmpty(const cspsupervisor::CapabilityClassification&) { return false; }
};

template <>
struct cspwire::CborCodec<cspsupervisor::ResourceQuota> {
  static void Encode(CborWriter& w, const cspsupervisor::ResourceQuota& v);
  static bool Decode(CborReader& r, cspsupervisor::ResourceQuota& v);
  static bool IsEmpty(const cspsupervisor::ResourceQuota&) { return false; }
};
