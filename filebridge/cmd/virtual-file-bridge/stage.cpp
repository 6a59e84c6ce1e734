#include "filebridge/cmd/virtual-file-bridge/stage.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "filebridge/internal/filetransfer/virtualfilepipe/rooted.h"

namespace virtualfilebridge {
namespace {

using virtualfilepipe::ErrnoError;

// Empties the folder open at `dirfd` (which this call owns).
base::Error EmptyFolder(int dirfd) {
  // Staged read-only folders must still let their entries go.
  (void)::fchmod(dirfd, 0700);
  DIR* dir = ::fdopendir(dirfd);
  if (dir == nullptr) {
    const int err = errno;
    ::close(dirfd);
    return ErrnoError("open stage folder", err);
  }
  std::vector<std::string> names;
  while (dirent* e = ::readdir(dir)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  base::Error first;
  for (const std::string& name : names) {
    struct stat st{};
    if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (!first) first = ErrnoError("stat " + name, errno);
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      int child = ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (child < 0) {
        if (!first) first = ErrnoError("open " + name, errno);
        continue;
      }
      if (base::Error err = EmptyFolder(child); err && !first) first = err;
      if (::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) != 0 && !first)
        first = ErrnoError("remove " + name, errno);
    } else if (::unlinkat(dirfd, name.c_str(), 0) != 0 && !first) {
      first = ErrnoError("remove " + name, errno);
    }
  }
  ::closedir(dir);
  return first;
}

}  // namespace

base::Result<std::string> CreateStage() {
  const char* tmp = ::getenv("TMPDIR");
  std::string base = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
  std::string pattern = base + "/qs-virtual-file-stage-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr)
    return base::Fail(ErrnoError("create stage folder", errno));
  return pattern;
}

base::Error RemoveStage(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? base::Error() : ErrnoError("open " + path, errno);
  base::Error first = EmptyFolder(fd);
  if (::rmdir(path.c_str()) != 0 && !first) first = ErrnoError("remove " + path, errno);
  return first;
}

}  // namespace virtualfilebridge
