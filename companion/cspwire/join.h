// Join intent and offer: the two signed messages that open a pairing.
//
// The controller sends a signed join intent (frame 0x01); the companion answers
// with a signed join offer (frame 0x02) that binds the exact intent bytes. T0,
// the CBOR array of both bodies and signatures, then binds both messages into
// the Noise handshake that follows.
//
// All functions are pure. Decoders report only which envelope failed, never
// which rule; length limits are applied before any hashing or signature work.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"
#include "companion/cspwire/cbor.h"
#include "companion/cspwire/envelope.h"

namespace cspwire {

inline constexpr std::string_view kJoinProfile = "link_join_v1";
inline constexpr std::string_view kJoinSuite =
    "QS-LINK-JOIN-V1/Noise_NN_25519_ChaChaPoly_SHA256/Ed25519/HKDF-SHA256/HMAC-SHA256/"
    "CBOR-RFC8949-DET/SAS40";
// Labels end with one zero byte, which belongs to the label.
inline constexpr std::string_view kJoinFingerprintLabel{"QS link_join_v1 Ed25519 identity\0", 33};
inline constexpr std::string_view kJoinIntentSigningLabel{"QS link_join_v1 join_intent\0", 28};
inline constexpr std::string_view kJoinOfferSigningLabel{"QS link_join_v1 join_offer\0", 27};
inline constexpr std::string_view kJoinControllerRole = "controller";
inline constexpr std::string_view kJoinCompanionRole = "target";
inline constexpr std::string_view kJoinModeEnroll = "ENROLL";
inline constexpr std::string_view kJoinModeReconcilePrepared = "RECONCILE_PREPARED";

inline constexpr std::size_t kMaxJoinEnvelopeBody = kMaxLinkEnvelopeBody;
inline constexpr std::size_t kMaxAgentProductRelease = 4096;

// "ENROLL" or "RECONCILE_PREPARED".
bool validJoinMode(std::string_view mode);

// SHA-256(fingerprint label ‖ key). Fails with "Ed25519 public key must be 32
// bytes"; the key's validity as a point is checked elsewhere.
base::Result<std::array<std::uint8_t, 32>> JoinFingerprint(base::ByteView publicKey);

// True when `fingerprint` is JoinFingerprint(`key`), compared in constant time;
// false for a key that is not 32 bytes.
bool JoinFingerprintMatches(base::ByteView key, base::ByteView fingerprint);

struct JoinIntentBody {
  std::uint64_t Version = 0;
  std::string Profile;
  std::string Suite;
  std::string Realm;
  base::NullableBytes IntentID;
  std::uint64_t IssuedAtMS = 0;
  std::uint64_t ExpiresAtMS = 0;
  std::string CompanionPublicID;
  std::string AgentPublicID;
  std::string AgentDisplayName;
  std::string Role;
  base::NullableBytes AgentPublicKey;
  base::NullableBytes AgentFingerprint;
  base::NullableBytes AgentNonce;
  base::NullableBytes RequestedGrantDigest;
  std::uint64_t AgentGeneration = 0;
  std::uint64_t AgentRegisteredAtMS = 0;
  std::string Mode;
  base::NullableBytes AgentProductRelease;   // omitted when empty
  base::NullableBytes PresentationSHA256;    // omitted when empty
  std::uint64_t CustomerRuntimeVersion = 0;  // omitted when empty

  // Errors: "invalid link_join_v1 intent body" for any field rule,
  // "agent fingerprint mismatch" when the fingerprint is not that of the key.
  base::Error Validate() const;

