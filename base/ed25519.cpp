#include "base/ed25519.h"

#include <sodium.h>

#include <algorithm>
#include <cstdlib>

namespace base::crypto {
namespace {

// Safe to call from any entry point, whether or not SystemRandom() ran first.
void EnsureSodium() {
  static const bool ready = sodium_init() >= 0;
  if (!ready) std::abort();
}

// libsodium copies the message with memcpy; give it a real address when empty.
const unsigned char* MessagePtr(ByteView message) {
  static const unsigned char kEmpty = 0;
  return message.data() != nullptr ? message.data() : &kEmpty;
}

// The check of a 64-byte key: its public half is the one its seed derives.
bool PairConsistent(const std::uint8_t* privateKey) {
  std::array<std::uint8_t, kEd25519PublicKeySize> derived;
  SecretBytes expanded(kEd25519PrivateKeySize);
  crypto_sign_seed_keypair(derived.data(), expanded.data(), privateKey);
  return sodium_memcmp(derived.data(), privateKey + kEd25519SeedSize, derived.size()) == 0;
}

// libsodium's signature reads the public key from the second half of the
// private key and does not derive it again.
std::array<std::uint8_t, kEd25519SignatureSize> SignChecked(const std::uint8_t* privateKey,
                                                            ByteView message) {
  std::array<std::uint8_t, kEd25519SignatureSize> signature;
  crypto_sign_detached(signature.data(), nullptr, MessagePtr(message), message.size(),
                       privateKey);
  return signature;
}

Ed25519KeyPair FromSeed(const std::uint8_t* seed) {
  EnsureSodium();
  Ed25519KeyPair pair{SecretBytes(crypto_sign_SECRETKEYBYTES), {}};
  crypto_sign_seed_keypair(pair.publicKey.data(), pair.privateKey.data(), seed);
  return pair;
}

}  // namespace

static_assert(crypto_sign_SECRETKEYBYTES == kEd25519PrivateKeySize);
static_assert(crypto_sign_PUBLICKEYBYTES == kEd25519PublicKeySize);
static_assert(crypto_sign_SEEDBYTES == kEd25519SeedSize);
static_assert(crypto_sign_BYTES == kEd25519SignatureSize);

void PrintTo(const Ed25519KeyPair& pair, std::ostream* os) {
  *os << "Ed25519 key pair " << ToHex(pair.publicKey) << " [redacted]";
}

std::ostream& operator<<(std::ostream& os, const Ed25519KeyPair& pair) {
  PrintTo(pair, &os);
  return os;
}

Ed25519KeyPair Ed25519Generate(Random& random) {
  SecretBytes seed(kEd25519SeedSize);
  random.Fill(seed.mutable_view());
  return FromSeed(seed.data());
}

Result<Ed25519KeyPair> Ed25519FromSeed(ByteView seed) {
  if (seed.size() != kEd25519SeedSize) return Fail(ErrEd25519SeedSize);
  return FromSeed(seed.data());
}

Result<std::array<std::uint8_t, 64>> Ed25519Sign(ByteView privateKey, ByteView message) {
  if (privateKey.size() != kEd25519PrivateKeySize) return Fail(ErrEd25519PrivateKeySize);
  EnsureSodium();
  if (!PairConsistent(privateKey.data())) return Fail(ErrEd25519KeyMismatch);
  return SignChecked(privateKey.data(), message);
}

Ed25519SigningKey::Ed25519SigningKey(SecretBytes privateKey, const std::uint8_t* publicKey)
    : privateKey_(std::move(privateKey)) {
  std::copy_n(publicKey, kEd25519PublicKeySize, publicKey_.begin());
}

Result<Ed25519SigningKey> Ed25519SigningKey::FromSeed(ByteView seed) {
  auto pair = Ed25519FromSeed(seed);
  if (!pair) return Fail(pair.error());
  return Ed25519SigningKey(std::move(pair->privateKey), pair->publicKey.data());
}

Result<Ed25519SigningKey> Ed25519SigningKey::FromPrivateKey(ByteView privateKey) {
  if (privateKey.size() != kEd25519PrivateKeySize) return Fail(ErrEd25519PrivateKeySize);
  EnsureSodium();
  if (!PairConsistent(privateKey.data())) return Fail(ErrEd25519KeyMismatch);
  return Ed25519SigningKey(SecretBytes(privateKey), privateKey.data() + kEd25519SeedSize);
}

Ed25519SigningKey Ed25519SigningKey::Clone() const {
  return Ed25519SigningKey(privateKey_.Clone(), publicKey_.data());
}

std::array<std::uint8_t, kEd25519SignatureSize> Ed25519SigningKey::Sign(ByteView message) const {
  // Only a moved-from key is empty: using one is a bug, not an outcome.
  if (privateKey_.size() != kEd25519PrivateKeySize) std::abort();
  return SignChecked(privateKey_.data(), message);
}

void PrintTo(const Ed25519SigningKey& key, std::ostream* os) {
  *os << "Ed25519 signing key " << ToHex(key.PublicKey()) << " [redacted]";
}

std::ostream& operator<<(std::ostream& os, const Ed25519SigningKey& key) {
  PrintTo(key, &os);
  return os;
}

bool Ed25519Verify(ByteView publicKey, ByteView message, ByteView signature) {
  if (publicKey.size() != kEd25519PublicKeySize || signature.size() != kEd25519SignatureSize) {
    return false;
  }
  EnsureSodium();
  return crypto_sign_verify_detached(signature.data(), MessagePtr(message), message.size(),
                                     publicKey.data()) == 0;
}

}  // namespace base::crypto
