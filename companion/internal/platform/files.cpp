#include "companion/internal/platform/files.h"

#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "companion/internal/platform/path.h"
#include "companion/internal/platform/system_error.h"

namespace platform {
namespace {

// NUL-terminated copy of an element for the system calls.
std::string Element(std::string_view name) { return std::string(name); }

}  // namespace

bool ValidPathElement(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

base::Result<Fd> OpenRootDirectory() {
  int fd = ::open("/", O_RDONLY | O_DIRECTORY | kSafeOpenFlags);
  if (fd < 0) return base::Fail(LastSystemFailure("open"));
  return Fd(fd);
}

base::Result<Fd> OpenDirectoryAt(int dirFd, std::string_view name) {
  if (!ValidPathElement(name)) return base::Fail(ErrPathElementRejected);
  int fd = ::openat(dirFd, Element(name).c_str(), O_RDONLY | O_DIRECTORY | kSafeOpenFlags);
  if (fd < 0) return base::Fail(LastSystemFailure("openat"));
  return Fd(fd);
}

namespace {

// A directory on the way to the one asked for is only searched, so it is
// opened for its path alone (O_PATH): one the user may enter but not list, such
// as a home folder of mode 0711, does not stop the walk.
base::Result<Fd> OpenPassageAt(int dirFd, std::string_view name) {
  if (!ValidPathElement(name)) return base::Fail(ErrPathElementRejected);
  int fd = ::openat(dirFd, Element(name).c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return base::Fail(LastSystemFailure("openat"));
  return Fd(fd);
}

}  // namespace

base::Result<Fd> OpenDirectoryPath(std::string_view cleanAbsolute, bool createMissing) {
  if (cleanAbsolute.empty() || cleanAbsolute.front() != '/' ||
      CleanPath(cleanAbsolute) != cleanAbsolute) {
    return base::Fail(ErrPathNotAbsolutable);
  }
  auto current = OpenRootDirectory();
  if (!current) return current;
  const std::vector<std::string> elements = PathElements(cleanAbsolute);
  for (std::size_t i = 0; i < elements.size(); ++i) {
    const std::string& element = elements[i];
    auto open = i + 1 == elements.size() ? OpenDirectoryAt : OpenPassageAt;
    auto next = open(current->get(), element);
    if (!next && createMissing && ErrnoOf(next.error()) == ENOENT) {
      base::Error made = MakeDirectoryAt(current->get(), element, 0700);
      if (made && ErrnoOf(made) != EEXIST) return base::Fail(made);
      next = open(current->get(), element);
    }
    if (!next) return next;
    current = std::move(next);
  }
  return current;
}

base::Result<Fd> OpenAncestorDirectory(std::string_view cleanAbsolute) {
  if (cleanAbsolute.empty() || cleanAbsolute.front() != '/' ||
      CleanPath(cleanAbsolute) != cleanAbsolute) {
    return base::Fail(ErrPathNotAbsolutable);
  }
  int fd;
  do {
    fd = ::open(std::string(cleanAbsolute).c_str(),
                O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return base::Fail(LastSystemFailure("open"));
  return Fd(fd);
}

base::Result<Fd> OpenFileAt(int dirFd, std::string_view name, int access, mode_t mode) {
  if (!ValidPathElement(name)) return base::Fail(ErrPathElementRejected);
  int fd;
  do {
    fd = ::openat(dirFd, Element(name).c_str(), access | kSafeOpenFlags, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return base::Fail(LastSystemFailure("openat"));
  return Fd(fd);
}

base::Error MakeDirectoryAt(int dirFd, std::string_view name, mode_t mode) {
  if (!ValidPathElement(name)) return ErrPathElementRejected;
  if (::mkdirat(dirFd, Element(name).c_str(), mode) != 0) return LastSystemFailure("mkdirat");
  return base::Error();
}

base::Error RemoveDirectoryAt(int dirFd, std::string_view name) {
  if (!ValidPathElement(name)) return ErrPathElementRejected;
  if (::unlinkat(dirFd, Element(name).c_str(), AT_REMOVEDIR) != 0) {
    return LastSystemFailure("unlinkat");
  }
  return base::Error();
}

base::Error UnlinkAt(int dirFd, std::string_view name) {
  if (!ValidPathElement(name)) return ErrPathElementRejected;
  if (::unlinkat(dirFd, Element(name).c_str(), 0) != 0) return LastSystemFailure("unlinkat");
  return base::Error();
}

base::Error RenameAt(int dirFd, std::string_view from, std::string_view to, RenameMode mode) {
  if (!ValidPathElement(from) || !ValidPathElement(to)) return ErrPathElementRejected;
  unsigned flags = mode == RenameMode::kNoReplace ? RENAME_NOREPLACE : 0;
  if (::renameat2(dirFd, Element(from).c_str(), dirFd, Element(to).c_str(), flags) != 0) {
    return LastSystemFailure("renameat2");
  }
  return base::Error();
}

base::Error RenameBetween(int fromDirFd, std::string_view from, int toDirFd, std::string_view to,
                          RenameMode mode) {
  if (!ValidPathElement(from) || !ValidPathElement(to)) return ErrPathElementRejected;
  unsigned flags = mode == RenameMode::kNoReplace ? RENAME_NOREPLACE : 0;
  if (::renameat2(fromDirFd, Element(from).c_str(), toDirFd, Element(to).c_str(), flags) != 0)
    return LastSystemFailure("renameat2");
  return base::Error();
}

base::Result<Fd> OpenUnnamedFileAt(int dirFd, int access, mode_t mode) {
  int fd;
  do {
    fd = ::openat(dirFd, ".", O_TMPFILE | access | kSafeOpenFlags, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return base::Fail(LastSystemFailure("openat(O_TMPFILE)"));
  return Fd(fd);
}

bool UnnamedFilesUnsupported(const base::Error& err) {
  const int code = ErrnoOf(err);
  return code == EOPNOTSUPP || code == EISDIR;
}

base::Error LinkDescriptorAt(int fd, int toDirFd, std::string_view to) {
  if (!ValidPathElement(to)) return ErrPathElementRejected;
  // AT_EMPTY_PATH would need CAP_DAC_READ_SEARCH; the descriptor's /proc entry
  // needs nothing but the descriptor itself.
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  if (::linkat(AT_FDCWD, self.c_str(), toDirFd, Element(to).c_str(), AT_SYMLINK_FOLLOW) != 0)
    return LastSystemFailure("linkat");
  return base::Error();
}

base::Error LinkAt(int fromDirFd, std::string_view from, int toDirFd, std::string_view to) {
  if (!ValidPathElement(from) || !ValidPathElement(to)) return ErrPathElementRejected;
  if (::linkat(fromDirFd, Element(from).c_str(), toDirFd, Element(to).c_str(), 0) != 0)
    return LastSystemFailure("linkat");
  return base::Error();
}

base::Error SyncDescriptor(int fd) {
  if (::fsync(fd) != 0) return LastSystemFailure("fsync");
  return base::Error();
}

base::Error WriteAllTo(int fd, base::ByteView data) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return LastSystemFailure("write");
    }
    if (n == 0) return SystemFailure("write", EIO);
    done += static_cast<std::size_t>(n);
  }
  return base::Error();
}

base::Result<std::size_t> ReadInto(int fd, base::MutableByteView buf) {
  std::size_t done = 0;
  while (done < buf.size()) {
    ssize_t n = ::read(fd, buf.data() + done, buf.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(LastSystemFailure("read"));
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

base::Result<std::size_t> ReadIntoAt(int fd, base::MutableByteView buf, off_t offset) {
  std::size_t done = 0;
  while (done < buf.size()) {
    ssize_t n =
        ::pread(fd, buf.data() + done, buf.size() - done, offset + static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(LastSystemFailure("pread"));
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

base::Result<struct stat> StatDescriptor(int fd) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return base::Fail(LastSystemFailure("fstat"));
  return st;
}

base::Result<struct stat> StatEntryAt(int dirFd, std::string_view name) {
  std::string element(name);
  struct stat st{};
  if (::fstatat(dirFd, element.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return base::Fail(LastSystemFailure("fstatat"));
  return st;
}

base::Result<bool> MountRootAt(int dirFd, std::string_view name) {
  if (!ValidPathElement(name)) return base::Fail(ErrPathElementRejected);
  struct statx st{};
  if (::statx(dirFd, Element(name).c_str(), AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, STATX_TYPE,
              &st) != 0)
    return base::Fail(LastSystemFailure("statx"));
  return (st.stx_attributes_mask & st.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
}

base::Result<std::vector<std::string>> ListDirectory(int dirFd) {
  int copy = ::fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return base::Fail(LastSystemFailure("fcntl"));
  DIR* dir = ::fdopendir(copy);
  if (dir == nullptr) {
    base::Error err = LastSystemFailure("fdopendir");
    ::close(copy);
    return base::Fail(err);
  }
  // The duplicate shares the read position with dirFd: start from the top.
  ::rewinddir(dir);
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    struct dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      if (errno != 0) {
        base::Error err = LastSystemFailure("readdir");
        ::closedir(dir);
        return base::Fail(err);
      }
      break;
    }
    std::string_view name(entry->d_name);
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(dir);
  return names;
}

}  // namespace platform
