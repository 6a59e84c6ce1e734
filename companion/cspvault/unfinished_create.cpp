#include "companion/cspvault/unfinished_create.h"

#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "companion/cspvault/format.h"

namespace cspvault {

bool CreateUnfinished(std::string_view root) {
  struct stat st{};
  const std::string rootPath(root);
  if (::lstat(rootPath.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  const std::string head =
      rootPath + "/" + std::string(kHeadsDirectory) + "/" + std::string(kHeadFileName);
  // The head is published last, in one rename; a missing "heads" is a create
  // killed before it made its directories.
  return ::lstat(head.c_str(), &st) != 0 && errno == ENOENT;
}

}  // namespace cspvault
