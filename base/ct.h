// Constant-time comparisons for secrets, MACs, digests and identifiers.
#pragma once

#include "base/bytes.h"

namespace base::crypto {

// True when `a` and `b` hold the same bytes. The time taken depends only on the
// lengths: different lengths give false at once (lengths are not secret).
bool ConstantTimeEqual(ByteView a, ByteView b);

// True when every byte of `a` is zero (also for an empty `a`), in time that
// depends only on the length.
bool IsAllZero(ByteView a);

}  // namespace base::crypto
