// The enrollment that follows a join, as six messages and one nested record:
//
//   companion -> agent   EnrollmentConsent      "enrollment_consent"
//   agent -> companion   RegistrationRequest    "registration_request"
//   companion -> agent   RegistrationResponse   "registration_response"
//   agent -> companion   RegistrationUpload     "registration_upload"
//                          carries an encoded OpaqueBindingRecord
//   companion -> agent   AuthorizedReceipt      signed AuthorizedReceiptBody
//   agent -> companion   AgentAuthorizedAck     "agent_authorized_ack"
//
// Every record is a deterministic CBOR map with small integer keys, read only
// through cspwire::UnmarshalExact. Byte strings are base::NullableBytes: an
// always-present key holding no bytes is written as null or as an empty byte
// string and decoding keeps the two apart; keys marked "omitted when empty" are
// left out when they hold no bytes. Keys 5 to 9 of the consent, request,
// response, upload and receipt body are the same five fields that tie every
// message to one enrollment.
//
// The records are plain values; their checks (validate.h, route_set.h) and the
// receipt and acknowledgement (receipt.h) are pure functions, so the
// supervisor's stored copies re-validate with the same verdict after a restart.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"
#include "companion/cspidentity/public_id.h"
#include "companion/cspopaque/binding.h"
#include "companion/cspwire/cbor.h"

namespace cspenroll {

inline constexpr std::uint64_t kVersion = 1;
inline constexpr std::string_view kProfile = "link_opaque_pop_v1";
inline constexpr std::string_view kSuite =
    "QS-LINK-OPAQUE-POP-V1/OPAQUE-3DH-RISTRETTO255-SHA512/HKDF-SHA512/HMAC-SHA512/SHA512/"
    "KSF-IDENTITY";
static_assert(kSuite.size() == 96);

inline constexpr std::string_view kKindConsent = "enrollment_consent";
inline constexpr std::string_view kKindRequest = "registration_request";
inline constexpr std::string_view kKindResponse = "registration_response";
inline constexpr std::string_view kKindUpload = "registration_upload";
inline constexpr std::string_view kKindReceipt = "authorized_receipt";
inline constexpr std::string_view kKindAck = "agent_authorized_ack";
inline constexpr std::string_view kBindingRecordDomain = "QS Link OPAQUE binding v1";

// Labels with the zero byte that belongs to each.
inline constexpr std::string_view kReceiptLabel{"QS link_join_v1 authorized receipt\0", 35};
inline constexpr std::string_view kAckLabel{"QS link_join_v1 authorized ack\0", 31};

inline constexpr std::size_t kMaxRouteSet = 9216;
inline constexpr std::size_t kMinBindingRecord = 1;
inline constexpr std::size_t kMaxBindingRecord = 4224;
inline constexpr std::size_t kMinReceiptBody = 1;
inline constexpr std::size_t kMaxReceiptBody = 4096;
inline constexpr std::size_t kOpaqueRequestSize = 32;
inline constexpr std::size_t kOpaqueResponseSize = 64;
inline constexpr std::size_t kOpaqueRecordSize = 192;
inline constexpr std::size_t kSha512Size = 64;
inline constexpr std::size_t kDigestSize = 32;  // SHA-256, identifiers, nonces, handles
inline constexpr std::size_t kBootGenerationSize = 16;
inline constexpr std::size_t kSignatureSize = 64;
inline constexpr std::size_t kAckMACSize = 32;
inline constexpr std::uint64_t kMaxAuthorizedAtMS = (std::uint64_t(1) << 63) - 1;

struct EnrollmentConsent {
  std::uint64_t Version = 0;
  std::string Profile;
  std::string Suite;
  std::string Kind;
  base::NullableBytes TranscriptHash;  // 32: the preceding join's transcript hash
  base::NullableBytes OfferID;         // 32
  base::NullableBytes EnrollmentID;    // 32, chosen by the companion
  std::uint64_t CredentialGeneration = 0;
  base::NullableBytes CredentialIdentifier;  // 32
  base::NullableBytes ConsentRecordHash;     // 32
  base::NullableBytes EffectiveGrantDigest;  // 32
  base::NullableBytes BootGeneration;        // 16
  base::NullableBytes ClientIdentity;        // encoded OPAQUE client identity
  base::NullableBytes ServerIdentity;        // encoded OPAQUE server identity
  base::NullableBytes Context;               // encoded OPAQUE context
  base::NullableBytes LoginHandle;           // 32
  std::uint64_t ServerSetupGeneration = 0;
  base::NullableBytes ServerSetupID;   // 32
  base::NullableBytes RouteSet;        // at most 9216, omitted when empty
  base::NullableBytes RouteSetSHA256;  // 32, omitted when empty

