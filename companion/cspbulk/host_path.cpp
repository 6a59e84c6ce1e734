#include "companion/cspbulk/host_path.h"

#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "companion/cspbulk/workspace_errors.h"
#include "companion/internal/platform/path.h"
#include "companion/internal/platform/system_error.h"

namespace cspbulk {
namespace {

std::string AccountHome() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  struct passwd entry {};
  struct passwd* found = nullptr;
  if (::getpwuid_r(::geteuid(), &entry, buf.data(), buf.size(), &found) != 0 || found == nullptr ||
      found->pw_dir == nullptr)
    return {};
  return found->pw_dir;
}

}  // namespace

bool IsHostAbsolute(std::string_view path) { return !path.empty() && path.front() == '/'; }

base::Result<std::string> ExpandCurrentUserHome(std::string_view path) {
  const bool bare = path == "~";
  const bool prefixed = path.size() >= 2 && path[0] == '~' && (path[1] == '/' || path[1] == '\\');
  if (!bare && !prefixed) return std::string(path);
  std::string home;
  if (const char* env = std::getenv("HOME"); env != nullptr && env[0] == '/') home = env;
  if (home.empty()) home = AccountHome();
  if (!IsHostAbsolute(home)) return base::Fail(ErrHomeDirectoryUnavailable);
  if (bare) return home;
  return platform::CleanPath(home + "/" + std::string(path.substr(2)));
}

base::Result<std::string> ResolveLinks(std::string_view path) {
  std::string text(path);
  char* real = ::realpath(text.c_str(), nullptr);
  if (real == nullptr) return base::Fail(platform::LastSystemFailure("realpath"));
  std::string out(real);
  ::free(real);
  return out;
}

std::optional<std::string> PathWithinRoot(std::string_view rootPath, std::string_view target) {
  auto root = ResolveLinks(rootPath);
  if (!root || !IsHostAbsolute(target)) return std::nullopt;
  const std::string clean = platform::CleanPath(target);
  if (clean == *root) return std::string(".");
  const std::string prefix = *root == "/" ? *root : *root + "/";
  if (clean.size() <= prefix.size() || clean.compare(0, prefix.size(), prefix) != 0)
    return std::nullopt;
  return clean.substr(prefix.size());
}

}  // namespace cspbulk
