#include "companion/portableroot/portableroot.h"

#include <climits>
#include <cstdlib>
#include <vector>

#include "companion/internal/platform/console.h"
#include "companion/internal/platform/path.h"

namespace portableroot {
namespace {

// The directory part of a path as written ("." for a bare name).
std::string_view Dir(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string_view Base(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::string ForExecutable(std::string_view executable, std::string_view goos) {
  const std::string clean = platform::CleanPath(executable);
  const std::string_view dir = Dir(clean);
  if (goos != "darwin") return std::string(dir);
  const std::string_view contents = Dir(dir);
  if (Base(dir) != "MacOS" || Base(contents) != "Contents") return std::string(dir);
  const std::string_view bundle = Dir(contents);
  const std::string_view helpers = Dir(bundle);
  const std::string_view outerContents = Dir(helpers);
  const std::string_view outerBundle = Dir(outerContents);
  if (Base(clean) == "QuorvelStackCompanionProduct" && Base(bundle) == "TelvoraCompanionHost.app" &&
      Base(helpers) == "Helpers" && Base(outerContents) == "Contents" &&
      Base(outerBundle).ends_with(".app")) {
    return std::string(Dir(outerBundle));
  }
  return std::string(Dir(bundle));
}

base::Result<std::string> Current() {
  base::Result<std::string> executable = platform::ExecutablePath();
  if (!executable) return base::Fail(executable.error());
  std::string path = *executable;
  if (char* resolved = ::realpath(executable->c_str(), nullptr); resolved != nullptr) {
    path = resolved;
    std::free(resolved);
  }
  return ForExecutable(path, "linux");
}

}  // namespace portableroot
