#include "companion/accountsignin/browser.h"

#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>

#include "companion/accountsignin/dpop.h"

extern char** environ;

namespace accountsignin {

base::Error openSystemBrowser(std::string_view authorizationEndpoint, std::string_view url,
                              const std::string& program) {
  if (!exactHTTPSURL(authorizationEndpoint) || url.size() <= authorizationEndpoint.size() ||
      !url.starts_with(authorizationEndpoint) || url[authorizationEndpoint.size()] != '?' ||
      !std::all_of(url.begin(), url.end(), [](char c) { return c > 0x20 && c < 0x7f; }))
    return ErrAuthenticationRejected;
  std::string arg0 = program;
  std::string arg1(url);
  char* argv[] = {arg0.data(), arg1.data(), nullptr};
  pid_t pid = 0;
  if (posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv, environ) != 0)
    return ErrServiceUnavailable;
  int status = 0;
  pid_t done;
  do {
    done = ::waitpid(pid, &status, 0);
  } while (done < 0 && errno == EINTR);
  if (done != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return ErrServiceUnavailable;
  return base::Error();
}

}  // namespace accountsignin
