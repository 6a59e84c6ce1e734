// Ed25519 signatures (RFC 8032, pure Ed25519 without context or prehash).
//
// The private key is 64 bytes, seed ‖ public key, the form libsodium's
// crypto_sign keeps; the seed alone determines the key pair.
#pragma once

#include <array>
#include <cstdint>
#include <ostream>

#include "base/bytes.h"
#include "base/error.h"
#include "base/random.h"

namespace base::crypto {

inline constexpr std::size_t kEd25519SeedSize = 32;
inline constexpr std::size_t kEd25519PrivateKeySize = 64;
inline constexpr std::size_t kEd25519PublicKeySize = 32;
inline constexpr std::size_t kEd25519SignatureSize = 64;

inline const Error ErrEd25519SeedSize = Error::Fixed("Ed25519 seed must be 32 bytes");
inline const Error ErrEd25519PrivateKeySize =
    Error::Fixed("Ed25519 private key must be 64 bytes");
inline const Error ErrEd25519KeyMismatch =
    Error::Fixed("Ed25519 private key does not match its public half");

struct Ed25519KeyPair {
  SecretBytes privateKey;  // seed ‖ public key, 64 bytes
  std::array<std::uint8_t, 32> publicKey;
};

// Prints the public key only, the private key as "[redacted]".
void PrintTo(const Ed25519KeyPair& pair, std::ostream* os);
std::ostream& operator<<(std::ostream& os, const Ed25519KeyPair& pair);

// A new key pair from a 32-byte seed drawn from `random`.
Ed25519KeyPair Ed25519Generate(Random& random);

// The key pair of `seed` (32 bytes). Errors: ErrEd25519SeedSize.
Result<Ed25519KeyPair> Ed25519FromSeed(ByteView seed);

// The deterministic signature of `message` by `privateKey` (64 bytes, seed ‖
// public key). The public half must be the seed's own public key: signing with
// another one would let two signatures of one message reveal the key.
// Errors: ErrEd25519PrivateKeySize, ErrEd25519KeyMismatch.
Result<std::array<std::uint8_t, 64>> Ed25519Sign(ByteView privateKey, ByteView message);

// True when `signature` is a valid signature of `message` by `publicKey`.
// Strict: non-canonical S values, small-order public keys and R points are
// refused; wrong sizes give false.
bool Ed25519Verify(ByteView publicKey, ByteView message, ByteView signature);

}  // namespace base::crypto
