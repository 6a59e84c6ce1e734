// Waiting for a process that is not the caller's child to end.
#pragma once

#include <errno.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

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

}  // namespace testkit
