// Login intent, offer and transcript: the signed messages that open a login and
// the hash that binds the whole login.
//
// The controller sends a signed login intent (frame 0x31); the companion answers
// with a signed login offer (frame 0x32) that binds the exact intent bytes. After
// the three OPAQUE messages, LoginTranscript fixes the order and hashing of the
// ten byte strings of the login; its 64-byte hash keys every later step.
//
// All functions are pure. Decoders report only which envelope failed, never
// which rule; length limits are applied before any hashing or signature work.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"
#include "base/hash.h"
#include "companion/cspwire/cbor.h"
#include "companion/cspwire/envelope.h"

namespace csplogin {

inline constexpr std::string_view kLoginProfile = "link_login_v1";
inline constexpr std::string_view kLoginSuite =
    "QS-LINK-LOGIN-V1/OPAQUE-3DH-RISTRETTO255-SHA512/HKDF-SHA512/HMAC-SHA512/Ed25519/"
    "ChaCha20Poly1305/CBOR-RFC8949-DET";
// Labels end with one zero byte, which belongs to the label.
inline constexpr std::string_view kLoginIntentSigningLabel{"QS link_login_v1 login intent\0", 30};
inline constexpr std::string_view kLoginOfferSigningLabel{"QS link_login_v1 login offer\0", 29};
inline constexpr std::string_view kLoginTranscriptLabel{"QS link_login_v1 composite transcript\0",
                                                        38};

inline constexpr std::size_t kMaxLoginEnvelopeBody = cspwire::kMaxLinkEnvelopeBody;
inline constexpr std::size_t kLoginKE1Size = 96;
inline constexpr std::size_t kLoginKE2Size = 320;
inline constexpr std::size_t kLoginKE3Size = 64;
inline constexpr std::uint64_t kMaxGeneration = (std::uint64_t(1) << 63) - 1;

// Empty (or absent) or exactly 32 bytes.
bool optionalB32(const base::NullableBytes& b);

struct LoginIntentBody {
  std::uint64_t Version = 0;
  std::string Profile;
  std::string Suite;
  std::string Realm;
  base::NullableBytes LoginIntentID;
  std::uint64_t IssuedAtMS = 0;
  std::uint64_t ExpiresAtMS = 0;
  std::string CompanionPublicID;
  std::string AgentPublicID;
  std::string AgentDisplayName;
  base::NullableBytes AgentPublicKey;
  base::NullableBytes AgentFingerprint;
  base::NullableBytes AgentNonce;
  base::NullableBytes LoginHandle;
  base::NullableBytes RequestedGrantDigest;
  base::NullableBytes AttachmentHint;        // empty or 32
  base::NullableBytes RecoveryEnrollmentID;  // the three recovery fields: all 32 or all empty
  base::NullableBytes RecoveryCommitNonce;
  base::NullableBytes RecoveryReceiptHash;
  base::NullableBytes ChannelSlotHint;  // empty or 32; needs AttachmentHint

  // True when all three recovery fields are 32 bytes (after Validate, the only
  // other possibility is that all are empty).
  bool HasRecoveryReference() const;

  // Errors, in order: "invalid link_login_v1 intent body" (any field rule);
  // "login agent fingerprint mismatch"; "partial login recovery reference
  // rejected"; "channel slot without attachment rejected"; "recovery cannot
  // carry attachment or channel-slot hints".
  base::Error Validate() const;

  static constexpr auto CborFields() {
    using B = LoginIntentBody;
    using cspwire::Field;
    return cspwire::CborRecord(
        Field<&B::Version>(1), Field<&B::Profile>(2), Field<&B::Suite>(3), Field<&B::Realm>(4),
        Field<&B::LoginIntentID>(5), Field<&B::IssuedAtMS>(6), Field<&B::ExpiresAtMS>(7),
        Field<&B::CompanionPublicID>(8), Field<&B::AgentPublicID>(9),
        Field<&B::AgentDisplayName>(10), Field<&B::AgentPublicKey>(11),
        Field<&B::AgentFingerprint>(12), Field<&B::AgentNonce>(13), Field<&B::LoginHandle>(14),
        Field<&B::RequestedGrantDigest>(15), Field<&B::AttachmentHint>(16),
        Field<&B::RecoveryEnrollmentID>(17), Field<&B::RecoveryCommitNonce>(18),
        Field<&B::RecoveryReceiptHash>(19), Field<&B::ChannelSlotHint>(20));
  }
  friend bool operator==(const LoginIntentBody&, const LoginIntentBody&) = default;
};

struct LoginOfferBody {
  std::uint64_t Version = 0;
  std::string Profile;
  std::string Suite;
  std::string Realm;
  base::NullableBytes LoginIntentID;
  base::NullableBytes LoginOfferID;
  std::uint64_t AcceptedAtMS = 0;
  std::uint64_t ExpiresAtMS = 0;
  std::string CompanionPublicID;
  std::string AgentPublicID;
  std::string CompanionDisplayName;
  base::NullableBytes CompanionPublicKey;
  base::NullableBytes CompanionFingerprint;
  base::NullableBytes CompanionNonce;
  base::NullableBytes BootGeneration;  // 16 bytes
  base::NullableBytes CredentialIdentifier;
  std::uint64_t CredentialGeneration = 0;
  base::NullableBytes BindingRecordHash;
  std::uint64_t ServerSetupGeneration = 0;
  base::NullableBytes ServerSetupID;
  base::NullableBytes ConsentRecordHash;
  base::NullableBytes EffectiveGrantDigest;
  base::NullableBytes AttachmentID;
  std::uint64_t ChannelGeneration = 0;
  bool LocalYRequired = false;
  base::NullableBytes LoginIntentBodySHA256;
  base::NullableBytes ChannelSlotID;

