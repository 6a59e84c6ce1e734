#include "companion/internal/ownerfile/handle.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "companion/internal/ownerfile/ownerfile.h"
#include "companion/internal/platform/files.h"
#include "companion/internal/platform/path.h"
#include "companion/internal/platform/system_error.h"
#include "companion/internal/platform/user.h"

namespace ownerfile::internal {
namespace {

using platform::Fd;
using platform::ObjectKind;

// An open that met a link (ELOOP under O_NOFOLLOW) or an object of the wrong
// kind (ENOTDIR under O_DIRECTORY, EISDIR for a write open) found the wrong
// object, not a missing one.
bool WrongObject(const base::Error& err) {
  int code = platform::ErrnoOf(err);
  return code == ELOOP || code == ENOTDIR || code == EISDIR;
}

base::Result<Fd> OpenDirectoryForCheck(int parentFd, std::string_view name) {
  auto fd = platform::OpenDirectoryAt(parentFd, name);
  if (!fd) {
    return base::Fail(WrongObject(fd.error()) ? ErrHandleIdentityRejected
                                              : ErrDirectoryUnavailable);
  }
  return fd;
}

}  // namespace

base::Error ValidateOwnerHandle(int fd, ObjectKind kind) {
  base::Error err = platform::RequireOwnerOnly(
      fd, kind, platform::EffectiveUser(),
      {ErrHandleIdentityRejected, ErrHandleOwnerRejected, ErrHandleDACLRejected});
  // A file that fails in any way, a failed attribute read included, is refused
  // with the one file error.
  if (err && kind == ObjectKind::kFile) return ErrFileIdentityRejected;
  return err;
}

base::Result<Fd> CreateDirectory(int parentFd, std::string_view name) {
  if (base::Error made = platform::MakeDirectoryAt(parentFd, name, 0700)) return base::Fail(made);
  auto fd = platform::OpenDirectoryAt(parentFd, name);
  if (!fd) {
    platform::RemoveDirectoryAt(parentFd, name);
    return fd;
  }
  // The new directory gets the owner-only form whatever the umask or an
  // inherited default ACL of the parent gave it. Its owner is never changed:
  // what was opened under the new name must already be the user's, or the
  // check refuses it.
  if (base::Error err = platform::RestrictToOwnerMode(fd->get(), ObjectKind::kDirectory,
                                                      platform::EffectiveUser())) {
    return base::Fail(err);
  }
  if (base::Error err = ValidateOwnerHandle(fd->get(), ObjectKind::kDirectory))
    return base::Fail(err);
  return fd;
}

base::Result<Fd> EnsureDirectoryAt(int parentFd, std::string_view name) {
  struct stat st{};
  std::string element(name);
  if (::fstatat(parentFd, element.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT) {
    auto created = CreateDirectory(parentFd, name);
    // A concurrent creator made it first: take it over like any existing one.
    if (created || platform::ErrnoOf(created.error()) != EEXIST) return created;
  }
  auto fd = OpenDirectoryForCheck(parentFd, name);
  if (!fd) return fd;
  if (base::Error err =
          platform::MakeOwnerOnly(fd->get(), ObjectKind::kDirectory, platform::EffectiveUser())) {
    return base::Fail(err);
  }
  if (base::Error err = ValidateOwnerHandle(fd->get(), ObjectKind::kDirectory))
    return base::Fail(err);
  return fd;
}

base::Result<Fd> CheckDirectoryAt(int parentFd, std::string_view name) {
  auto fd = OpenDirectoryForCheck(parentFd, name);
  if (!fd) return fd;
  if (base::Error err = ValidateOwnerHandle(fd->get(), ObjectKind::kDirectory))
    return base::Fail(err);
  return fd;
}

base::Result<Fd> EnsureDirectoryFd(const std::string& cleanAbsolute) {
  if (cleanAbsolute == "/") return base::Fail(ErrDirectoryPathRejected);
  auto parent = platform::OpenAncestorDirectory(platform::ParentPath(cleanAbsolute));
  if (!parent) return parent;
  return EnsureDirectoryAt(parent->get(), platform::BaseName(cleanAbsolute));
}

base::Result<std::string> DirectoryPath(std::string_view path) {
  auto clean = platform::AbsoluteClean(path);
  if (!clean || *clean == "/") return base::Fail(ErrDirectoryPathRejected);
  return clean;
}

base::Result<std::string> FilePath(std::string_view path) {
  std::string_view last = platform::LastWrittenElement(path);
  if (last == "." || last == "..") return base::Fail(ErrFilePathRejected);
  auto clean = platform::AbsoluteClean(path);
  if (!clean || *clean == "/") return base::Fail(ErrFilePathRejected);
  return clean;
}

}  // namespace ownerfile::internal
