// ristretto255 scalars and elements for the OPRF and the 3DH key exchange.
//
// Elements travel as their 32-byte canonical encoding (Element). Decoding refuses
// non-canonical encodings and the identity element, so every Element that comes out
// of this file is a valid non-identity group element. Scalars are secrets and live
// in base::SecretBytes (32 bytes, little-endian, canonical: below the group order).
#pragma once

#include <array>
#include <cstdint>

#include "base/bytes.h"
#include "base/error.h"
#include "base/random.h"

namespace cspopaque {

inline constexpr std::size_t kScalarSize = 32;
inline constexpr std::size_t kElementSize = 32;

using Element = std::array<std::uint8_t, kElementSize>;

inline const base::FixedError ErrInvalidElement{"invalid ristretto255 element"};
inline const base::FixedError ErrInvalidScalar{"invalid ristretto255 scalar"};
inline const base::FixedError ErrIdentityResult{
    "ristretto255 operation produced the identity element"};

// True when `scalar` is 32 bytes encoding an integer below the group order. Runs in
// time that depends only on the length.
bool ScalarCanonical(base::ByteView scalar);

// True when `scalar` is canonical and not zero (constant time).
bool ScalarNonZero(base::ByteView scalar);

// Decodes an element received from a peer or from storage: 32 bytes, canonical,
// not the identity. Error: ErrInvalidElement.
base::Result<Element> DecodeElement(base::ByteView encoded);

// scalar × base point. `scalar` must be canonical and non-zero: ErrInvalidScalar.
base::Result<Element> ScalarMultBase(base::ByteView scalar);

// scalar × element, for a decoded element. ErrInvalidScalar for a bad scalar,
// ErrIdentityResult when the product is the identity (never for a valid pair, but
// the shared secret of a key exchange is checked all the same).
base::Result<Element> ScalarMult(base::ByteView scalar, const Element& element);

// The scalar of a 64-byte little-endian integer reduced modulo the group order.
base::SecretBytes ScalarReduceWide(base::ByteView wide64);

// Inverse and product modulo the group order. Invert fails on zero (ErrInvalidScalar).
base::Result<base::SecretBytes> ScalarInvert(base::ByteView scalar);
base::SecretBytes ScalarMul(base::ByteView a, base::ByteView b);

// A uniformly random non-zero scalar drawn from `random`: 32 bytes with the top four
// bits cleared (the order is 2^252 plus a 125-bit value, so this is the RFC 9497
// shortcut of section 4.7.1), drawn again while zero. A scripted source that hands
// out a canonical scalar below 2^252 gets exactly that scalar back.
base::SecretBytes RandomScalar(base::Random& random);

}  // namespace cspopaque
