// The key-stretching functions of the OPAQUE configurations (configuration.h).
//
// The client stretches its OPRF output before deriving the randomized password
// (RFC 9807 section 5.3.1): randomized_password = Extract("", y ‖ Stretch(y)).
// The server never stretches, so only a client needs this.
//
// Argon2id here is RFC 9807's form with the bootstrap's parameters: 16 zero
// salt bytes, an Nh = 64-byte output, 3 passes over 64 MiB in 4 lanes, version
// 0x13, no secret and no associated data. The controller stretches the same
// way, so these numbers are part of the protocol.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/bytes.h"
#include "base/error.h"
#include "companion/cspopaque/configuration.h"

namespace cspopaque {

inline constexpr std::uint32_t kArgon2idPasses = 3;
inline constexpr std::uint32_t kArgon2idMemoryKiB = 65536;
inline constexpr std::uint32_t kArgon2idLanes = 4;
inline constexpr std::size_t kArgon2idSaltSize = 16;
inline constexpr std::size_t kArgon2idOutputSize = 64;

// Stretch(input) for `ksf`: a copy of `input` for the identity function, the
// Argon2id above otherwise. Errors: the Argon2id wrapper's ("argon2id: ...",
// for memory it cannot get).
base::Result<base::SecretBytes> Stretch(KsfId ksf, base::ByteView input);

}  // namespace cspopaque
