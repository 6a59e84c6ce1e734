// Child processes the companion starts (the packaged core, dialog and media
// workers): the Linux stand-in for job objects and hidden-window creation.
//
// A child gets exactly the argv, the environment and the working directory
// given, its three standard streams each from a pipe the owner keeps, from
// /dev/null or a copy of a descriptor the owner gives, and no other
// descriptor of the companion. It leads a process group of its own (setpgid
// in the child and again in the parent, so the group exists whichever runs
// first), its signal mask is empty and every signal has
// its default action, and it gets PR_SET_PDEATHSIG SIGKILL: the kernel sends
// that when the *thread* that started it ends, so every child is started by
// one spawner thread that lives as long as the process, never by a pool
// thread. It is started as posix_spawn starts one, sharing the companion's
// memory until it execs (child_start.h): no copy of the process's page
// tables holds up the companion's other threads.
// A parent that ended before the child set the signal is caught by comparing
// getppid with the parent's id.
//
// Exec failure (and a failed dup2 or chdir before it) is reported by
// StartChild itself, through a close-on-exec pipe the child writes its errno
// to.
//
// The child is observed with waitid(WNOWAIT): WaitExit returns once the
// leader has exited but leaves it unreaped, so its id (and with it the group
// id) cannot be taken by another process until Reap; KillGroup therefore
// always reaches the group the owner started, or nothing.
//
// Every child is a subreaper (PR_SET_CHILD_SUBREAPER): the orphans of what
// it starts are handed to it, so while it lives everything it started stays
// below it, also what left its group (setsid, setpgid). KillTree ends all of
// that; KillGroup only the group.
//
// Limits: a grandchild that calls setsid (or setpgid) leaves the group and
// escapes KillGroup; once the child itself has ended, what it left goes to
// init and escapes KillTree too (process_tree.h finds it only by a pipe it
// holds); one that keeps a pipe end open keeps that stream open.
#pragma once

#include <sys/types.h>

#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "companion/internal/platform/fd.h"

namespace platform {

enum class ChildStream {
  kPipe,     // a pipe whose other end the owner gets
  kDevNull,  // /dev/null (read for stdin, write for stdout and stderr)
  kGiven,    // a copy of the owner's descriptor in ChildSpec's inFd, outFd or errFd
};

// The descriptor number of ChildSpec::passFd in the child.
inline constexpr int kPassedFd = 3;

struct ChildSpec {
  std::vector<std::string> argv;         // argv[0] is the program's full path; not searched
  std::vector<std::string> environment;  // "NAME=value", exactly these
  std::string workingDirectory;          // empty: the companion's own
  // When set (>= 0, not owned): the open program file that runs, started with
  // fexecve, so the file that was opened and checked is the one that runs
  // even if its path is replaced meanwhile; argv[0] then only names it. The
  // descriptor closes on exec, so it must be a binary, not a "#!" script
  // (whose interpreter would find it closed).
  int programFd = -1;
  // When set (>= 0, not owned): an open file the child inherits as its
  // descriptor 3 (kPassedFd), the only one besides the streams. A script the
  // program reads is handed over so, named "/dev/fd/3" in argv: the child
  // reads the very file that was opened and checked, whatever the path holds
  // by then.
  int passFd = -1;
  ChildStream in = ChildStream::kDevNull;
  ChildStream out = ChildStream::kDevNull;
  ChildStream err = ChildStream::kDevNull;
  // The owner's descriptors for kGiven (not owned; the child gets a copy).
  int inFd = -1;
  int outFd = -1;
  int errFd = -1;
};

// How the leader ended.
struct ChildExit {
  bool exited = false;  // true: exit `code`; false: killed by `signal`
  int code = 0;
  int signal = 0;
  // No error for exit status 0; else "exit status N" or "signal: NAME".
  base::Error AsError() const;
};

class Child {
 public:
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // Kills the tree (KillTree) and reaps the leader unless Reap already ran.
  ~Child();

  pid_t pid() const { return pid_; }

  // The owner's ends of the streams given kPipe (invalid otherwise). The owner
  // may take them (std::move) and close them when it likes.
  Fd& stdinPipe() { return stdin_; }
  Fd& stdoutPipe() { return stdout_; }
  Fd& stderrPipe() { return stderr_; }

  // Blocks until the leader has exited, leaving it unreaped. May be called
  // from any thread, more than once; a failure of waitid is returned.
  std::expected<ChildExit, base::Error> WaitExit();

  // SIGKILL to the whole group. Does nothing once the leader is reaped.
  void KillGroup();

  // SIGKILL to everything the leader started and to the group: the leader is
  // stopped (SIGSTOP), so it starts nothing more, every live process below it
  // is killed (process_tree.h: KillDescendants), then the group. Reads /proc,
  // so never from a timer callback. Does nothing once the leader is reaped.
  void KillTree();

  // Waits for the leader and reaps it; later calls return the same result.
  // After it, KillGroup does nothing.
  std::expected<ChildExit, base::Error> Reap();

 private:
  friend std::expected<std::unique_ptr<Child>, base::Error> StartChild(const ChildSpec& spec);
  Child() = default;

  pid_t pid_ = -1;
  Fd stdin_, stdout_, stderr_;
  std::mutex mu_;  // guards reaped_ and exit_: no signal after the id is free
  bool reaped_ = false;
  std::expected<ChildExit, base::Error> exit_;
};

// Starts the child described by `spec`. Errors: "child program path
// required" for an empty argv; the system call that failed (fcntl for a
// kGiven descriptor that cannot be copied), with its errno
// (pipe2, open, clone, or dup2/chdir/execve/fexecve in the child), the child
// then already reaped.
std::expected<std::unique_ptr<Child>, base::Error> StartChild(const ChildSpec& spec);

inline const base::FixedError ErrChildProgramRequired{"child program path required"};

}  // namespace platform
