#include "testkit/terminal_session.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

extern char** environ;

namespace testkit {
namespace {

using Clock = std::chrono::steady_clock;

int RemainingMs(Clock::time_point end) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

std::vector<char*> Pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (std::string& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

std::vector<std::string> TerminalSession::EnvironmentWith(
    const std::map<std::string, std::optional<std::string>>& overrides) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    if (!overrides.contains(name)) env.push_back(entry);
  }
  for (const auto& [name, value] : overrides) {
    if (value) env.push_back(name + "=" + *value);
  }
  return env;
}

std::unique_ptr<TerminalSession> TerminalSession::Start(const Options& options) {
  // Everything the child needs is made before the fork: only
  // async-signal-safe calls run between fork and exec.
  std::vector<std::string> argv = options.argv;
  std::vector<std::string> env = options.env;
  std::vector<char*> argvp = Pointers(argv);
  std::vector<char*> envp = Pointers(env);
  const char* in = options.stdinPath.empty() ? nullptr : options.stdinPath.c_str();
  const char* out = options.stdoutPath.empty() ? nullptr : options.stdoutPath.c_str();
  const char* err = options.stderrPath.empty() ? nullptr : options.stderrPath.c_str();

  struct winsize size{};
  size.ws_row = 40;
  size.ws_col = 200;
  int master = -1;
  const pid_t pid = ::forkpty(&master, nullptr, nullptr, &size);
  if (pid < 0) {
    std::perror("forkpty");
    return nullptr;
  }
  if (pid == 0) {
    if (in != nullptr) {
      const int fd = ::open(in, O_RDONLY);
      if (fd < 0 || ::dup2(fd, 0) < 0) ::_exit(126);
      ::close(fd);
    }
    if (out != nullptr) {
      const int fd = ::open(out, O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (fd < 0 || ::dup2(fd, 1) < 0) ::_exit(126);
      ::close(fd);
    }
    if (err != nullptr) {
      const int fd = ::open(err, O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (fd < 0 || ::dup2(fd, 2) < 0) ::_exit(126);
      ::close(fd);
    }
    ::execve(argvp[0], argvp.data(), envp.data());
    ::_exit(127);
  }
  ::fcntl(master, F_SETFD, FD_CLOEXEC);
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  return std::unique_ptr<TerminalSession>(new TerminalSession(master, pid, pidfd));
}

TerminalSession::~TerminalSession() {
  if (!status_) {
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    int st = 0;
    ::waitpid(pid_, &st, 0);
  }
  if (pidfd_ >= 0) ::close(pidfd_);
  ::close(master_);
}

void TerminalSession::Type(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(master_, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

bool TerminalSession::readSome(std::chrono::milliseconds wait) {
  if (closed_) return false;
  struct pollfd p{};
  p.fd = master_;
  p.events = POLLIN;
  const int ready = ::poll(&p, 1, static_cast<int>(wait.count()));
  if (ready <= 0) return true;
  char buf[4096];
  const ssize_t n = ::read(master_, buf, sizeof buf);
  if (n > 0) {
    output_.append(buf, static_cast<std::size_t>(n));
    return true;
  }
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
  closed_ = true;  // EIO: no process holds the terminal any more
  return false;
}

bool TerminalSession::WaitFor(std::string_view text, std::size_t from,
                              std::chrono::milliseconds deadline) {
  const Clock::time_point end = Clock::now() + deadline;
  for (;;) {
    if (from <= output_.size() && output_.find(text, from) != std::string::npos) return true;
    const int left = RemainingMs(end);
    if (left == 0) return false;
    if (!readSome(std::chrono::milliseconds(left))) {
      return from <= output_.size() && output_.find(text, from) != std::string::npos;
    }
  }
}

bool TerminalSession::WaitForEcho(bool on, std::chrono::milliseconds deadline) {
  const Clock::time_point end = Clock::now() + deadline;
  for (;;) {
    struct termios mode{};
    if (::tcgetattr(master_, &mode) == 0 && ((mode.c_lflag & ECHO) != 0) == on) return true;
    if (RemainingMs(end) == 0) return false;
    // Keeps the program's output flowing meanwhile.
    if (!readSome(std::chrono::milliseconds(10))) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
}

void TerminalSession::Signal(int signal) { ::kill(-pid_, signal); }

std::optional<int> TerminalSession::Wait(std::chrono::milliseconds deadline) {
  if (status_) return status_;
  const Clock::time_point end = Clock::now() + deadline;
  // The terminal closes when the program and whatever it started have gone;
  // a descendant that keeps it open must not hold the exit status back, so
  // the process descriptor decides.
  for (;;) {
    struct pollfd p[2] = {};
    p[0].fd = pidfd_;
    p[0].events = POLLIN;
    p[1].fd = closed_ ? -1 : master_;
    p[1].events = POLLIN;
    const int left = RemainingMs(end);
    if (left == 0) return std::nullopt;
    if (::poll(p, 2, left) < 0 && errno != EINTR) return std::nullopt;
    if (p[1].revents != 0) readSome(std::chrono::milliseconds(0));
    if (p[0].revents != 0) break;
  }
  int st = 0;
  if (::waitpid(pid_, &st, 0) != pid_) return std::nullopt;
  // What the program wrote just before it ended.
  while (readSome(std::chrono::milliseconds(0)) && !closed_) {
    struct pollfd p{};
    p.fd = master_;
    p.events = POLLIN;
    if (::poll(&p, 1, 0) <= 0) break;
  }
  status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return status_;
}

}  // namespace testkit
