// The OPRF of RFC 9497 in its base mode (modeOPRF, 0x00) with the suite
// ristretto255-SHA512: hashing to the group and to scalars, DeriveKeyPair,
// BlindEvaluate for the server and Blind/Finalize for a client.
#pragma once

#include <string_view>

#include "base/bytes.h"
#include "base/error.h"
#include "base/hash.h"
#include "base/random.h"
#include "companion/cspopaque/group.h"

namespace cspopaque {

inline constexpr std::string_view kOprfSuiteIdentifier = "ristretto255-SHA512";
inline constexpr std::size_t kOprfSeedSize = 32;  // Ns: DeriveKeyPair's seed

inline const base::FixedError ErrDeriveKeyPair{"OPRF DeriveKeyPair failed"};
inline const base::FixedError ErrOprfInvalidInput{"OPRF input maps to the identity element"};

// "OPRFV1-" ‖ 0x00 ‖ "-" ‖ "ristretto255-SHA512".
base::Bytes OprfContextString();

// hash_to_ristretto255 with DST "HashToGroup-" ‖ context string.
base::Result<Element> HashToGroup(base::ByteView input);

// expand_message_xmd(input, dst, 64) read as a little-endian integer modulo the
// order. `dst` is "HashToScalar-" ‖ context string unless a caller such as
// DeriveKeyPair names its own.
base::Result<base::SecretBytes> HashToScalar(base::ByteView input, base::ByteView dst);

struct KeyPair {
  base::SecretBytes privateKey;  // 32-byte non-zero scalar
  Element publicKey;
};

// RFC 9497 section 3.2: deterministic key pair from a 32-byte seed and public
// `info` (at most 65535 bytes). Errors: ErrDeriveKeyPair for a seed that is not
// 32 bytes, an oversized info, or 256 zero scalars in a row.
base::Result<KeyPair> DeriveKeyPair(base::ByteView seed, base::ByteView info);

// The private key of DeriveKeyPair(seed, info) without its public key, for a
// caller that only evaluates with it (the server's per-credential OPRF key).
// Same errors.
base::Result<base::SecretBytes> DerivePrivateKey(base::ByteView seed, base::ByteView info);

// The server's evaluation: key × blinded element. The blinded element is decoded
// here (ErrInvalidElement for a non-canonical encoding or the identity);
// ErrInvalidScalar for a bad key.
base::Result<Element> BlindEvaluate(base::ByteView privateKey, base::ByteView blindedElement);
// The same for an element that was decoded already (DecodeElement, as the
// message parsers do): nothing is decoded a second time.
base::Result<Element> BlindEvaluate(base::ByteView privateKey, const Element& blindedElement);

// Client side, for tests and test peers.
struct Blinded {
  base::SecretBytes blind;
  Element blindedElement;
};

// Blind: a random blind from `random` (see RandomScalar) times HashToGroup(input).
// ErrOprfInvalidInput when the input hashes to the identity.
base::Result<Blinded> Blind(base::ByteView input, base::Random& random);

// Finalize: Hash(len ‖ input ‖ len ‖ blind⁻¹ × evaluated ‖ "Finalize"). The
// evaluated element is decoded here (ErrInvalidElement).
base::Result<base::SecretBytes> Finalize(base::ByteView input, base::ByteView blind,
                                         base::ByteView evaluatedElement);

}  // namespace cspopaque
