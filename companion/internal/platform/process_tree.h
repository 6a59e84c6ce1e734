// What a child started, found through /proc, for a clean-up that must end it
// even after it left the child's process group (setsid, setpgid).
//
// Two ways lead to such a process. While the child lives it stays below it:
// every child is a subreaper (child_start.h), so the orphans of its own
// children are handed to it, never to init. Once the child has ended, what
// it left is found by what it holds: a descriptor of the child's output
// pipes can only have come from the child.
//
// Each process is signalled through a pidfd opened and checked again after
// the lookup, so a process id that was freed and taken by an unrelated
// process meanwhile is never signalled. These read /proc: never call them
// from a timer callback.
#pragma once

#include <sys/types.h>

#include <span>
#include <vector>

namespace platform {

// The live processes below `pid` (not `pid` itself), read from
// /proc/PID/task/TID/children, parents before their children. Zombies are
// left out. Empty when `pid` is gone or /proc cannot be read.
std::vector<pid_t> LiveDescendants(pid_t pid);

// SIGKILL to every live process below `pid`, round after round (a process
// may start another before its signal lands) until none is left or 64
// rounds have passed; `pid` itself is not signalled.
void KillDescendants(pid_t pid);

// The pipe a descriptor belongs to, as /proc names it ("pipe:[INODE]"): its
// inode, 0 when `fd` is no pipe.
ino_t PipeInode(int fd);

// SIGKILL to every other process of this user that holds a descriptor of
// one of the pipes `inodes` names, round after round as KillDescendants.
void KillPipeHolders(std::span<const ino_t> inodes);

}  // namespace platform
