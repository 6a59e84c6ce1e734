#include "companion/cspopaque/group.h"

#include <sodium.h>

#include "base/ct.h"

namespace cspopaque {
namespace {

// The group order L = 2^252 + 27742317777372353535851937790883648493, little-endian.
constexpr std::uint8_t kOrder[32] = {
    0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};

bool EnsureSodium() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

}  // namespace

bool ScalarCanonical(base::ByteView scalar) {
  if (scalar.size() != kScalarSize) return false;
  // Constant-time scalar < L: subtract L from the most significant byte down and
  // keep the borrow of the first byte that differs.
  unsigned int lessThan = 0;
  unsigned int equalSoFar = 1;
  for (int i = 31; i >= 0; --i) {
    unsigned int a = scalar[i];
    unsigned int b = kOrder[i];
    unsigned int lt = ((a - b) >> 8) & 1;  // a < b
    unsigned int eq = (((a ^ b) - 1) >> 8) & 1;
    lessThan |= equalSoFar & lt;
    equalSoFar &= eq;
  }
  return lessThan == 1;
}

bool ScalarNonZero(base::ByteView scalar) {
  bool canonical = ScalarCanonical(scalar);
  bool zero = base::crypto::IsAllZero(scalar);
  return canonical & !zero;
}

base::Result<Element> DecodeElement(base::ByteView encoded) {
  EnsureSodium();
  if (encoded.size() != kElementSize) return base::Fail(ErrInvalidElement);
  // The identity encodes as 32 zero bytes and only so; libsodium accepts it as a
  // valid point, the protocols here do not.
  if (base::crypto::IsAllZero(encoded)) return base::Fail(ErrInvalidElement);
  if (crypto_core_ristretto255_is_valid_point(encoded.data()) != 1)
    return base::Fail(ErrInvalidElement);
  Element out;
  std::copy(encoded.begin(), encoded.end(), out.begin());
  return out;
}

base::Result<Element> ScalarMultBase(base::ByteView scalar) {
  EnsureSodium();
  if (!ScalarNonZero(scalar)) return base::Fail(ErrInvalidScalar);
  Element out;
  if (crypto_scalarmult_ristretto255_base(out.data(), scalar.data()) != 0)
    return base::Fail(ErrIdentityResult);
  return out;
}

base::Result<Element> ScalarMult(base::ByteView scalar, const Element& element) {
  EnsureSodium();
  if (!ScalarNonZero(scalar)) return base::Fail(ErrInvalidScalar);
  Element out;
  if (crypto_scalarmult_ristretto255(out.data(), scalar.data(), element.data()) != 0) {
    base::Wipe(out);
    return base::Fail(ErrIdentityResult);
  }
  return out;
}

base::SecretBytes ScalarReduceWide(base::ByteView wide64) {
  EnsureSodium();
  base::SecretBytes wide(wide64);  // libsodium wants exactly 64 readable bytes
  base::SecretBytes out(kScalarSize);
  if (wide.size() == crypto_core_ristretto255_NONREDUCEDSCALARBYTES)
    crypto_core_ristretto255_scalar_reduce(out.data(), wide.data());
  return out;
}

base::Result<base::SecretBytes> ScalarInvert(base::ByteView scalar) {
  EnsureSodium();
  if (!ScalarNonZero(scalar)) return base::Fail(ErrInvalidScalar);
  base::SecretBytes out(kScalarSize);
  if (crypto_core_ristretto255_scalar_invert(out.data(), scalar.data()) != 0)
    return base::Fail(ErrInvalidScalar);
  return out;
}

base::SecretBytes ScalarMul(base::ByteView a, base::ByteView b) {
  EnsureSodium();
  base::SecretBytes out(kScalarSize);
  if (a.size() == kScalarSize && b.size() == kScalarSize)
    crypto_core_ristretto255_scalar_mul(out.data(), a.data(), b.data());
  return out;
}

base::SecretBytes RandomScalar(base::Random& random) {
  base::SecretBytes out(kScalarSize);
  do {
    random.Fill(out.mutable_view());
    out.data()[31] &= 0x0f;
  } while (base::crypto::IsAllZero(out.view()));
  return out;
}

}  // namespace cspopaque
