// Emptying a private directory of what an earlier run left in it.
//
// The receive store owns its directory outright: whatever is in it when a
// store opens (partial and complete files, the workspace's staged parent
// directories) is what a run killed before its Close left behind. Clearing
// removes every entry beneath the directory and nothing outside it: a link is
// removed itself, never followed; a directory of another file system (a mount
// point) is left alone; a directory is emptied and then removed.
//
// A nested directory's subdirectories are first moved up into the cleared
// directory under fresh names, so no depth of nesting makes the walk hold more
// than two descriptors at once. Failures are ignored: what cannot be removed
// stays for the next open to try again.
#pragma once

#include "companion/internal/platform/file_system.h"

namespace cspbulk {

// Removes every entry beneath the open directory `dirFd`, not the directory.
void ClearDirectoryContent(platform::FileSystem& files, int dirFd);

}  // namespace cspbulk
