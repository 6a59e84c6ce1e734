// The stable hash of one entry inside an open directory.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/error.h"
#include "base/hash.h"
#include "companion/cmd/qs-companion/nativepackage/native_package.h"

namespace nativepackage {

struct RawFileHash {
  base::crypto::Digest32 digest;
  std::uint64_t bytes = 0;
};

// True when `hex` is the lower-case hexadecimal text of `digest`; takes the
// same time wherever they differ.
bool digestMatchesHex(const base::crypto::Digest32& digest, std::string_view hex);

// The entry turned out not to be a regular file of the expected size (a link
// gives this too), or could not be opened because it is gone.
inline const base::FixedError ErrEntryMetadata{"entry is no regular file of its size"};
inline const base::FixedError ErrEntryUnavailable{"entry unavailable"};

// hashBoundedProductFile of `name` inside `dirFd` (AT_FDCWD for a path),
// opened without following a final link. With `expectedSize`, the status of
// the open file must also show a regular file of that size before anything
// is read (else ErrEntryMetadata; ErrEntryUnavailable when the open or the
// status fails for a missing entry).
base::Result<RawFileHash> hashBoundedAt(int dirFd, const char* name, std::uint64_t limit,
                                        std::optional<std::int64_t> expectedSize = std::nullopt);

}  // namespace nativepackage
