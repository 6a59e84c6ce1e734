// Curl descriptors, bindings and bearers: the values every part of pinned-curl
// access passes around, and the pure functions that check, canonicalise,
// digest and decode them.
//
// A curl client gets a Descriptor (short-lived, single use, carrying a 32-byte
// secret) out of band, redeems it, and after the local user approves receives
// an AttachmentBearer (its own 32-byte secret, the granted capabilities) that
// it presents on every later request. Both name one attachment (AttachmentID)
// whose durable Record (record.h) the Broker (broker.h) advances. A Binding is
// the server side that both must match.
//
// Secrets are never kept: records hold only the SHA-256 of the raw secret
// bytes. Every function here keeps no state; none of them puts a secret into
// an error text.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/hash.h"
#include "base/random.h"
#include "companion/cspwire/cbor.h"
#include "companion/cspwire/json.h"
#include "companion/cspwire/null_when_empty.h"

namespace cspcurl {

// Instants at full precision; Unix milliseconds are taken by truncation.
using Instant = std::chrono::sys_time<std::chrono::nanoseconds>;

using AttachmentID = std::array<std::uint8_t, 32>;
using BootGeneration = std::array<std::uint8_t, 16>;
using Hash32 = base::crypto::Digest32;

// A list or byte string that holds no value is stored as CBOR null.
using TextList = cspwire::NullWhenEmpty<std::vector<std::string>>;
using ByteField = cspwire::NullWhenEmpty<base::Bytes>;

inline constexpr std::string_view kProfile = "raw_tls_pinned_v1";
inline constexpr std::string_view kIdentityKind = "descriptor_bearer";
inline constexpr std::uint64_t kDescriptorVersion = 1;
inline constexpr std::uint64_t kBearerVersion = 1;
inline constexpr std::size_t kMaxCapabilities = 64;

inline const base::FixedError ErrBindingRejected{"raw Curl binding rejected"};
inline const base::FixedError ErrCapabilitiesRejected{"raw Curl capabilities rejected"};
inline const base::FixedError ErrSecretRejected{"raw Curl secret rejected"};
inline const base::FixedError ErrBootGenerationRejected{"raw Curl boot generation rejected"};
inline const base::FixedError ErrAttachmentIDRejected{"raw Curl attachment identifier rejected"};

// The server side a descriptor and a bearer must match.
struct Binding {
  std::string EndpointID;                    // identifier pattern
  std::string SPKIPin;                       // 16 to 128 bytes, characters unchecked
  std::string Audience;                      // identifier pattern
  std::string Route;                         // identifier pattern
  cspcurl::BootGeneration BootGeneration{};  // not all zero

  friend bool operator==(const Binding&, const Binding&) = default;
};

// The durable form of a Binding inside a Record.
struct BindingRecord {
  std::string EndpointID;
  std::string SPKIPin;
  std::string Audience;
  std::string Route;
  ByteField BootGeneration;  // must be 16 bytes

  friend bool operator==(const BindingRecord&, const BindingRecord&) = default;
  static constexpr auto CborFields() {
    using cspwire::Field;
    using R = BindingRecord;
    return cspwire::CborRecord(Field<&R::EndpointID>(1), Field<&R::SPKIPin>(2),
                               Field<&R::Audience>(3), Field<&R::Route>(4),
                               Field<&R::BootGeneration>(5));
  }
};

BindingRecord ToBindingRecord(const Binding& b);

struct IssueRequest {
  cspcurl::Binding Binding;
  std::vector<std::string> RequestedCapabilities;
  std::vector<std::string> CapabilityCeiling;
  Instant RedeemBy{};
  Instant AbsoluteExpiresAt{};
};

// What the local user granted.
struct LocalGrant {
  std::vector<std::string> Capabilities;
  std::uint64_t GrantVersion = 0;  // not 0
  Hash32 ConsentRecordHash{};      // not all zero
};

// The issued descriptor; Secret is the base64url of the 32-byte secret and the
// only confidential field. Its CBOR form exists only as the digest input; its
// JSON form (member names below, every member always present) is what travels
// to the agent and back.
struct Descriptor {
  std::uint64_t Version = 0;
  std::string Profile;
  std::string Secret;
  std::string AttachmentID;
  std::string IdentityKind;
  std::string EndpointID;
  std::string SPKIPin;
  std::string Audience;
  std::string Route;
  std::vector<std::string> RequestedCapabilities;
  std::vector<std::string> CapabilityCeiling;
  std::uint64_t IssuedAtMS = 0;
  std::uint64_t RedeemByMS = 0;
  std::uint64_t AbsoluteExpiresAtMS = 0;
  std::string BootGeneration;

  // Overwrites the secret text with zeros and empties it.
  void WipeSecret();

