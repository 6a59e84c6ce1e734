// Emptying a private directory of what an earlier run left in it.
//
// When a store opens alone on its directory, the partial and complete files
// and the workspace's staged parent directories there were left by a run
// killed before its Close. Clearing takes only entries under the names made
// there ("<64 hex>.partial", "<64 hex>.complete", ".qs-upload-<32 hex>.tmp",
// and ".qs-clear-<n>" of an interrupted clear), each whole; any other entry
// stays with all it holds, so a directory the store was pointed at that is
// not its own loses nothing of its owner's. A link is removed itself, never
// followed; a mount point (another file system, or a bind mount) is left alone;
// a directory is emptied and then removed.
//
// A nested directory's subdirectories are first moved up into the cleared
// directory under fresh names, so no depth of nesting makes the walk hold more
// than two descriptors at once. Failures are ignored: what cannot be removed
// stays for the next open to try again.
#pragma once

#include "companion/internal/platform/file_system.h"

namespace cspbulk {

// Removes the entries under those names beneath the open directory `dirFd`.
void ClearDirectoryContent(platform::FileSystem& files, int dirFd);

}  // namespace cspbulk
