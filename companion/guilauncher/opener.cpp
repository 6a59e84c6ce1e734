#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <thread>

#include "companion/guilauncher/launcher.h"
#include "companion/internal/platform/system_error.h"

extern char** environ;

namespace guilauncher {
namespace {

const base::Error ErrOpenerTargetRejected = base::Error::Fixed("opener target rejected");

// Collects the opener's exit whenever it comes: where no desktop takes the
// target over, xdg-open runs the browser itself and ends only with it.
void ReapLater(pid_t pid) {
  try {
    std::thread([pid] {
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error&) {
    // No thread: the exit stays uncollected until the companion ends, which
    // is no reason to call the opening failed.
  }
}

}  // namespace

base::Error openLauncherPlatform(std::string_view target) {
  // A leading "-" would read as an option of the opener.
  if (target.empty() || target.front() == '-' || target.find('\0') != std::string_view::npos)
    return ErrOpenerTargetRejected;
  std::string program = "xdg-open";
  std::string arg(target);
  char* argv[] = {program.data(), arg.data(), nullptr};
  // A process group of its own: a signal meant for the companion's group
  // (the console's interrupt) does not reach the browser.
  posix_spawnattr_t attr;
  if (int rc = posix_spawnattr_init(&attr); rc != 0)
    return platform::SystemFailure("posix_spawnattr_init", rc);
  int rc = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  if (rc == 0) rc = posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid = 0;
  if (rc == 0) rc = posix_spawnp(&pid, program.c_str(), nullptr, &attr, argv, environ);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return platform::SystemFailure("posix_spawnp xdg-open", rc);
  ReapLater(pid);
  return base::Error();
}

}  // namespace guilauncher
