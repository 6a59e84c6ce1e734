// Crash tests: one test of the running test program run again in a child
// process, which kills itself by SIGKILL at the point under test, so that the
// parent can check what the crash left on disk. Only tests include this header.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#if defined(__x86_64__)
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/ucontext.h>

#include <cstddef>
#endif

extern char** environ;

namespace testkit {

// Runs the test `test` ("Suite.Name") of this program in a child with the
// environment variable `name` set to `value` (the child's test skips without
// it), waits for it and succeeds when it ended by SIGKILL.
inline ::testing::AssertionResult RunTestKilledInChild(const std::string& test,
                                                        const std::string& name,
                                                        const std::string& value) {
  std::string self = std::filesystem::read_symlink("/proc/self/exe");
  std::string filter = "--gtest_filter=" + test;
  std::string env = name + "=" + value;
  std::vector<char*> argv{self.data(), filter.data(), nullptr};
  std::vector<char*> envp{env.data()};
  for (char** e = environ; *e != nullptr; ++e) envp.push_back(*e);
  envp.push_back(nullptr);
  // Output still buffered here would otherwise be written twice.
  std::fflush(nullptr);
  pid_t child = 0;
  if (int err = ::posix_spawn(&child, self.c_str(), nullptr, nullptr, argv.data(), envp.data()))
    return ::testing::AssertionFailure() << "posix_spawn: " << err;
  int status = 0;
  if (::waitpid(child, &status, 0) != child) return ::testing::AssertionFailure() << "waitpid";
  if (!WIFSIGNALED(status)) return ::testing::AssertionFailure() << "child status " << status;
  if (WTERMSIG(status) != SIGKILL)
    return ::testing::AssertionFailure() << "child signal " << WTERMSIG(status);
  return ::testing::AssertionSuccess();
}

#if defined(__x86_64__)
#define QS_CAN_KILL_AT_RENAME 1

// Where KillAtRename ends the process.
enum class RenameKill {
  kBefore,  // the rename does not happen
  kAfter,   // the rename has completed; nothing after it runs
};

namespace killdetail {
inline RenameKill& Point() {
  static RenameKill point = RenameKill::kBefore;
  return point;
}
inline void OnRename(int, siginfo_t* info, void* context) {
  if (Point() == RenameKill::kAfter) {
    // The trapped call done as the one renameat2 without flags that the
    // filter lets through; a call with flags cannot be done so and dies
    // before the rename instead.
    const greg_t* r = static_cast<ucontext_t*>(context)->uc_mcontext.gregs;
    if (info->si_syscall == __NR_renameat) {
      ::syscall(__NR_renameat2, r[REG_RDI], r[REG_RSI], r[REG_RDX], r[REG_R10], 0);
    } else if (info->si_syscall == __NR_rename) {
      ::syscall(__NR_renameat2, AT_FDCWD, r[REG_RDI], AT_FDCWD, r[REG_RSI], 0);
    }
  }
  ::kill(::getpid(), SIGKILL);
}
}  // namespace killdetail

// For a crash test's child only (the filter cannot be lifted): from now on
// the first rename of any thread of this process (rename(2), renameat(2),
// which the C library's renameat2 without flags uses, or renameat2(2) with
// flags) ends the process by SIGKILL, before the rename or right after it.
// True when the trap is in place.
inline bool KillAtRename(RenameKill point) {
  killdetail::Point() = point;
  struct sigaction action {};
  action.sa_sigaction = &killdetail::OnRename;
  action.sa_flags = SA_SIGINFO;
  sigemptyset(&action.sa_mask);
  if (::sigaction(SIGSYS, &action, nullptr) != 0) return false;
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_rename, 5, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_renameat, 4, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_renameat2, 0, 2),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[4])),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRAP),
  };
  sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::syscall(__NR_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_TSYNC, &program) == 0;
}
#endif

}  // namespace testkit