  // Against the OPAQUE binding the companion built for this enrollment. Error:
  // "enrollment consent rejected".
  base::Error Validate(const cspopaque::Binding& binding) const;
  // "enrollment consent route set rejected", "enrollment consent route-set
  // profile rejected".
  base::Error ValidateRouteSetProfile(bool routeSetRequired) const;

  static constexpr auto CborFields() {
    using cspwire::Field;
    using cspwire::kOmitEmpty;
    using M = EnrollmentConsent;
    return cspwire::CborRecord(
        Field<&M::Version>(1), Field<&M::Profile>(2), Field<&M::Suite>(3), Field<&M::Kind>(4),
        Field<&M::TranscriptHash>(5), Field<&M::OfferID>(6), Field<&M::EnrollmentID>(7),
        Field<&M::CredentialGeneration>(8), Field<&M::CredentialIdentifier>(9),
        Field<&M::ConsentRecordHash>(10), Field<&M::EffectiveGrantDigest>(11),
        Field<&M::BootGeneration>(12), Field<&M::ClientIdentity>(13), Field<&M::ServerIdentity>(14),
        Field<&M::Context>(15), Field<&M::LoginHandle>(16), Field<&M::ServerSetupGeneration>(17),
        Field<&M::ServerSetupID>(18), Field<&M::RouteSet>(19, kOmitEmpty),
        Field<&M::RouteSetSHA256>(20, kOmitEmpty));
  }
};

struct RegistrationRequest {
  std::uint64_t Version = 0;
  std::string Profile;
  std::string Suite;
  std::string Kind;
  base::NullableBytes TranscriptHash;
  base::NullableBytes OfferID;
  base::NullableBytes EnrollmentID;
  std::uint64_t CredentialGeneration = 0;
  base::NullableBytes CredentialIdentifier;
  base::NullableBytes OpaqueRequest;  // exactly 32: the blinded element
  base::NullableBytes RequestHash;    // 64: SHA-512 of OpaqueRequest

  // "OPAQUE registration request rejected", "OPAQUE registration request hash
  // rejected".
  base::Error Validate(const EnrollmentConsent& consent) const;

  static constexpr auto CborFields() {
    using cspwire::Field;
    using M = RegistrationRequest;
    return cspwire::CborRecord(
        Field<&M::Version>(1), Field<&M::Profile>(2), Field<&M::Suite>(3), Field<&M::Kind>(4),
        Field<&M::TranscriptHash>(5), Field<&M::OfferID>(6), Field<&M::EnrollmentID>(7),
        Field<&M::CredentialGeneration>(8), Field<&M::CredentialIdentifier>(9),
        Field<&M::OpaqueRequest>(10), Field<&M::RequestHash>(11));
  }
};

struct RegistrationResponse {
  std::uint64_t Version = 0;
  std::string Profile;
  std::string Suite;
  std::string Kind;
  base::NullableBytes TranscriptHash;
  base::NullableBytes OfferID;
  base::NullableBytes EnrollmentID;
  std::uint64_t CredentialGeneration = 0;
  base::NullableBytes CredentialIdentifier;
  base::NullableBytes RequestHash;     // the request's
  base::NullableBytes OpaqueResponse;  // exactly 64: evaluated element ‖ server public key
  base::NullableBytes ResponseHash;    // 64: SHA-512 of OpaqueResponse
  base::NullableBytes RouteSet;        // the consent's, omitted when empty
  base::NullableBytes RouteSetSHA256;  // the consent's, omitted when empty

  // "OPAQUE registration response rejected", "OPAQUE registration response hash
  // rejected", "OPAQUE registration response route set rejected".
  base::Error Validate(const RegistrationRequest& request) const;
  // "registration response route set rejected".
  base::Error ValidateRouteSetProfile(const EnrollmentConsent& consent,
                                      bool routeSetRequired) const;