  friend bool operator==(const Descriptor&, const Descriptor&) = default;
  static constexpr auto CborFields() {
    using cspwire::Field;
    using D = Descriptor;
    return cspwire::CborRecord(
        Field<&D::Version>(1), Field<&D::Profile>(2), Field<&D::Secret>(3),
        Field<&D::AttachmentID>(4), Field<&D::IdentityKind>(5), Field<&D::EndpointID>(6),
        Field<&D::SPKIPin>(7), Field<&D::Audience>(8), Field<&D::Route>(9),
        Field<&D::RequestedCapabilities>(10), Field<&D::CapabilityCeiling>(11),
        Field<&D::IssuedAtMS>(12), Field<&D::RedeemByMS>(13), Field<&D::AbsoluteExpiresAtMS>(14),
        Field<&D::BootGeneration>(15));
  }
  static constexpr auto JSONFields() {
    using cspwire::JSONMember;
    using D = Descriptor;
    return cspwire::JSONMembers(
        JSONMember<&D::Version>("version"), JSONMember<&D::Profile>("profile"),
        JSONMember<&D::Secret>("secret"), JSONMember<&D::AttachmentID>("attachment_id"),
        JSONMember<&D::IdentityKind>("identity_kind"), JSONMember<&D::EndpointID>("endpoint_id"),
        JSONMember<&D::SPKIPin>("spki_pin"), JSONMember<&D::Audience>("audience"),
        JSONMember<&D::Route>("route"),
        JSONMember<&D::RequestedCapabilities>("requested_capabilities"),
        JSONMember<&D::CapabilityCeiling>("capability_ceiling"),
        JSONMember<&D::IssuedAtMS>("issued_at_ms"), JSONMember<&D::RedeemByMS>("redeem_by_ms"),
        JSONMember<&D::AbsoluteExpiresAtMS>("absolute_expires_at_ms"),
        JSONMember<&D::BootGeneration>("boot_generation"));
  }
};

// The credential a client presents after local approval; Secret is the
// base64url of the 32-byte bearer secret.
struct AttachmentBearer {
  std::uint64_t Version = 0;
  std::string Profile;
  std::string Secret;
  std::string AttachmentID;
  std::string EndpointID;
  std::string Audience;
  std::string Route;
  std::string BootGeneration;
  std::vector<std::string> Capabilities;
  std::uint64_t GrantVersion = 0;
  std::string ConsentRecordHash;
  std::uint64_t IssuedAtMS = 0;
  std::uint64_t AbsoluteExpiresAtMS = 0;

  void WipeSecret();

  friend bool operator==(const AttachmentBearer&, const AttachmentBearer&) = default;
  static constexpr auto JSONFields() {
    using cspwire::JSONMember;
    using B = AttachmentBearer;
    return cspwire::JSONMembers(
        JSONMember<&B::Version>("version"), JSONMember<&B::Profile>("profile"),
        JSONMember<&B::Secret>("secret"), JSONMember<&B::AttachmentID>("attachment_id"),
        JSONMember<&B::EndpointID>("endpoint_id"), JSONMember<&B::Audience>("audience"),
        JSONMember<&B::Route>("route"), JSONMember<&B::BootGeneration>("boot_generation"),
        JSONMember<&B::Capabilities>("capabilities"), JSONMember<&B::GrantVersion>("grant_version"),
        JSONMember<&B::ConsentRecordHash>("consent_record_hash"),
        JSONMember<&B::IssuedAtMS>("issued_at_ms"),
        JSONMember<&B::AbsoluteExpiresAtMS>("absolute_expires_at_ms"));
  }
};

// Both print without their secret.
void PrintTo(const Descriptor& d, std::ostream* os);
void PrintTo(const AttachmentBearer& b, std::ostream* os);

// "raw Curl binding rejected" unless the three identifiers match the
// identifier pattern, the pin has 16 to 128 bytes and the boot is not all zero.
base::Error validateBinding(const Binding& b);

// The Binding of a record and validateBinding's verdict on it; a boot
// generation that is not 16 bytes is refused before.
struct BindingFromRecord {
  cspcurl::Binding Binding;
  base::Error Err;
};
BindingFromRecord bindingFromRecord(const BindingRecord& r);

// The sorted copy of a capability list; "raw Curl capabilities rejected" for
// an empty list, more than 64 entries, a name outside the capability pattern
// or a duplicate. The caller's list is not reordered.
base::Result<std::vector<std::string>> canonicalCapabilities(const std::vector<std::string>& list);

// Whether canonicalCapabilities returns the list unchanged.
bool isCanonical(const std::vector<std::string>& list);

// Whether every entry of the canonical `inner` is in the canonical `outer`
// (one merge pass).
bool containsAll(const std::vector<std::string>& outer, const std::vector<std::string>& inner);

// SHA-256 of the descriptor's CBOR map with the secret emptied. Only an
// encoder error fails it.
base::Result<Hash32> descriptorDigest(const Descriptor& d);

// Decodes base64url (unpadded, URL alphabet) into exactly 32 bytes; "raw Curl
// secret rejected" otherwise. The decoded buffer is wiped once copied out, so
// callers that decode a secret own the only copy and must wipe it.
base::Result<std::array<std::uint8_t, 32>> decode32(std::string_view text);

// Decodes base64url into exactly 16 bytes; "raw Curl boot generation rejected"
// otherwise.
base::Result<BootGeneration> decode16(std::string_view text);

// decode32 of the descriptor's attachment identifier, all zero refused; both
// failures are "raw Curl attachment identifier rejected".
base::Result<cspcurl::AttachmentID> DescriptorAttachmentID(const Descriptor& d);

// Fills `out` with 32 bytes from `random` (in place, so that a secret leaves
// no copy behind).
void random32(base::Random& random, std::array<std::uint8_t, 32>& out);

// SHA-256 of the 32 raw secret bytes.
Hash32 secretHash(base::ByteView rawSecret);

// Instants and Unix milliseconds.
std::uint64_t unixMS(Instant t);  // truncated; 0 for instants before 1970
bool validTime(Instant t);        // positive Unix milliseconds

}  // namespace cspcurl
