#include "companion/cspbulk/host_path.h"

#include <stdlib.h>

#include "companion/cspbulk/workspace_errors.h"
#include "companion/internal/platform/folders.h"
#include "companion/internal/platform/path.h"
#include "companion/internal/platform/system_error.h"

namespace cspbulk {

bool IsHostAbsolute(std::string_view path) { return !path.empty() && path.front() == '/'; }

base::Result<std::string> ExpandCurrentUserHome(std::string_view path) {
  const bool bare = path == "~";
  const bool prefixed = path.size() >= 2 && path[0] == '~' && (path[1] == '/' || path[1] == '\\');
  if (!bare && !prefixed) return std::string(path);
  const std::string home = platform::HomeDirectory();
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