  static constexpr auto CborFields() {
    using cspwire::Field;
    using cspwire::kOmitEmpty;
    using M = RegistrationResponse;
    return cspwire::CborRecord(
        Field<&M::Version>(1), Field<&M::Profile>(2), Field<&M::Suite>(3), Field<&M::Kind>(4),
        Field<&M::TranscriptHash>(5), Field<&M::OfferID>(6), Field<&M::EnrollmentID>(7),
        Field<&M::CredentialGeneration>(8), Field<&M::CredentialIdentifier>(9),
        Field<&M::RequestHash>(10), Field<&M::OpaqueResponse>(11), Field<&M::ResponseHash>(12),
        Field<&M::RouteSet>(13, kOmitEmpty), Field<&M::RouteSetSHA256>(14, kOmitEmpty));
  }
};

// The agent's statement of what its credential is bound to (no common header).
struct OpaqueBindingRecord {
  std::string Domain;  // kBindingRecordDomain
  std::string Profile;
  std::string Suite;
  base::NullableBytes EnrollmentID;  // 32
  base::NullableBytes OfferID;       // 32
  std::string Realm;
  cspidentity::PublicID AgentPublicID;
  cspidentity::PublicID CompanionPublicID;
  std::string AgentDisplayName;              // 1..128 bytes
  std::string CompanionDisplayName;          // 1..128 bytes
  base::NullableBytes AgentFingerprint;      // 32
  base::NullableBytes CompanionFingerprint;  // 32
  std::uint64_t CredentialGeneration = 0;
  base::NullableBytes CredentialIdentifier;  // 32
  base::NullableBytes ClientIdentity;
  base::NullableBytes ServerIdentity;
  base::NullableBytes Context;
  base::NullableBytes TranscriptHash;          // 32
  base::NullableBytes BootGeneration;          // 16
  base::NullableBytes ConsentRecordHash;       // 32
  base::NullableBytes EffectiveGrantDigest;    // 32
  base::NullableBytes RegistrationRecordHash;  // 64
  base::NullableBytes ClientCommitNonce;       // 32
  base::NullableBytes LoginHandle;             // 32
  std::uint64_t ServerSetupGeneration = 0;
  base::NullableBytes ServerSetupID;   // 32
  base::NullableBytes RouteSetSHA256;  // 0 or 32, omitted when empty

  // "OPAQUE binding record rejected", "OPAQUE binding context rejected". The
  // realm, public IDs, display names and fingerprints are checked for form only.
  base::Error Validate(const EnrollmentConsent& consent) const;
  // "OPAQUE binding route set rejected".
  base::Error ValidateRouteSetProfile(const EnrollmentConsent& consent,
                                      bool routeSetRequired) const;

  static constexpr auto CborFields() {
    using cspwire::Field;
    using cspwire::kOmitEmpty;
    using M = OpaqueBindingRecord;
    return cspwire::CborRecord(
        Field<&M::Domain>(1), Field<&M::Profile>(2), Field<&M::Suite>(3),
        Field<&M::EnrollmentID>(4), Field<&M::OfferID>(5), Field<&M::Realm>(6),
        Field<&M::AgentPublicID>(7), Field<&M::CompanionPublicID>(8),
        Field<&M::AgentDisplayName>(9), Field<&M::CompanionDisplayName>(10),
        Field<&M::AgentFingerprint>(11), Field<&M::CompanionFingerprint>(12),
        Field<&M::CredentialGeneration>(13), Field<&M::CredentialIdentifier>(14),
        Field<&M::ClientIdentity>(15), Field<&M::ServerIdentity>(16), Field<&M::Context>(17),
        Field<&M::TranscriptHash>(18), Field<&M::BootGeneration>(19),
        Field<&M::ConsentRecordHash>(20), Field<&M::EffectiveGrantDigest>(21),
        Field<&M::RegistrationRecordHash>(22), Field<&M::ClientCommitNonce>(23),
        Field<&M::LoginHandle>(24), Field<&M::ServerSetupGeneration>(25),
        Field<&M::ServerSetupID>(26), Field<&M::RouteSetSHA256>(27, kOmitEmpty));
  }
};

struct RegistrationUpload {
  std::uint64_t Version = 0;
  std::string Profile;
  std::string Suite;
  std::string Kind;
  base::NullableBytes TranscriptHash;
  base::NullableBytes OfferID;
  base::NullableBytes EnrollmentID;
  std::uint64_t CredentialGeneration = 0;
  base::NullableBytes CredentialIdentifier;
  base::NullableBytes RequestHash;             // the request's
  base::NullableBytes ResponseHash;            // the response's
  base::NullableBytes RegistrationRecord;      // exactly 192
  base::NullableBytes RegistrationRecordHash;  // 64: SHA-512 of RegistrationRecord
  base::NullableBytes BindingRecord;           // 1..4224: encoded OpaqueBindingRecord
  base::NullableBytes BindingRecordHash;       // 32: SHA-256 of BindingRecord
  base::NullableBytes ClientCommitNonce;       // 32
  base::NullableBytes RouteSetSHA256;          // 0 or 32, omitted when empty

  // Against consent, request and response; returns the decoded binding record.
  // "OPAQUE registration upload rejected", "OPAQUE registration upload binding
  // rejected".
  base::Result<OpaqueBindingRecord> Validate(const EnrollmentConsent& consent,
                                             const RegistrationRequest& request,
                                             const RegistrationResponse& response) const;
  // "registration upload route set rejected".
  base::Error ValidateRouteSetProfile(const EnrollmentConsent& consent,
                                      const OpaqueBindingRecord& record,
                                      bool routeSetRequired) const;

