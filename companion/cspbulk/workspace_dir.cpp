#include "companion/cspbulk/workspace_dir.h"

#include <fcntl.h>

#include <cerrno>

#include "companion/internal/platform/files.h"
#include "companion/internal/platform/path.h"
#include "companion/internal/platform/system_error.h"

namespace cspbulk {

base::Result<ConfinedDirectory> ConfinedDirectory::Open(std::string_view cleanAbsolute,
                                                        platform::FileSystem& files) {
  if (cleanAbsolute.empty() || cleanAbsolute == "/" || cleanAbsolute.front() != '/')
    return base::Fail(platform::ErrPathNotAbsolutable);
  auto parent = platform::OpenAncestorDirectory(platform::ParentPath(cleanAbsolute));
  if (!parent) return base::Fail(parent.error());
  auto dir = files.OpenDirectoryAt(parent->get(), platform::BaseName(cleanAbsolute));
  if (!dir) return base::Fail(dir.error());
  return ConfinedDirectory(std::move(*dir), files);
}

base::Result<ConfinedDirectory> ConfinedDirectory::OpenResolved(std::string_view cleanAbsolute,
                                                                platform::FileSystem& files) {
  auto dir = platform::OpenDirectoryPath(cleanAbsolute);
  if (!dir) return base::Fail(dir.error());
  return ConfinedDirectory(std::move(*dir), files);
}

base::Result<ConfinedDirectory::Parent> ConfinedDirectory::OpenParent(
    const PathComponents& path) const {
  if (path.empty()) return base::Fail(platform::ErrPathElementRejected);
  Parent parent{platform::Fd(), dir_.get()};
  for (std::size_t i = 0; i + 1 < path.size(); ++i) {
    auto next = files_->OpenDirectoryAt(parent.fd, path[i]);
    if (!next) return base::Fail(next.error());
    parent.held = std::move(*next);
    parent.fd = parent.held.get();
  }
  return parent;
}

base::Result<struct stat> ConfinedDirectory::Inspect(const PathComponents& path) const {
  auto parent = OpenParent(path);
  if (!parent) return base::Fail(parent.error());
  if (!platform::ValidPathElement(path.back())) return base::Fail(platform::ErrPathElementRejected);
  return files_->StatEntryAt(parent->fd, path.back());
}

base::Result<platform::Fd> ConfinedDirectory::OpenRead(const PathComponents& path) const {
  auto parent = OpenParent(path);
  if (!parent) return base::Fail(parent.error());
  return files_->OpenFileAt(parent->fd, path.back(), O_RDONLY);
}

base::Result<platform::Fd> ConfinedDirectory::CreateExclusive(const PathComponents& path,
                                                              mode_t mode) const {
  auto parent = OpenParent(path);
  if (!parent) return base::Fail(parent.error());
  return files_->OpenFileAt(parent->fd, path.back(), O_WRONLY | O_CREAT | O_EXCL, mode);
}

base::Error ConfinedDirectory::MakeDirectory(const PathComponents& path, mode_t mode) const {
  auto parent = OpenParent(path);
  if (!parent) return parent.error();
  return files_->MakeDirectoryAt(parent->fd, path.back(), mode);
}

base::Result<platform::Fd> ConfinedDirectory::OpenDirectory(const PathComponents& path) const {
  if (path.empty()) {
    int copy = ::fcntl(dir_.get(), F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return base::Fail(platform::LastSystemFailure("fcntl"));
    return platform::Fd(copy);
  }
  auto parent = OpenParent(path);
  if (!parent) return base::Fail(parent.error());
  return files_->OpenDirectoryAt(parent->fd, path.back());
}

base::Error ConfinedDirectory::Link(const PathComponents& from, const PathComponents& to) const {
  auto fromParent = OpenParent(from);
  if (!fromParent) return fromParent.error();
  auto toParent = OpenParent(to);
  if (!toParent) return toParent.error();
  return files_->LinkAt(fromParent->fd, from.back(), toParent->fd, to.back());
}

base::Result<platform::Fd> ConfinedDirectory::CreateUnnamed(mode_t mode) const {
  return files_->OpenUnnamedFileAt(dir_.get(), O_WRONLY, mode);
}

base::Error ConfinedDirectory::LinkOpenFile(int fd, const PathComponents& to) const {
  auto parent = OpenParent(to);
  if (!parent) return parent.error();
  return files_->LinkDescriptorAt(fd, parent->fd, to.back());
}

base::Error ConfinedDirectory::MoveNoReplace(const PathComponents& from,
                                             const PathComponents& to) const {
  auto fromParent = OpenParent(from);
  if (!fromParent) return fromParent.error();
  auto toParent = OpenParent(to);
  if (!toParent) return toParent.error();
  return files_->RenameBetween(fromParent->fd, from.back(), toParent->fd, to.back(),
                               platform::RenameMode::kNoReplace);
}

base::Error ConfinedDirectory::RemoveDirectory(const PathComponents& path) const {
  auto parent = OpenParent(path);
  if (!parent) return parent.error();
  return files_->RemoveDirectoryAt(parent->fd, path.back());
}

base::Error ConfinedDirectory::Remove(const PathComponents& path) const {
  auto parent = OpenParent(path);
  if (!parent) return parent.error();
  return files_->UnlinkAt(parent->fd, path.back());
}

}  // namespace cspbulk
