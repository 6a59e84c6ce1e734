// X25519 Diffie-Hellman (RFC 7748).
//
// Private keys are 32 random bytes, used as given (the scalar is clamped inside
// every operation, so any 32 bytes are a valid private key).
#pragma once

#include <array>
#include <cstdint>
#include <ostream>

#include "base/bytes.h"
#include "base/error.h"
#include "base/random.h"

namespace base::crypto {

inline constexpr std::size_t kX25519KeySize = 32;

inline const FixedError ErrX25519KeySize{"X25519 key must be 32 bytes"};
// The peer's public key is a low-order point: the shared secret would be all
// zero, known to anyone.
inline const FixedError ErrX25519LowOrder{"X25519 peer public key has low order"};

struct X25519KeyPair {
  SecretBytes privateKey;  // 32 bytes
  std::array<std::uint8_t, 32> publicKey;
};

// Prints the public key only, the private key as "[redacted]".
void PrintTo(const X25519KeyPair& pair, std::ostream* os);
std::ostream& operator<<(std::ostream& os, const X25519KeyPair& pair);

// A new key pair whose private key is drawn from `random`.
X25519KeyPair X25519Generate(Random& random);

// The public key of `privateKey` (32 bytes). Errors: ErrX25519KeySize.
Result<std::array<std::uint8_t, 32>> X25519PublicKey(ByteView privateKey);

// The 32-byte shared secret of `privateKey` and `peerPublic`. Use it through a
// KDF, never directly as a key.
// Errors: ErrX25519KeySize; ErrX25519LowOrder when the result would be all zero.
Result<SecretBytes> X25519(ByteView privateKey, ByteView peerPublic);

}  // namespace base::crypto
