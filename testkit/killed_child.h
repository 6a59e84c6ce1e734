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
#include <optional>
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

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#endif

extern char** environ;

namespace testkit {

// Runs the test `test` ("Suite.Name") of this program in a child with the
// environment variable `name` set to `value` (the child's test skips without
// it), waits for it and succeeds when it ended by SIGKILL.
inline ::testing::AssertionResult RunTestKilledInChild(const std::string& test,
                                                       const std::string& name,
                                                       const std::string& value);

// How a child run by RunTestInChild ended.
struct ChildEnd {
  bool killed = false;  // by SIGKILL
  int exitCode = -1;    // when it exited
  int status = 0;       // waitpid's status
};

// Runs the test as RunTestKilledInChild does and reports how the child ended;
// nullopt when it could not be started or waited for.
inline std::optional<ChildEnd> RunTestInChild(const std::string& test, const std::string& name,
                                              const std::string& value) {
  std::string self = std::filesystem::read_symlink("/proc/self/exe");
  std::string filter = "--gtest_filter=" + test;
  std::string env = name + "=" + value;
  std::vector<char*> argv{self.data(), filter.data(), nullptr};
  std::vector<char*> envp{env.data()};
  for (char** e = environ; *e != nullptr; ++e) envp.push_back(*e);
  envp.push_back(nullptr);
  std::fflush(nullptr);
  pid_t child = 0;
  if (::posix_spawn(&child, self.c_str(), nullptr, nullptr, argv.data(), envp.data()) != 0)
    return std::nullopt;
  int status = 0;
  if (::waitpid(child, &status, 0) != child) return std::nullopt;
  ChildEnd end;
  end.status = status;
  end.killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  if (WIFEXITED(status)) end.exitCode = WEXITSTATUS(status);
  return end;
}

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
  struct sigaction action{};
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

#define QS_CAN_KILL_AT_FILE_CALL 1

namespace killdetail {
// The sixth argument of a call the trap makes itself; no trapped call uses
// that argument, and the filter lets such a call through.
inline constexpr std::uint32_t kReissued = 0x51534b4cu;
inline std::atomic<long>& FileCallsLeft() {
  static std::atomic<long> left{0};
  return left;
}
inline void OnFileCall(int, siginfo_t* info, void* context) {
  if (FileCallsLeft().fetch_sub(1) <= 1) ::kill(::getpid(), SIGKILL);
  greg_t* r = static_cast<ucontext_t*>(context)->uc_mcontext.gregs;
  const int saved = errno;
  const long rc = ::syscall(info->si_syscall, r[REG_RDI], r[REG_RSI], r[REG_RDX], r[REG_R10],
                            r[REG_R8], static_cast<long>(kReissued));
  r[REG_RAX] = rc < 0 ? -errno : rc;
  errno = saved;
}
}  // namespace killdetail

// For a crash test's child only (the filter cannot be lifted): from now on
// every call of any thread of this process that changes files (open, write,
// flush, rename, unlink, truncate, mode change, directory creation, link) is
// counted, and the process ends by SIGKILL right before the `n`-th one (n >= 1)
// runs. Running the child with n = 1, 2, ... until it no longer dies kills it
// at every point between two such calls. True when the trap is in place.
inline bool KillAtFileCall(long n) {
  killdetail::FileCallsLeft() = n;
  struct sigaction action{};
  action.sa_sigaction = &killdetail::OnFileCall;
  action.sa_flags = SA_SIGINFO;
  sigemptyset(&action.sa_mask);
  if (::sigaction(SIGSYS, &action, nullptr) != 0) return false;
  const std::uint32_t calls[] = {
      __NR_open,    __NR_openat,   __NR_creat,     __NR_write,     __NR_pwrite64, __NR_writev,
      __NR_pwritev, __NR_fsync,    __NR_fdatasync, __NR_rename,    __NR_renameat, __NR_renameat2,
      __NR_unlink,  __NR_unlinkat, __NR_truncate,  __NR_ftruncate, __NR_fchmod,   __NR_fchmodat,
      __NR_chmod,   __NR_mkdir,    __NR_mkdirat,   __NR_link,      __NR_linkat,   __NR_fallocate,
  };
  constexpr std::size_t k = sizeof calls / sizeof calls[0];
  std::vector<sock_filter> filter = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
  };
  for (std::size_t j = 0; j < k; ++j)
    filter.push_back(
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, calls[j], static_cast<unsigned char>(k - j), 0));
  filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  // The low word of the sixth argument (little-endian).
  filter.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[5])));
  filter.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, killdetail::kReissued, 0, 1));
  filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRAP));
  sock_fprog program{static_cast<unsigned short>(filter.size()), filter.data()};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::syscall(__NR_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_TSYNC, &program) == 0;
}
#endif

}  // namespace testkit
