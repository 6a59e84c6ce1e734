// Signed envelopes: a deterministic CBOR body with its Ed25519 signature.
//
// The signature is plain Ed25519 (no pre-hash, no context) over signedBytes:
// a versioned domain label, which ends with one zero byte, directly followed by
// the body bytes.
#pragma once

#include <cstddef>
#include <string_view>

#include "base/bytes.h"
#include "base/ed25519.h"
#include "base/error.h"
#include "companion/cspwire/cbor.h"

namespace cspwire {

struct Envelope {
  base::NullableBytes Body;       // deterministic CBOR encoding of the signed body
  base::NullableBytes Signature;  // 64-byte Ed25519 signature

  static constexpr auto CborFields() {
    return CborRecord(Field<&Envelope::Body>(1), Field<&Envelope::Signature>(2));
  }
  friend bool operator==(const Envelope&, const Envelope&) = default;
};

// label ‖ body.
base::Bytes signedBytes(base::ByteView label, base::ByteView body);

// Signs signedBytes(label, message) with `privateKey`; the assembled input is wiped.
base::Result<base::Bytes> signLabelled(base::ByteView privateKey, std::string_view label,
                                       base::ByteView message);
// Verifies a signature over signedBytes(label, message); the assembled input is wiped.
bool verifyLabelled(base::ByteView publicKey, std::string_view label, base::ByteView message,
                    base::ByteView signature);

// The bound on the body of a signed link envelope (join and login intents and
// offers): with its 64-byte signature and 72 bytes of overhead it fits one
// 8192-byte frame.
inline constexpr std::size_t kMaxLinkEnvelopeBody = 8064;

// Exactly decodes a link envelope into `out` and checks its shape: body 1 to
// kMaxLinkEnvelopeBody bytes, signature 64 bytes. False on any failure; callers
// answer with their own fixed text.
bool DecodeLinkEnvelope(base::ByteView data, Envelope& out);

// True when env.Signature is publicKey's Ed25519 signature over
// signedBytes(label, env.Body).
bool VerifyEnvelope(const Envelope& env, std::string_view label, base::ByteView publicKey);

// Signs body with a 64-byte Ed25519 private key over signedBytes(label, body) and
// returns the encoded envelope. Errors: the signing error, the encoder's error.
base::Result<base::Bytes> SignEnvelope(base::ByteView body, std::string_view label,
                                       base::ByteView privateKey);
// As above with a key checked when it was made. Errors: the encoder's error.
base::Result<base::Bytes> SignEnvelope(base::ByteView body, std::string_view label,
                                       const base::crypto::Ed25519SigningKey& key);

}  // namespace cspwire
