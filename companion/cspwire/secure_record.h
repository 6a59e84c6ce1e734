// Login secure records: the 50-byte header, nonce, associated data and payload
// layout of a frame of kind 0x36.
//
// After KE3 every message of a login, and then all application traffic of the
// committed channel, travels as one record: the header followed by the
// ChaCha20-Poly1305 ciphertext (tag included). These functions hold no keys and
// no state; SecureChannel fills the header and checks it against its own state.
//
// Wire form, integers big-endian:
//   0  Version 1 | 1 ChannelID 32 | 33 Direction 1 | 34 NoncePrefix 4 |
//   38 Sequence 8 | 46 CiphertextLength 4
#pragma once

#include <array>
#include <cstdint>

#include "base/bytes.h"
#include "base/error.h"

namespace cspwire {

inline constexpr std::size_t kSecureHeaderSize = 50;
inline constexpr std::size_t kSecureTagSize = 16;
inline constexpr std::uint32_t kMinCiphertextLength = 16;
inline constexpr std::uint32_t kMaxCiphertextLength = 65486;  // 65536 - 50: one frame
inline constexpr std::size_t kMaxSecurePlaintext = kMaxCiphertextLength - kSecureTagSize;  // 65470
inline constexpr std::uint64_t kMaxSecureSequence = 0xFFFFFFFFull;
inline constexpr std::size_t kSecureNonceSize = 12;
inline constexpr std::size_t kSecureADSize = 119;
inline constexpr std::size_t kTranscriptHashSize = 64;

using SecureHeaderBytes = std::array<std::uint8_t, kSecureHeaderSize>;
using SecureNonce = std::array<std::uint8_t, kSecureNonceSize>;
using SecureAD = std::array<std::uint8_t, kSecureADSize>;

struct LoginSecureHeader {
  std::uint8_t Version = 0;
  std::array<std::uint8_t, 32> ChannelID{};
  std::uint8_t Direction = 0;  // the sender's role: 0 controller, 1 companion
  std::uint32_t NoncePrefix = 0;
  std::uint64_t Sequence = 0;
  std::uint32_t CiphertextLength = 0;  // tag included

  // Version 1, Direction 0 or 1, NoncePrefix 0, Sequence at most 2^32 - 1,
  // CiphertextLength 16..65486; otherwise "invalid link_login_v1 secure header".
  base::Error Validate() const;

  // The 50-byte wire form, after Validate (whose error it returns).
  base::Result<SecureHeaderBytes> MarshalBinary() const;

  // NoncePrefix (4 bytes) ‖ Sequence (8 bytes), big-endian, after Validate.
  base::Result<SecureNonce> Nonce() const;

  friend bool operator==(const LoginSecureHeader&, const LoginSecureHeader&) = default;
};

// 0x36 ‖ be32(50 + CiphertextLength) ‖ header ‖ transcript hash: the frame header
// that carries the record, the record header and the login it belongs to.
// Errors: "link_login_v1 transcript hash must be 64 bytes"; MarshalBinary's.
base::Result<SecureAD> LoginSecureAD(base::ByteView transcriptHash,
                                     const LoginSecureHeader& header);

// The record payload: the header with CiphertextLength set to the ciphertext's
// length (the caller's header is not changed), then the ciphertext. Errors:
// "invalid link_login_v1 secure header" (also for a ciphertext shorter than 16
// or longer than 65486 bytes).
base::Result<base::Bytes> EncodeLoginSecurePayload(const LoginSecureHeader& header,
                                                   base::ByteView ciphertext);

struct DecodedSecurePayload {
  LoginSecureHeader header;
  base::Bytes ciphertext;  // a copy owned by the caller
};

// Splits a record payload. Errors: "truncated link_login_v1 secure payload"
// (under 50 bytes); "link_login_v1 secure payload length rejected" (a header
// that fails Validate, or a length other than 50 + CiphertextLength).
base::Result<DecodedSecurePayload> DecodeLoginSecurePayload(base::ByteView payload);

struct SecurePayloadView {
  LoginSecureHeader header;
  base::ByteView ciphertext;  // borrows the payload
};

// DecodeLoginSecurePayload without the copy, for callers that consume the
// ciphertext before the payload goes away. Same checks and errors.
base::Result<SecurePayloadView> ParseLoginSecurePayload(base::ByteView payload);

}  // namespace cspwire
