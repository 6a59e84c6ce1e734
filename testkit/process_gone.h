// Waiting for a process that is not the caller's child to end, and telling
// whether one has been killed.
#pragma once

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace testkit {

// Returns once process `pid` has ended (at once when it is already gone). The
// wait is on a process descriptor, so it needs no parent relation and no poll
// interval.
inline void AwaitProcessGone(pid_t pid) {
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) {
    ASSERT_EQ(errno, ESRCH);
    return;
  }
  pollfd p{fd, POLLIN, 0};
  while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
  }
  ::close(fd);
}

// True when `pid` (a child of this process or not) has been killed: it has
// exited, has SIGKILL pending (shared or own set) or has begun to exit.
// Between taking SIGKILL off its pending set and marking itself exiting a
// process shows none of these but is runnable, so a runnable one is read
// again until it settles; one that was never signalled sleeps (as the test
// programs that wait to be killed do).
inline bool KilledOrGone(pid_t pid) {
  constexpr unsigned long kExiting = 0x4;  // the kernel's PF_EXITING, in /proc/PID/stat
  for (;;) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
        info.si_pid == pid)
      return true;
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("ShdPnd:", 0) == 0 || line.rfind("SigPnd:", 0) == 0) {
        const unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
        if (mask & (1ULL << (SIGKILL - 1))) return true;
      }
    }
    std::ifstream statFile("/proc/" + std::to_string(pid) + "/stat");
    const std::string stat{std::istreambuf_iterator<char>(statFile), {}};
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) return true;  // gone altogether
    // After the name: state, ppid, pgrp, session, tty, tpgid, flags.
    std::istringstream fields(stat.substr(close + 1));
    char state = 0;
    long skip = 0;
    unsigned long flags = 0;
    fields >> state >> skip >> skip >> skip >> skip >> skip >> flags;
    if (state == 'Z' || state == 'X' || (flags & kExiting) != 0) return true;
    if (state != 'R') return false;
    std::this_thread::yield();
  }
}

}  // namespace testkit
