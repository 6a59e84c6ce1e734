// The stable hash of one entry inside an open directory.
#pragma once

#include <cstdint>

#include "base/error.h"
#include "companion/cmd/qs-companion/nativepackage/native_package.h"

namespace nativepackage {

// hashBoundedProductFile of `name` inside `dirFd` (AT_FDCWD for a path),
// opened without following a final link.
base::Result<FileHash> hashBoundedAt(int dirFd, const char* name, std::uint64_t limit);

}  // namespace nativepackage
