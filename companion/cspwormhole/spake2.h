// SPAKE2 in the symmetric form the Magic Wormhole clients use, over the
// Ed25519 group, byte for byte as the python "spake2" package's
// SPAKE2_Symmetric (0.8):
//   - password scalar: HKDF-SHA256(salt "", ikm password, info "SPAKE2 pw")
//     to 48 bytes, read big-endian, reduced mod L;
//   - blinding point S: the package's arbitrary element for the seed
//     "symmetric" (HKDF to 48 bytes with info "SPAKE2 arbitrary element",
//     big-endian mod p, the first y upwards that is on the curve, x even,
//     multiplied by the cofactor 8);
//   - secret scalar x: 64 bytes of entropy, big-endian, mod L;
//   - message: "S" ‖ encode(x·B + pw·S);
//   - K = x·(Y − pw·S) for the peer's element Y (refused when it is not a
//     point of the prime-order group, or equals our own element);
//   - key: SHA-256(SHA-256(pw) ‖ SHA-256(id) ‖ the two elements in byte
//     order ‖ encode(K)).
// Point and scalar arithmetic is libsodium's; the field square root needed
// once for S uses OpenSSL's big numbers.
#pragma once

#include <array>
#include <cstdint>

#include "base/bytes.h"
#include "base/error.h"
#include "base/random.h"

namespace cspwormhole {

inline const base::FixedError ErrSpake2{"SPAKE2 key agreement failed"};

using Point = std::array<std::uint8_t, 32>;

// The blinding point S, computed once.
const Point& Spake2BlindingPoint();

class Spake2Symmetric {
 public:
  // Draws the secret scalar from 64 bytes of `random`. `password` and `id`
  // are copied.
  Spake2Symmetric(base::ByteView password, base::ByteView id, base::Random& random);
  Spake2Symmetric(const Spake2Symmetric&) = delete;
  Spake2Symmetric& operator=(const Spake2Symmetric&) = delete;

  // The 33-byte outbound message ("S" and the element); empty when the
  // scalar arithmetic failed (then Finish fails too).
  const base::Bytes& Message() const { return message_; }

  // The 32-byte shared key from the peer's 33-byte message. ErrSpake2 for a
  // message of another side or length, an element outside the group, a
  // reflection of our own message, or a failed operation. Once only.
  base::Result<base::SecretBytes> Finish(base::ByteView inbound);

 private:
  base::SecretBytes password_;
  base::Bytes id_;
  base::SecretBytes pwScalar_;  // 32 bytes, little-endian
  base::SecretBytes xScalar_;   // 32 bytes, little-endian
  base::Bytes message_;
  bool finished_ = false;
};

}  // namespace cspwormhole
