// The durable record of one curl attachment, its per-state rules and its
// vault identity.
//
// A Record is created "ISSUED" at version 1 and then only replaced, each time
// by the version one higher, until it reaches a terminal state:
//
//   ISSUED(1) -> AWAITING_LOCAL_Y(2) -> AUTHORIZED_AWAITING_CHANNEL(3) -> CONNECTED(4)
//                       \-> DENIED(3)
//   any non-terminal state -> EXPIRED | REVOKED (previous version + 1)
//
// validateRecord is the single definition of a well-formed record: the broker
// checks every record it writes or loads with it, and so does the vault
// persistence. Everything here is pure.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>

#include "base/error.h"
#include "companion/cspcurl/descriptor.h"
#include "companion/cspvault/store_types.h"

namespace cspcurl {

inline constexpr std::string_view kRecordDomain = "QS raw Curl attachment v1";
inline constexpr std::string_view kVaultIDLabel = "QS raw Curl attachment vault id v1";
inline constexpr std::string_view kPurpose = "raw_curl_attachment";
inline constexpr std::uint64_t kSchemaVersion = 1;

// Bounds between a record's times, in milliseconds.
inline constexpr std::uint64_t kMaxRedeemWindowMS = 300000;
inline constexpr std::uint64_t kMaxLifetimeMS = 28800000;

// State words.
inline constexpr std::string_view kIssued = "ISSUED";
inline constexpr std::string_view kAwaitingLocal = "AWAITING_LOCAL_Y";
inline constexpr std::string_view kAuthorizedAwaitingChannel = "AUTHORIZED_AWAITING_CHANNEL";
inline constexpr std::string_view kConnected = "CONNECTED";
inline constexpr std::string_view kDenied = "DENIED";
inline constexpr std::string_view kExpired = "EXPIRED";
inline constexpr std::string_view kRevoked = "REVOKED";

bool isTerminal(std::string_view state);

inline const base::FixedError ErrRecordRejected{"raw Curl record rejected"};
inline const base::FixedError ErrRecordBinding{"raw Curl record binding rejected"};
inline const base::FixedError ErrRecordRequested{"raw Curl record requested capabilities rejected"};
inline const base::FixedError ErrRecordCapabilities{"raw Curl record capabilities rejected"};
inline const base::FixedError ErrDeniedRecord{"denied raw Curl record rejected"};
inline const base::FixedError ErrTerminalMaterial{
    "terminal raw Curl authorization material rejected"};
inline const base::FixedError ErrPreConsentAuthority{
    "pre-consent raw Curl record carries authority"};
inline const base::FixedError ErrAuthorizedRecord{"authorized raw Curl record rejected"};
inline const base::FixedError ErrRecordState{"raw Curl record state rejected"};

// Byte strings and lists that hold no value are CBOR null; numbers that hold
// no value are 0.
struct Record {
  std::string Domain;
  ByteField AttachmentID;
  ByteField DescriptorSecretHash;
  ByteField DescriptorDigest;
  BindingRecord Binding;
  TextList RequestedCapabilities;
  TextList CapabilityCeiling;
  std::uint64_t IssuedAtMS = 0;
  std::uint64_t RedeemByMS = 0;
  std::uint64_t AbsoluteExpiresAtMS = 0;
  std::string State;
  std::uint64_t Version = 0;
  TextList EffectiveCapabilities;
  std::uint64_t GrantVersion = 0;
  ByteField ConsentRecordHash;
  ByteField BearerSecretHash;
  std::uint64_t AuthorizedAtMS = 0;
  std::uint64_t UpdatedAtMS = 0;

  friend bool operator==(const Record&, const Record&) = default;
  static constexpr auto CborFields() {
    using cspwire::Field;
    using R = Record;
    return cspwire::CborRecord(
        Field<&R::Domain>(1), Field<&R::AttachmentID>(2), Field<&R::DescriptorSecretHash>(3),
        Field<&R::DescriptorDigest>(4), Field<&R::Binding>(5), Field<&R::RequestedCapabilities>(6),
        Field<&R::CapabilityCeiling>(7), Field<&R::IssuedAtMS>(8), Field<&R::RedeemByMS>(9),
        Field<&R::AbsoluteExpiresAtMS>(10), Field<&R::State>(11), Field<&R::Version>(12),
        Field<&R::EffectiveCapabilities>(13), Field<&R::GrantVersion>(14),
        Field<&R::ConsentRecordHash>(15), Field<&R::BearerSecretHash>(16),
        Field<&R::AuthorizedAtMS>(17), Field<&R::UpdatedAtMS>(18));
  }
};

void PrintTo(const Record& r, std::ostream* os);

// The first 32 bytes of a hash field, zero-padded when shorter.
Hash32 first32(const ByteField& b);

// Whether the record carries any authorisation material.
bool hasMaterial(const Record& r);

// The first failing check's message, or no error (see the per-state table
// above and the check order in record.cpp).
base::Error validateRecord(const Record& r);

// The material that local authorisation writes, checked against the canonical
// ceiling; the error is never shown as such (validateRecord replaces it).
base::Error validateAuthorizationMaterial(const TextList& ceiling, const Record& r);

// Keys 1 to 10 equal, the whole binding included.
bool sameImmutableRecord(const Record& stored, const Record& next);

// SHA-256 of the label, one zero byte and the 32 identifier bytes: no length
// prefix, unlike the vault's other record identifiers.
cspvault::RecordID rawCurlRecordID(base::ByteView attachmentID);

}  // namespace cspcurl