  // Checks the offer against the intent it answers and that intent's exact body
  // bytes. Errors, in order: "invalid link_login_v1 offer body"; "login offer
  // does not bind exact intent"; "login companion fingerprint mismatch"; "login
  // intent body hash mismatch"; "login attachment hint mismatch"; "login
  // channel-slot hint mismatch". The intent's own rules are not re-checked.
  base::Error Validate(const LoginIntentBody& intent, base::ByteView intentBody) const;

  static constexpr auto CborFields() {
    using B = LoginOfferBody;
    using cspwire::Field;
    return cspwire::CborRecord(
        Field<&B::Version>(1), Field<&B::Profile>(2), Field<&B::Suite>(3), Field<&B::Realm>(4),
        Field<&B::LoginIntentID>(5), Field<&B::LoginOfferID>(6), Field<&B::AcceptedAtMS>(7),
        Field<&B::ExpiresAtMS>(8), Field<&B::CompanionPublicID>(9), Field<&B::AgentPublicID>(10),
        Field<&B::CompanionDisplayName>(11), Field<&B::CompanionPublicKey>(12),
        Field<&B::CompanionFingerprint>(13), Field<&B::CompanionNonce>(14),
        Field<&B::BootGeneration>(15), Field<&B::CredentialIdentifier>(16),
        Field<&B::CredentialGeneration>(17), Field<&B::BindingRecordHash>(18),
        Field<&B::ServerSetupGeneration>(19), Field<&B::ServerSetupID>(20),
        Field<&B::ConsentRecordHash>(21), Field<&B::EffectiveGrantDigest>(22),
        Field<&B::AttachmentID>(23), Field<&B::ChannelGeneration>(24),
        Field<&B::LocalYRequired>(25), Field<&B::LoginIntentBodySHA256>(26),
        Field<&B::ChannelSlotID>(27));
  }
  friend bool operator==(const LoginOfferBody&, const LoginOfferBody&) = default;
};

struct DecodedLoginIntent {
  cspwire::Envelope envelope;
  LoginIntentBody body;
};

struct DecodedLoginOffer {
  cspwire::Envelope envelope;
  LoginOfferBody body;
};

// Decodes and checks a login intent envelope. Errors: "login intent envelope
// rejected" (not an exact envelope, body empty or over 8064 bytes, signature not
// 64 bytes); the body's UnmarshalExact error unchanged; "login intent signature
// or body rejected" (a body rule or the signature by AgentPublicKey).
base::Result<DecodedLoginIntent> DecodeLoginIntent(base::ByteView data);

// Validates, encodes and signs an offer with the companion's 64-byte Ed25519
// private key; returns the envelope bytes. Errors: the offer's Validate error
// unchanged; "login offer body encoding rejected"; the signing error.
base::Result<base::Bytes> EncodeLoginOffer(const LoginOfferBody& offer,
                                           const LoginIntentBody& intent, base::ByteView intentBody,
                                           base::ByteView privateKey);

// As DecodeLoginIntent, for an offer answering `intent` (whose exact body bytes
// are `intentBody`): "login offer envelope rejected", the UnmarshalExact error,
// "login offer signature or body rejected".
base::Result<DecodedLoginOffer> DecodeLoginOffer(base::ByteView data, const LoginIntentBody& intent,
                                                 base::ByteView intentBody);

struct LoginTranscriptResult {
  base::Bytes encoding;           // CBOR array of the ten byte strings
  base::crypto::Digest64 hash{};  // SHA-512(transcript label ‖ encoding)
};

// The login transcript. Arguments arrive in the login's order; the array holds
// intent body, intent signature, offer body, offer signature, KE1, KE2, KE3,
// client identity, server identity, context. Errors: "complete link_login_v1
// transcript inputs required" (an empty body or binding value, a signature not
// 64 bytes, KE1 not 96, KE2 not 320, KE3 not 64 bytes); encoder errors.
base::Result<LoginTranscriptResult> LoginTranscript(
    base::ByteView intentBody, base::ByteView intentSignature, base::ByteView ke1,
    base::ByteView offerBody, base::ByteView offerSignature, base::ByteView ke2, base::ByteView ke3,
    base::ByteView clientIdentity, base::ByteView serverIdentity, base::ByteView context);

}  // namespace csplogin
