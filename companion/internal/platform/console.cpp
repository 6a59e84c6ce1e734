#include "companion/internal/platform/console.h"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <vector>

#include "companion/internal/platform/system_error.h"

namespace platform {
namespace {

constexpr int kRestoringSignals[] = {SIGINT, SIGTERM, SIGHUP};

// The one echo-off scope of the process, read by the signal handler; only
// async-signal-safe calls touch it there.
std::atomic<bool> echoBusy{false};
int echoFd = -1;
struct termios echoSaved{};
struct sigaction echoOldActions[std::size(kRestoringSignals)];

void RestoreOnSignal(int sig) {
  const int saved = errno;
  ::tcsetattr(echoFd, TCSANOW, &echoSaved);
  for (std::size_t i = 0; i < std::size(kRestoringSignals); ++i) {
    if (kRestoringSignals[i] == sig) ::sigaction(sig, &echoOldActions[i], nullptr);
  }
  // Blocked until this handler returns, then delivered under the old action.
  ::raise(sig);
  errno = saved;
}

}  // namespace

bool ConsoleModeReadable(int fd) {
  struct termios mode{};
  return ::isatty(fd) == 1 && ::tcgetattr(fd, &mode) == 0;
}

base::Error WithoutEcho(int fd, const std::function<base::Error()>& read) {
  if (echoBusy.exchange(true)) return ErrEchoBusy;
  struct termios saved{};
  if (::tcgetattr(fd, &saved) != 0) {
    base::Error err = LastSystemFailure("tcgetattr");
    echoBusy = false;
    return err;
  }
  echoFd = fd;
  echoSaved = saved;
  struct sigaction action{};
  action.sa_handler = RestoreOnSignal;
  sigemptyset(&action.sa_mask);
  for (int sig : kRestoringSignals) sigaddset(&action.sa_mask, sig);
  // An ignored signal does not end the read, so it must not turn echo back
  // on in the middle of it: those keep their disposition.
  bool hooked[std::size(kRestoringSignals)] = {};
  for (std::size_t i = 0; i < std::size(kRestoringSignals); ++i) {
    if (::sigaction(kRestoringSignals[i], nullptr, &echoOldActions[i]) != 0) continue;
    if ((echoOldActions[i].sa_flags & SA_SIGINFO) == 0 && echoOldActions[i].sa_handler == SIG_IGN) {
      continue;
    }
    hooked[i] = ::sigaction(kRestoringSignals[i], &action, nullptr) == 0;
  }
  struct termios quiet = saved;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL);
  base::Error err;
  if (::tcsetattr(fd, TCSANOW, &quiet) != 0) {
    err = LastSystemFailure("tcsetattr");
  } else {
    err = read();
  }
  ::tcsetattr(fd, TCSANOW, &saved);
  for (std::size_t i = 0; i < std::size(kRestoringSignals); ++i) {
    if (hooked[i]) ::sigaction(kRestoringSignals[i], &echoOldActions[i], nullptr);
  }
  echoBusy = false;
  return err;
}

void SetConsoleTitle(int fd, std::string_view title) {
  if (::isatty(fd) != 1) return;
  for (char c : title) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return;
  }
  std::string escape = "\x1b]0;" + std::string(title) + "\x07";
  std::string_view rest = escape;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

base::Result<std::string> ExecutablePath() {
  std::vector<char> buf(4096);
  for (;;) {
    const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return base::Fail(LastSystemFailure("readlink"));
    if (static_cast<std::size_t>(n) < buf.size()) return std::string(buf.data(), n);
    buf.resize(buf.size() * 2);
  }
}

}  // namespace platform
