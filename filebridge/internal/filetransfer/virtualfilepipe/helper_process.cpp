#include "filebridge/internal/filetransfer/virtualfilepipe/helper_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "filebridge/internal/filetransfer/virtualfilepipe/rooted.h"

extern char** environ;

namespace virtualfilepipe {
namespace {

constexpr int kPipeBytes = 256 << 10;

// Waits until `fd` is ready for `events` or the pipes are closed; the caller
// re-checks the closed flag under the lock afterwards.
void AwaitReady(int fd, short events, int wake) {
  pollfd fds[2] = {{fd, events, 0}, {wake, POLLIN, 0}};
  while (::poll(fds, 2, -1) < 0 && errno == EINTR) {
  }
}

}  // namespace

base::Result<std::shared_ptr<HelperProcess>> HelperProcess::Start(const std::string& path) {
  std::shared_ptr<HelperProcess> p(new HelperProcess());
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return base::Fail(ErrnoError("pipe", errno));
  if (::pipe2(out, O_CLOEXEC) != 0) {
    const int err = errno;
    ::close(in[0]);
    ::close(in[1]);
    return base::Fail(ErrnoError("pipe", err));
  }
  p->pipes_.in = in[1];
  p->pipes_.out = out[0];
  p->pipes_.wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // Room for a whole read answer with its header, so that one answer is one
  // write and one wake-up of the helper (the default holds 64 KiB).
  ::fcntl(in[1], F_SETPIPE_SZ, kPipeBytes);
  ::fcntl(out[0], F_SETPIPE_SZ, kPipeBytes);
  ::fcntl(in[1], F_SETFL, O_NONBLOCK);
  ::fcntl(out[0], F_SETFL, O_NONBLOCK);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults, none;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGINT);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, path.c_str(), &actions, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(in[0]);
  ::close(out[1]);
  if (spawned != 0) return base::Fail(ErrnoError("start " + path, spawned));
  p->pid_ = pid;
  p->pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  return p;
}

HelperProcess::~HelperProcess() {
  ClosePipes();
  if (pidfd_ >= 0) ::close(pidfd_);
  if (pipes_.wake >= 0) ::close(pipes_.wake);
}

void HelperProcess::ClosePipes() {
  std::lock_guard lock(pipes_.mu);
  if (pipes_.closed) return;
  pipes_.closed = true;
  const std::uint64_t one = 1;
  (void)::write(pipes_.wake, &one, sizeof one);
  ::close(pipes_.in);
  ::close(pipes_.out);
  pipes_.in = pipes_.out = -1;
}

base::IOResult HelperProcess::OutputReader::Read(base::MutableByteView buf) {
  if (buf.empty()) return {0, {}};
  for (;;) {
    int fd = -1;
    {
      std::lock_guard lock(p_.mu);
      if (p_.closed) return {0, ErrPipesClosed};
      ssize_t n = ::read(p_.out, buf.data(), buf.size());
      if (n > 0) return {static_cast<std::int64_t>(n), {}};
      if (n == 0) return {0, base::ErrEOF};
      if (errno != EAGAIN && errno != EINTR) return {0, ErrnoError("read helper output", errno)};
      fd = p_.out;
    }
    AwaitReady(fd, POLLIN, p_.wake);
  }
}

base::IOResult HelperProcess::InputWriter::Write(base::ByteView data) {
  if (data.empty()) return {0, {}};
  for (;;) {
    int fd = -1;
    {
      std::lock_guard lock(p_.mu);
      if (p_.closed) return {0, ErrPipesClosed};
      ssize_t n = ::write(p_.in, data.data(), data.size());
      if (n > 0) return {static_cast<std::int64_t>(n), {}};
      if (n < 0 && errno != EAGAIN && errno != EINTR)
        return {0, ErrnoError("write helper input", errno)};
      fd = p_.in;
    }
    AwaitReady(fd, POLLOUT, p_.wake);
  }
}

base::Error HelperProcess::Wait() {
  std::lock_guard lock(waitMu_);
  if (waited_) return exit_;
  int status = 0;
  pid_t got;
  while ((got = ::waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
  }
  waited_ = true;
  if (got < 0) {
    exit_ = ErrnoError("wait", errno);
  } else if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    exit_ = base::Error::New("exit status " + std::to_string(WEXITSTATUS(status)));
  } else if (WIFSIGNALED(status)) {
    const int sig = WTERMSIG(status);
    exit_ =
        base::Error::New(std::string("signal: ") + (sig == SIGKILL ? "killed" : ::strsignal(sig)));
  }
  return exit_;
}

void HelperProcess::Kill() {
  if (pidfd_ >= 0) (void)::syscall(SYS_pidfd_send_signal, pidfd_, SIGKILL, nullptr, 0);
}

}  // namespace virtualfilepipe
