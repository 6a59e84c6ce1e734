// How StartChild (child_process.h) starts a child: what the child runs from
// its start to its program, and the call that starts it.
//
// The child is started as posix_spawn starts one: clone with CLONE_VM and
// CLONE_VFORK, on a stack of its own, the starting thread suspended until
// the child has exec'd or exited. A fork would copy the page tables of the
// whole companion while holding its memory map, and every other thread that
// touches memory meanwhile (a timer callback, a connection's reader) would
// wait for it; on a large, loaded process that is tens of milliseconds.
//
// Sharing the memory, the child writes nothing but its own stack (and the
// starting thread's errno) and makes raw system calls only: no allocation,
// no state of the C library, no sanitizer's interceptor (one would record
// the child's calls as the companion's). This file is built without
// sanitizer instrumentation for the same reason (CMakeLists.txt), and calls
// the C library's clone past any sanitizer's wrapper.
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace platform::childstart {

// What the child writes to the failure pipe before it exits with 127.
struct Failure {
  int stage;  // a Stage
  int code;   // the errno of the call that failed
};
enum Stage : int { kDup2, kChdir, kExecve, kCloseRange, kFexecve };
inline constexpr const char* kStageNames[] = {"dup2", "chdir", "execve", "close_range", "fexecve"};
inline constexpr int kStageCount = 5;

// Everything the child reads; it lives on the starting thread's stack, which
// stays put while the child runs.
struct Plan {
  pid_t parent = -1;              // the companion's process id, to catch a parent already gone
  int failFd = -1;                // close-on-exec write end of the failure pipe
  int streams[3] = {-1, -1, -1};  // what becomes 0, 1 and 2 (close-on-exec descriptors)
  const char* dir = nullptr;      // working directory, or none
  int programFd = -1;             // >= 0: started with execveat on it, else argv[0]
  int passFd = -1;                // >= 0: becomes descriptor 3, kept open across the exec
  char* const* argv = nullptr;
  char* const* envp = nullptr;
};

// In the child: leads a new process group, gets PR_SET_PDEATHSIG SIGKILL
// (exits at once when the parent already ended), becomes a subreaper
// (PR_SET_CHILD_SUBREAPER, kept across exec), sets every signal to its
// default action and an empty mask, puts the streams on 0..2, changes
// directory, marks every other descriptor close-on-exec (puts passFd on 3,
// open across the exec) and execs. On a
// failure it writes a Failure and exits with 127.
//
// In the caller: every signal is blocked from the clone until the child has
// reset its handlers (a handler of the companion must never run in the
// child), then the caller's mask is restored. `stack` is `stackSize` bytes
// of writable memory that nothing else uses until this returns. Returns the
// child's id, or -1 with errno set by clone.
pid_t Start(const Plan& plan, void* stack, std::size_t stackSize);

}  // namespace platform::childstart