  static constexpr auto CborFields() {
    using B = JoinIntentBody;
    return CborRecord(Field<&B::Version>(1), Field<&B::Profile>(2), Field<&B::Suite>(3),
                      Field<&B::Realm>(4), Field<&B::IntentID>(5), Field<&B::IssuedAtMS>(6),
                      Field<&B::ExpiresAtMS>(7), Field<&B::CompanionPublicID>(8),
                      Field<&B::AgentPublicID>(9), Field<&B::AgentDisplayName>(10),
                      Field<&B::Role>(11), Field<&B::AgentPublicKey>(12),
                      Field<&B::AgentFingerprint>(13), Field<&B::AgentNonce>(14),
                      Field<&B::RequestedGrantDigest>(15), Field<&B::AgentGeneration>(16),
                      Field<&B::AgentRegisteredAtMS>(17), Field<&B::Mode>(18),
                      Field<&B::AgentProductRelease>(19, kOmitEmpty),
                      Field<&B::PresentationSHA256>(20, kOmitEmpty),
                      Field<&B::CustomerRuntimeVersion>(21, kOmitEmpty));
  }
  friend bool operator==(const JoinIntentBody&, const JoinIntentBody&) = default;
};

struct JoinOfferBody {
  std::uint64_t Version = 0;
  std::string Profile;
  std::string Suite;
  std::string Realm;
  base::NullableBytes IntentID;
  base::NullableBytes OfferID;
  std::uint64_t AcceptedAtMS = 0;
  std::uint64_t ExpiresAtMS = 0;
  std::string CompanionPublicID;
  std::string AgentPublicID;
  std::string CompanionDisplayName;
  std::string Role;
  base::NullableBytes CompanionPublicKey;
  base::NullableBytes CompanionFingerprint;
  base::NullableBytes CompanionNonce;
  base::NullableBytes BootGeneration;
  base::NullableBytes RequestedGrantDigest;
  base::NullableBytes EffectiveGrantDigest;
  base::NullableBytes JoinIntentBodySHA256;
  std::uint64_t CompanionGeneration = 0;
  std::uint64_t CompanionRegisteredAtMS = 0;
  std::string Mode;

  // Checks the offer against the intent it answers and that intent's exact body
  // bytes. Errors, in order: "invalid link_join_v1 offer body", "join offer does
  // not bind exact intent", "companion fingerprint mismatch", "join intent body
  // hash mismatch". The intent's own rules are not re-checked.
  base::Error Validate(const JoinIntentBody& intent, base::ByteView intentBody) const;

  static constexpr auto CborFields() {
    using B = JoinOfferBody;
    return CborRecord(Field<&B::Version>(1), Field<&B::Profile>(2), Field<&B::Suite>(3),
                      Field<&B::Realm>(4), Field<&B::IntentID>(5), Field<&B::OfferID>(6),
                      Field<&B::AcceptedAtMS>(7), Field<&B::ExpiresAtMS>(8),
                      Field<&B::CompanionPublicID>(9), Field<&B::AgentPublicID>(10),
                      Field<&B::CompanionDisplayName>(11), Field<&B::Role>(12),
                      Field<&B::CompanionPublicKey>(13), Field<&B::CompanionFingerprint>(14),
                      Field<&B::CompanionNonce>(15), Field<&B::BootGeneration>(16),
                      Field<&B::RequestedGrantDigest>(17), Field<&B::EffectiveGrantDigest>(18),
                      Field<&B::JoinIntentBodySHA256>(19), Field<&B::CompanionGeneration>(20),
                      Field<&B::CompanionRegisteredAtMS>(21), Field<&B::Mode>(22));
  }
  friend bool operator==(const JoinOfferBody&, const JoinOfferBody&) = default;
};

struct DecodedJoinIntent {
  Envelope envelope;
  JoinIntentBody body;
};

struct DecodedJoinOffer {
  Envelope envelope;
  JoinOfferBody body;
};

// Decodes and checks a join intent envelope. Errors: "join intent envelope
// rejected" (not an exact envelope, body empty or over 8064 bytes, signature not
// 64 bytes); the body's UnmarshalExact error unchanged; "join intent signature
// or body rejected" (a body rule or the signature by AgentPublicKey).
base::Result<DecodedJoinIntent> DecodeJoinIntent(base::ByteView data);

// Validates, encodes and signs an offer with the companion's 64-byte Ed25519
// private key; returns the envelope bytes. Errors: the offer's Validate error
// unchanged; "join offer body encoding rejected"; the signing error.
base::Result<base::Bytes> EncodeJoinOffer(const JoinOfferBody& offer, const JoinIntentBody& intent,
                                          base::ByteView intentBody, base::ByteView privateKey);
// As above with the companion's key checked when it was made.
base::Result<base::Bytes> EncodeJoinOffer(const JoinOfferBody& offer, const JoinIntentBody& intent,
                                          base::ByteView intentBody,
                                          const base::crypto::Ed25519SigningKey& key);

// As DecodeJoinIntent, for an offer answering `intent` (whose exact body bytes
// are `intentBody`): "join offer envelope rejected", the UnmarshalExact error,
// "join offer signature or body rejected".
base::Result<DecodedJoinOffer> DecodeJoinOffer(base::ByteView data, const JoinIntentBody& intent,
                                               base::ByteView intentBody);

// The CBOR array [intent body, intent signature, offer body, offer signature].
// Both signatures must be 64 bytes, else "signed join envelopes required".
base::Result<base::Bytes> JoinT0(base::ByteView intentBody, base::ByteView intentSignature,
                                 base::ByteView offerBody, base::ByteView offerSignature);

}  // namespace cspwire
