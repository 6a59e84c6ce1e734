#include "companion/cspopaque/oprf.h"

#include <sodium.h>

#include <algorithm>
#include <string_view>

#include "companion/cspopaque/xmd.h"

namespace cspopaque {
namespace {

base::Bytes WithContext(std::string_view prefix) {
  base::Bytes out = base::ToBytes(prefix);
  base::Bytes context = OprfContextString();
  out.insert(out.end(), context.begin(), context.end());
  return out;
}

std::array<std::uint8_t, 2> U16(std::size_t n) {
  return {static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
}

}  // namespace

base::Bytes OprfContextString() {
  // "OPRFV1-", the mode byte 0x00 (the base mode), "-", the suite identifier.
  constexpr std::string_view kPrefix{"OPRFV1-\0-", 9};
  base::Bytes out(kPrefix.size() + kOprfSuiteIdentifier.size());
  auto next = std::copy(kPrefix.begin(), kPrefix.end(), out.begin());
  std::copy(kOprfSuiteIdentifier.begin(), kOprfSuiteIdentifier.end(), next);
  return out;
}

base::Result<Element> HashToGroup(base::ByteView input) {
  static const base::Bytes dst = WithContext("HashToGroup-");
  auto uniform = ExpandMessageXmdSha512(input, dst, crypto_core_ristretto255_HASHBYTES);
  if (!uniform) return base::Fail(uniform.error());
  Element out;
  crypto_core_ristretto255_from_hash(out.data(), uniform->data());
  return out;
}

base::Result<base::SecretBytes> HashToScalar(base::ByteView input, base::ByteView dst) {
  auto uniform = ExpandMessageXmdSha512(input, dst, 64);
  if (!uniform) return base::Fail(uniform.error());
  return ScalarReduceWide(uniform->view());
}

base::Result<base::SecretBytes> DerivePrivateKey(base::ByteView seed, base::ByteView info) {
  if (seed.size() != kOprfSeedSize || info.size() > 0xffff) return base::Fail(ErrDeriveKeyPair);
  static const base::Bytes dst = WithContext("DeriveKeyPair");
  // deriveInput ‖ counter, built once in a secret buffer: the seed is key material.
  base::SecretBytes input(seed.size() + 2 + info.size() + 1);
  std::uint8_t* p = input.data();
  p = std::copy(seed.begin(), seed.end(), p);
  auto length = U16(info.size());
  p = std::copy(length.begin(), length.end(), p);
  p = std::copy(info.begin(), info.end(), p);
  for (unsigned counter = 0; counter <= 255; ++counter) {
    *p = static_cast<std::uint8_t>(counter);
    auto scalar = HashToScalar(input.view(), dst);
    if (!scalar) return base::Fail(scalar.error());
    if (!ScalarNonZero(scalar->view())) continue;
    return std::move(*scalar);
  }
  return base::Fail(ErrDeriveKeyPair);
}

base::Result<KeyPair> DeriveKeyPair(base::ByteView seed, base::ByteView info) {
  auto scalar = DerivePrivateKey(seed, info);
  if (!scalar) return base::Fail(scalar.error());
  auto pub = ScalarMultBase(scalar->view());
  if (!pub) return base::Fail(pub.error());
  return KeyPair{std::move(*scalar), *pub};
}

base::Result<Element> BlindEvaluate(base::ByteView privateKey, base::ByteView blindedElement) {
  auto element = DecodeElement(blindedElement);
  if (!element) return base::Fail(element.error());
  return BlindEvaluate(privateKey, *element);
}

base::Result<Element> BlindEvaluate(base::ByteView privateKey, const Element& blindedElement) {
  return ScalarMult(privateKey, blindedElement);
}

base::Result<Blinded> Blind(base::ByteView input, base::Random& random) {
  base::SecretBytes blind = RandomScalar(random);
  auto inputElement = HashToGroup(input);
  if (!inputElement) return base::Fail(inputElement.error());
  // from_hash never yields a non-canonical encoding; the identity is refused here.
  auto decoded = DecodeElement(*inputElement);
  if (!decoded) return base::Fail(ErrOprfInvalidInput);
  auto blinded = ScalarMult(blind.view(), *decoded);
  if (!blinded) return base::Fail(blinded.error());
  return Blinded{std::move(blind), *blinded};
}

base::Result<base::SecretBytes> Finalize(base::ByteView input, base::ByteView blind,
                                         base::ByteView evaluatedElement) {
  auto evaluated = DecodeElement(evaluatedElement);
  if (!evaluated) return base::Fail(evaluated.error());
  auto inverse = ScalarInvert(blind);
  if (!inverse) return base::Fail(inverse.error());
  auto unblinded = ScalarMult(inverse->view(), *evaluated);
  if (!unblinded) return base::Fail(unblinded.error());
  if (input.size() > 0xffff) return base::Fail(ErrOprfInvalidInput);
  auto inputLength = U16(input.size());
  auto elementLength = U16(unblinded->size());
  base::crypto::Digest64 digest = base::crypto::Sha512(
      {inputLength, input, elementLength, *unblinded, base::AsBytes("Finalize")});
  base::SecretBytes out(digest);
  base::Wipe(digest);
  base::Wipe(*unblinded);
  return out;
}

}  // namespace cspopaque
