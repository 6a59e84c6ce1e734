// Argon2id (version 0x13) through libargon2, which runs several lanes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/bytes.h"
#include "base/error.h"

namespace cspvault {

// Argon2id of `password` and `salt` with `passes` passes over `memoryKiB` KiB in
// `lanes` lanes, giving `outputSize` bytes; no secret key, no associated data.
// Error: "argon2id: <libargon2's reason>" for parameters it refuses or memory it
// cannot get. The library wipes its working memory.
base::Result<base::SecretBytes> Argon2id(base::ByteView password, base::ByteView salt,
                                         std::uint32_t passes, std::uint32_t memoryKiB,
                                         std::uint32_t lanes, std::size_t outputSize);

}  // namespace cspvault
