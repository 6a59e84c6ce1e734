// The authorized receipt and the agent's acknowledgement of it.
//
// Receipt: the companion signs, with plain Ed25519 by its identity key, the
// 35-byte label "QS link_join_v1 authorized receipt" ‖ 0x00 followed by the
// encoded AuthorizedReceiptBody, and sends {1: body, 2: signature}. The receipt
// hash, SHA-256(body ‖ signature), names the receipt in the acknowledgement, in
// the supervisor's enrollment state and at later logins. Ed25519 is
// deterministic, so the same key and body always give the same receipt and hash.
//
// Acknowledgement MAC: HMAC-SHA256 keyed with the join's agent confirmation over
// the 31-byte label "QS link_join_v1 authorized ack" ‖ 0x00, the transcript hash
// and the receipt hash.
//
// Pure functions, safe on any task at once; nothing is logged or kept.
#pragma once

#include <array>
#include <cstdint>
#include <ostream>

#include "base/bytes.h"
#include "base/error.h"
#include "base/hash.h"
#include "companion/cspenroll/errors.h"
#include "companion/cspenroll/records.h"

namespace cspenroll {

struct SignedReceipt {
  base::Bytes Encoded;  // the encoded AuthorizedReceipt
  std::array<std::uint8_t, 32> ReceiptHash{};
};

struct VerifiedReceipt {
  AuthorizedReceiptBody Body;  // exactly as signed
  std::array<std::uint8_t, 32> ReceiptHash{};
};

// Signed material prints as a description only.
void PrintTo(const SignedReceipt& r, std::ostream* os);
void PrintTo(const VerifiedReceipt& r, std::ostream* os);
void PrintTo(const AuthorizedReceipt& r, std::ostream* os);

// Signs `body` with the companion's 64-byte Ed25519 private key (seed ‖ public
// key). Errors: ErrReceiptInputs (body fails Validate, key not 64 bytes, or its
// public half not the one its seed derives: signing under a mismatched half
// would leak the key), ErrReceiptEncoding (encoder error or a body over 4096
// bytes), or the encoder's own error for the outer map. Nothing is returned
// with an error.
base::Result<SignedReceipt> SignAuthorizedReceipt(base::ByteView companionPrivateKey,
                                                  const AuthorizedReceiptBody& body);

// Decodes the receipt exactly, bounds the body to 1..4096 bytes, decodes and
// validates the body, and verifies the signature with the companion's 32-byte
// public key. Error: ErrReceipt for every failure.
base::Result<VerifiedReceipt> VerifyAuthorizedReceipt(base::ByteView encodedReceipt,
                                                      base::ByteView companionPublicKey);

// Decodes the acknowledgement exactly and checks its header, that it names
// `transcriptHash` and `receiptHash`, and that its 32-byte MAC is the MAC of
// those two under `macKey` (constant-time). Errors: ErrAck (decoding, header,
// names, MAC length, or a MAC key that is not 32 bytes or is all zero: a wiped
// key must never verify anything), ErrAckMAC. The computed MAC is wiped.
base::Error VerifyAuthorizedAck(base::ByteView encodedAck, base::ByteView transcriptHash,
                                base::ByteView receiptHash, base::ByteView macKey);

// The acknowledgement MAC (for the agent's side and tests). The caller wipes it.
base::crypto::Digest32 AuthorizedAckMAC(base::ByteView macKey, base::ByteView transcriptHash,
                                        base::ByteView receiptHash);

}  // namespace cspenroll
