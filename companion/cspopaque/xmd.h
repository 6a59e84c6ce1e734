// expand_message_xmd with SHA-512 (RFC 9380, section 5.3.1): the uniform byte
// expander behind hashing to ristretto255 and to scalars.
#pragma once

#include <cstddef>

#include "base/bytes.h"
#include "base/error.h"

namespace cspopaque {

inline const base::FixedError ErrExpandMessage{"expand_message_xmd parameters out of range"};

// `length` uniform bytes from `msg` under the domain separation tag `dst`. The
// output may be key material, so it is returned as a secret. Errors:
// ErrExpandMessage when `length` is 0, above 255 * 64 or above 65535, or `dst`
// is longer than 255 bytes (the oversize-DST reduction is not needed by any tag
// used here, so such tags are refused rather than hashed).
base::Result<base::SecretBytes> ExpandMessageXmdSha512(base::ByteView msg, base::ByteView dst,
                                                       std::size_t length);

}  // namespace cspopaque
