// Signed envelopes: a deterministic CBOR body with its Ed25519 signature.
//
// The signature is plain Ed25519 (no pre-hash, no context) over signedBytes:
// a versioned domain label, which ends with one zero byte, directly followed by
// the body bytes.
#pragma once

#include "base/bytes.h"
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

}  // namespace cspwire
