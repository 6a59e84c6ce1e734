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

inline const FixedError ErrEd25519SeedSize{"Ed25519 seed must be 32 bytes"};
inline const FixedError ErrEd25519PrivateKeySize{"Ed25519 private key must be 64 bytes"};
inline const FixedError ErrEd25519KeyMismatch{"Ed25519 private key does not match its public half"};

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
// another one would let two signatures of one message reveal the key. The
// check costs about as much as the signature; a key that signs repeatedly is
// better held as an Ed25519SigningKey.
// Errors: ErrEd25519PrivateKeySize, ErrEd25519KeyMismatch.
Result<std::array<std::uint8_t, 64>> Ed25519Sign(ByteView privateKey, ByteView message);

// A signing key checked once, when it is made: from a seed the public half is
// derived, from a 64-byte private key the public half is checked against the
// seed. Signing then needs no check, so a key that signs many times (held by
// a long-lived object, loaded once) should be kept in this form.
//
// The key lives in SecretBytes (wiped when the value goes); it prints as its
// public key followed by "[redacted]". Move-only: Clone() makes a second
// holder. A moved-from key holds nothing and must not be used.
class Ed25519SigningKey {
 public:
  // The key of `seed` (32 bytes). Errors: ErrEd25519SeedSize.
  static Result<Ed25519SigningKey> FromSeed(ByteView seed);

  // The key of `privateKey` (64 bytes, seed ‖ public key) after checking that
  // the public half is the seed's own. Errors: ErrEd25519PrivateKeySize,
  // ErrEd25519KeyMismatch.
  static Result<Ed25519SigningKey> FromPrivateKey(ByteView privateKey);

  Ed25519SigningKey(Ed25519SigningKey&&) noexcept = default;
  Ed25519SigningKey& operator=(Ed25519SigningKey&&) noexcept = default;
  Ed25519SigningKey(const Ed25519SigningKey&) = delete;
  Ed25519SigningKey& operator=(const Ed25519SigningKey&) = delete;

  Ed25519SigningKey Clone() const;

  const std::array<std::uint8_t, kEd25519PublicKeySize>& PublicKey() const { return publicKey_; }

  // The deterministic signature of `message`, as Ed25519Sign gives it.
  std::array<std::uint8_t, kEd25519SignatureSize> Sign(ByteView message) const;

 private:
  Ed25519SigningKey(SecretBytes privateKey, const std::uint8_t* publicKey);

  SecretBytes privateKey_;  // seed ‖ public key, 64 bytes
  std::array<std::uint8_t, kEd25519PublicKeySize> publicKey_{};
};

// Prints the public key only, the private key as "[redacted]".
void PrintTo(const Ed25519SigningKey& key, std::ostream* os);
std::ostream& operator<<(std::ostream& os, const Ed25519SigningKey& key);

// True when `signature` is a valid signature of `message` by `publicKey`.
// Strict: non-canonical S values, small-order public keys and R points are
// refused; wrong sizes give false.
bool Ed25519Verify(ByteView publicKey, ByteView message, ByteView signature);

}  // namespace base::crypto
