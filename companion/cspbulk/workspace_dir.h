// A confined directory handle: an open directory under which names are
// resolved, one component at a time, never following a symbolic link.
//
// Every component on the way to an object is opened with O_NOFOLLOW relative
// to the descriptor of the one before, starting at the handle's own
// descriptor, so no "..", link or rename elsewhere can lead an operation
// outside the directory the handle was opened on. The object itself is
// inspected without following a link, opened with O_NOFOLLOW, created
// exclusively, or linked by linkat, which fails with EEXIST rather than
// replace or follow a name that exists. On Linux a reparse point is a
// symbolic link: a directory junction has no other form here.
//
// Components come from workspace_path.h (none empty, ".", ".." or holding "/").
// Errors are platform SystemErrors (ErrnoOf gives ENOENT, ELOOP, ENOTDIR,
// EEXIST) or platform::ErrPathElementRejected.
//
// Every file operation goes through the platform::FileSystem given at open,
// so tests can watch the flushes and links. A handle is used under its
// owner's lock; it has no lock of its own.
#pragma once

#include <sys/stat.h>

#include <string_view>

#include "base/error.h"
#include "companion/cspbulk/workspace_path.h"
#include "companion/internal/platform/fd.h"
#include "companion/internal/platform/file_system.h"

namespace cspbulk {

class ConfinedDirectory {
 public:
  ConfinedDirectory() = default;

  // Opens the directory at a cleaned absolute path. Links among its ancestors
  // are followed as the kernel resolves them; the directory itself must not be
  // a link (ELOOP).
  static base::Result<ConfinedDirectory> Open(
      std::string_view cleanAbsolute, platform::FileSystem& files = platform::SystemFileSystem());

  // Opens the directory at a cleaned absolute path that has no link anywhere
  // on it (a path whose links were resolved); a link that appeared since is
  // refused (ELOOP).
  static base::Result<ConfinedDirectory> OpenResolved(
      std::string_view cleanAbsolute, platform::FileSystem& files = platform::SystemFileSystem());

  bool valid() const { return dir_.valid(); }
  int fd() const { return dir_.get(); }

  // The entry itself, not what a link at it points to.
  base::Result<struct stat> Inspect(const PathComponents& path) const;

  // Opens a file for reading.
  base::Result<platform::Fd> OpenRead(const PathComponents& path) const;

  // Creates a new file, write-only; EEXIST when the name exists in any form.
  base::Result<platform::Fd> CreateExclusive(const PathComponents& path, mode_t mode) const;

  // Creates a directory; EEXIST when the name exists.
  base::Error MakeDirectory(const PathComponents& path, mode_t mode) const;

  // Opens a directory beneath the handle for reading (also to flush it); the
  // empty path is the handle's own directory.
  base::Result<platform::Fd> OpenDirectory(const PathComponents& path) const;

  // Creates a new file without a name in the handle's own directory,
  // write-only (platform::OpenUnnamedFileAt): nothing of it outlives a crash
  // until LinkOpenFile names it. EOPNOTSUPP or EISDIR where the file system
  // has no unnamed files (platform::UnnamedFilesUnsupported).
  base::Result<platform::Fd> CreateUnnamed(mode_t mode) const;

  // Makes `to` a second name of the file `from` (both beneath this handle).
  // EEXIST when `to` exists, a link included; nothing is replaced or followed.
  base::Error Link(const PathComponents& from, const PathComponents& to) const;

  // Makes `to` a name of the file open at `fd` (an unnamed one included), with
  // Link's rules for `to`.
  base::Error LinkOpenFile(int fd, const PathComponents& to) const;

  // Moves `from` (a file or a directory with what it holds) to `to`, both
  // beneath this handle; EEXIST when `to` exists, which stays untouched.
  base::Error MoveNoReplace(const PathComponents& from, const PathComponents& to) const;

  // Removes a non-directory name.
  base::Error Remove(const PathComponents& path) const;

  // Removes an empty directory.
  base::Error RemoveDirectory(const PathComponents& path) const;

  // Flushes a descriptor to stable storage (a file, or a directory after a
  // name in it changed).
  base::Error Sync(int fd) const { return files_->Sync(fd); }

  // Closes a file opened through this handle; its close error.
  base::Error CloseFile(platform::Fd& fd) const { return files_->Close(fd); }

  platform::FileSystem& files() const { return *files_; }

  // Closes the handle; later operations fail with EBADF.
  base::Error Close() { return dir_.Close(); }

 private:
  ConfinedDirectory(platform::Fd dir, platform::FileSystem& files)
      : dir_(std::move(dir)), files_(&files) {}

  // The directory that holds the last component of `path` (a non-empty path),
  // reached without following a link: `fd` is the handle's own descriptor for
  // a path of one component, else that of `held`.
  struct Parent {
    platform::Fd held;
    int fd;
  };
  base::Result<Parent> OpenParent(const PathComponents& path) const;

  platform::Fd dir_;
  platform::FileSystem* files_ = &platform::SystemFileSystem();
};

}  // namespace cspbulk
