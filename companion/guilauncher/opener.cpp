#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <string>

#include "companion/guilauncher/launcher.h"
#include "companion/internal/platform/system_error.h"

extern char** environ;

namespace guilauncher {
namespace {

const base::Error ErrOpenerTargetRejected = base::Error::Fixed("opener target rejected");
const base::Error ErrOpenerFailed = base::Error::Fixed("xdg-open failed");

}  // namespace

base::Error openLauncherPlatform(std::string_view target) {
  // A leading "-" would read as an option of the opener.
  if (target.empty() || target.front() == '-' || target.find('\0') != std::string_view::npos)
    return ErrOpenerTargetRejected;
  std::string program = "xdg-open";
  std::string arg(target);
  char* argv[] = {program.data(), arg.data(), nullptr};
  pid_t pid = 0;
  if (int rc = posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv, environ); rc != 0)
    return platform::SystemFailure("posix_spawnp xdg-open", rc);
  int status = 0;
  pid_t done;
  do {
    done = ::waitpid(pid, &status, 0);
  } while (done < 0 && errno == EINTR);
  if (done != pid) return platform::LastSystemFailure("waitpid");
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return ErrOpenerFailed;
  return base::Error();
}

}  // namespace guilauncher
