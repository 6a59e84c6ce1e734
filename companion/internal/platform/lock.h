// Byte-range locks owned by an open file description (F_OFD_SETLK).
//
// Such a lock belongs to the descriptor that took it, not to the process, so a
// second open of the same file in the same process is excluded too, and the lock
// goes away when the last descriptor of that open is closed, also when the
// process dies.
#pragma once

#include <sys/types.h>

#include "base/error.h"

namespace platform {

enum class LockMode { kShared, kExclusive };

// Takes, or converts an already held lock on the same descriptor to, `mode` on
// the one byte at `offset`, without waiting. Returns false when another open
// holds a conflicting lock. A conversion from exclusive to shared is atomic.
// Errors: the fcntl failure.
base::Result<bool> TryLockByte(int fd, off_t offset, LockMode mode);

// Takes `mode` on the byte at `offset`, waiting while another open holds a
// conflicting lock. Use it only where the holder is known to be brief.
// Errors: the fcntl failure.
base::Error LockByteWait(int fd, off_t offset, LockMode mode);

// Releases the lock on the byte at `offset`.
base::Error UnlockByte(int fd, off_t offset);

// Whole-object locks (flock) for what byte-range locks cannot hold
// exclusively: a directory never opens for writing. Also owned by the open
// file description and gone with its last descriptor, a crash included;
// independent of the byte-range locks above.

// Takes, or converts an already held one to, `mode` without waiting; false
// when another open holds a conflicting lock. A conversion is not atomic: the
// held lock is dropped first, so another open may take the lock in between,
// and a refused conversion leaves none. Errors: the flock failure.
base::Result<bool> TryLockWhole(int fd, LockMode mode);

// Takes `mode`, waiting while another open holds a conflicting lock. Use it
// only where the holder is known to be brief. Errors: the flock failure.
base::Error LockWholeWait(int fd, LockMode mode);

}  // namespace platform
