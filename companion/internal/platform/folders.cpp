#include "companion/internal/platform/folders.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "companion/internal/platform/path.h"

namespace platform {
namespace {

// "/a/b/" names the same folder as "/a/b"; callers that refuse unclean paths
// must not refuse it for that.
std::string WithoutTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

}  // namespace

std::string HomeDirectory() {
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
    return WithoutTrailingSlashes(home);
  }
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  struct passwd entry{};
  struct passwd* found = nullptr;
  if (::getpwuid_r(::geteuid(), &entry, buf.data(), buf.size(), &found) != 0 || found == nullptr ||
      found->pw_dir == nullptr || found->pw_dir[0] != '/') {
    return "";
  }
  return WithoutTrailingSlashes(found->pw_dir);
}

base::Result<std::string> DataHome() {
  if (const char* data = std::getenv("XDG_DATA_HOME"); data != nullptr && data[0] == '/') {
    return WithoutTrailingSlashes(data);
  }
  std::string home = HomeDirectory();
  if (home.empty()) return base::Fail(ErrDataFolderUnavailable);
  return JoinPath(home, ".local/share");
}

base::Result<std::string> CacheHome() {
  if (const char* cache = std::getenv("XDG_CACHE_HOME"); cache != nullptr && cache[0] == '/') {
    return WithoutTrailingSlashes(cache);
  }
  std::string home = HomeDirectory();
  if (home.empty()) return base::Fail(ErrCacheFolderUnavailable);
  return JoinPath(home, ".cache");
}

}  // namespace platform
