#include "base/x25519.h"

#include <sodium.h>

#include <cstdlib>

#include "base/ct.h"

namespace base::crypto {
namespace {

// Safe to call from any entry point, whether or not SystemRandom() ran first.
void EnsureSodium() {
  static const bool ready = sodium_init() >= 0;
  if (!ready) std::abort();
}

}  // namespace

static_assert(crypto_scalarmult_curve25519_BYTES == kX25519KeySize);
static_assert(crypto_scalarmult_curve25519_SCALARBYTES == kX25519KeySize);

void PrintTo(const X25519KeyPair& pair, std::ostream* os) {
  *os << "X25519 key pair " << ToHex(pair.publicKey) << " [redacted]";
}

std::ostream& operator<<(std::ostream& os, const X25519KeyPair& pair) {
  PrintTo(pair, &os);
  return os;
}

X25519KeyPair X25519Generate(Random& random) {
  EnsureSodium();
  X25519KeyPair pair{SecretBytes(kX25519KeySize), {}};
  random.Fill(pair.privateKey.mutable_view());
  crypto_scalarmult_curve25519_base(pair.publicKey.data(), pair.privateKey.data());
  return pair;
}

Result<std::array<std::uint8_t, 32>> X25519PublicKey(ByteView privateKey) {
  if (privateKey.size() != kX25519KeySize) return Fail(ErrX25519KeySize);
  EnsureSodium();
  std::array<std::uint8_t, 32> publicKey;
  crypto_scalarmult_curve25519_base(publicKey.data(), privateKey.data());
  return publicKey;
}

Result<SecretBytes> X25519(ByteView privateKey, ByteView peerPublic) {
  if (privateKey.size() != kX25519KeySize || peerPublic.size() != kX25519KeySize) {
    return Fail(ErrX25519KeySize);
  }
  EnsureSodium();
  SecretBytes shared(kX25519KeySize);
  // libsodium refuses low-order points itself (-1); the zero check keeps the
  // contract whichever implementation it picked.
  if (crypto_scalarmult_curve25519(shared.data(), privateKey.data(), peerPublic.data()) != 0 ||
      IsAllZero(shared.view())) {
    return Fail(ErrX25519LowOrder);
  }
  return shared;
}

}  // namespace base::crypto