  static constexpr auto CborFields() {
    using cspwire::Field;
    using cspwire::kOmitEmpty;
    using M = RegistrationUpload;
    return cspwire::CborRecord(
        Field<&M::Version>(1), Field<&M::Profile>(2), Field<&M::Suite>(3), Field<&M::Kind>(4),
        Field<&M::TranscriptHash>(5), Field<&M::OfferID>(6), Field<&M::EnrollmentID>(7),
        Field<&M::CredentialGeneration>(8), Field<&M::CredentialIdentifier>(9),
        Field<&M::RequestHash>(10), Field<&M::ResponseHash>(11), Field<&M::RegistrationRecord>(12),
        Field<&M::RegistrationRecordHash>(13), Field<&M::BindingRecord>(14),
        Field<&M::BindingRecordHash>(15), Field<&M::ClientCommitNonce>(16),
        Field<&M::RouteSetSHA256>(17, kOmitEmpty));
  }
};

// What the companion signs once the credential is committed.
struct AuthorizedReceiptBody {
  std::uint64_t Version = 0;
  std::string Profile;
  std::string Suite;
  std::string Kind;
  base::NullableBytes TranscriptHash;
  base::NullableBytes OfferID;
  base::NullableBytes EnrollmentID;
  std::uint64_t CredentialGeneration = 0;
  base::NullableBytes CredentialIdentifier;
  base::NullableBytes RegistrationRecordHash;  // 64, from the upload
  base::NullableBytes BindingRecordHash;       // 32, from the upload
  base::NullableBytes ConsentRecordHash;       // 32, from the consent
  base::NullableBytes EffectiveGrantDigest;    // 32, from the consent
  base::NullableBytes AttachmentID;            // 32
  std::uint64_t AuthorizedAtMS = 0;            // at most 2^63-1; 0 passes
  base::NullableBytes ClientCommitNonce;       // 32, from the upload
  base::NullableBytes LoginHandle;             // 32, from the consent
  std::uint64_t ServerSetupGeneration = 0;
  base::NullableBytes ServerSetupID;   // 32
  base::NullableBytes RouteSetSHA256;  // 0 or 32, omitted when empty

  // "authorized receipt body rejected", "authorized receipt route set rejected".
  base::Error Validate() const;
  // "authorized receipt route set rejected".
  base::Error ValidateRouteSetProfile(base::ByteView routeSetDigest, bool routeSetRequired) const;

  static constexpr auto CborFields() {
    using cspwire::Field;
    using cspwire::kOmitEmpty;
    using M = AuthorizedReceiptBody;
    return cspwire::CborRecord(
        Field<&M::Version>(1), Field<&M::Profile>(2), Field<&M::Suite>(3), Field<&M::Kind>(4),
        Field<&M::TranscriptHash>(5), Field<&M::OfferID>(6), Field<&M::EnrollmentID>(7),
        Field<&M::CredentialGeneration>(8), Field<&M::CredentialIdentifier>(9),
        Field<&M::RegistrationRecordHash>(10), Field<&M::BindingRecordHash>(11),
        Field<&M::ConsentRecordHash>(12), Field<&M::EffectiveGrantDigest>(13),
        Field<&M::AttachmentID>(14), Field<&M::AuthorizedAtMS>(15),
        Field<&M::ClientCommitNonce>(16), Field<&M::LoginHandle>(17),
        Field<&M::ServerSetupGeneration>(18), Field<&M::ServerSetupID>(19),
        Field<&M::RouteSetSHA256>(20, kOmitEmpty));
  }
};

// The signed receipt as sent and stored.
struct AuthorizedReceipt {
  base::NullableBytes Body;       // 1..4096: encoded AuthorizedReceiptBody
  base::NullableBytes Signature;  // 64: Ed25519 by the companion's identity key

  static constexpr auto CborFields() {
    return cspwire::CborRecord(cspwire::Field<&AuthorizedReceipt::Body>(1),
                               cspwire::Field<&AuthorizedReceipt::Signature>(2));
  }
};

struct AgentAuthorizedAck {
  std::uint64_t Version = 0;
  std::string Profile;
  std::string Suite;
  std::string Kind;
  base::NullableBytes TranscriptHash;  // the join transcript hash
  base::NullableBytes ReceiptHash;     // of the receipt the agent accepted
  base::NullableBytes MAC;             // 32

  static constexpr auto CborFields() {
    using cspwire::Field;
    using M = AgentAuthorizedAck;
    return cspwire::CborRecord(Field<&M::Version>(1), Field<&M::Profile>(2), Field<&M::Suite>(3),
                               Field<&M::Kind>(4), Field<&M::TranscriptHash>(5),
                               Field<&M::ReceiptHash>(6), Field<&M::MAC>(7));
  }
};

// Sets Version, Profile, Suite and Kind of a message to the fixed values.
template <typename M>
void SetHeader(M& message, std::string_view kind) {
  message.Version = kVersion;
  message.Profile = std::string(kProfile);
  message.Suite = std::string(kSuite);
  message.Kind = std::string(kind);
}

}  // namespace cspenroll
