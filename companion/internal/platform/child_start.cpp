#include "companion/internal/platform/child_start.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace platform::childstart {
namespace {

// The kernel's sigaction and signal set, all zero: SIG_DFL, no flags, no
// restorer, an empty mask. Larger than the kernel's struct on every
// architecture, as only its leading part is read.
struct KernelSigaction {
  unsigned long words[8];
};
constexpr unsigned long kSigsetBytes = 8;  // the kernel's sigset_t: 64 signals
constexpr int kLastSignal = 64;

[[noreturn]] void Exit() {
  for (;;) ::syscall(SYS_exit_group, 127);
}

[[noreturn]] void Fail(int failFd, int stage) {
  const Failure f{stage, errno};
  [[maybe_unused]] long n = ::syscall(SYS_write, failFd, &f, sizeof f);
  Exit();
}

int ChildMain(void* arg) {
  const Plan& plan = *static_cast<const Plan*>(arg);
  int failFd = plan.failFd;
  int programFd = plan.programFd;
  // The passed file, the failure pipe and the program move above 3 before
  // anything takes their numbers: 3 is the passed file's place in the end.
  long passed = -1;
  if (plan.passFd >= 0) {
    const long high = ::syscall(SYS_fcntl, failFd, F_DUPFD_CLOEXEC, 4);
    if (high < 0) Fail(failFd, kDup2);
    failFd = static_cast<int>(high);
    passed = ::syscall(SYS_fcntl, plan.passFd, F_DUPFD_CLOEXEC, 4);
    if (passed < 0) Fail(failFd, kDup2);
    if (programFd >= 0) {
      const long program = ::syscall(SYS_fcntl, programFd, F_DUPFD_CLOEXEC, 4);
      if (program < 0) Fail(failFd, kDup2);
      programFd = static_cast<int>(program);
    }
  }
  ::syscall(SYS_setpgid, 0, 0);
  ::syscall(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
  // Kept across exec: the orphans of what the child starts are handed to the
  // child, not to init, so they stay below it where KillTree finds them.
  ::syscall(SYS_prctl, PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
  if (::syscall(SYS_getppid) != plan.parent) Exit();
  const KernelSigaction dfl{};
  for (int sig = 1; sig <= kLastSignal; ++sig)
    ::syscall(SYS_rt_sigaction, sig, &dfl, nullptr, kSigsetBytes);  // SIGKILL, SIGSTOP: EINVAL
  const std::uint64_t none = 0;
  ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, kSigsetBytes);
  // The streams may sit on 0..2 already, or on each other's numbers: move
  // them above 2 first, then into place.
  long high[3];
  for (int i = 0; i < 3; ++i) {
    high[i] = ::syscall(SYS_fcntl, plan.streams[i], F_DUPFD_CLOEXEC, 3);
    if (high[i] < 0) Fail(failFd, kDup2);
  }
  for (int i = 0; i < 3; ++i) {
    if (::syscall(SYS_dup3, high[i], i, 0) < 0) Fail(failFd, kDup2);
  }
  if (plan.dir != nullptr && ::syscall(SYS_chdir, plan.dir) != 0) Fail(failFd, kChdir);
  // Everything above the three streams (the failure pipe included) closes on exec.
  if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) != 0) Fail(failFd, kCloseRange);
  if (passed >= 0 && ::syscall(SYS_dup3, passed, 3, 0) < 0) Fail(failFd, kDup2);
  if (programFd >= 0) {
    ::syscall(SYS_execveat, programFd, "", plan.argv, plan.envp, AT_EMPTY_PATH);
    Fail(failFd, kFexecve);
  }
  ::syscall(SYS_execve, plan.argv[0], plan.argv, plan.envp);
  Fail(failFd, kExecve);
}

using CloneFunction = int (*)(int (*)(void*), void*, int, void*, ...);

// The C library's own clone, not a sanitizer's wrapper of it: the thread
// sanitizer's treats every clone as a fork and re-initialises its state in
// the child, which here is the companion's own state.
CloneFunction LibraryClone() {
  static const CloneFunction clone = [] {
    void* library = ::dlopen("libc.so.6", RTLD_LAZY | RTLD_NOLOAD);
    void* symbol = library != nullptr ? ::dlsym(library, "clone") : nullptr;
    return symbol != nullptr ? reinterpret_cast<CloneFunction>(symbol) : &::clone;
  }();
  return clone;
}

}  // namespace

pid_t Start(const Plan& plan, void* stack, std::size_t stackSize) {
  sigset_t all, previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  auto top = reinterpret_cast<std::uintptr_t>(stack) + stackSize;
  top &= ~std::uintptr_t{15};
  const CloneFunction clone = LibraryClone();
  const pid_t pid = clone(ChildMain, reinterpret_cast<void*>(top), CLONE_VM | CLONE_VFORK | SIGCHLD,
                          const_cast<Plan*>(&plan));
  const int cloneErrno = errno;
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  errno = cloneErrno;
  return pid;
}

}  // namespace platform::childstart
