// pathVaultRootIO on Linux, over the descriptor-relative calls of
// companion/internal/platform.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <iterator>

#include "base/io.h"
#include "companion/cspvault/filenames.h"
#include "companion/cspvault/format.h"
#include "companion/cspvault/root.h"
#include "companion/internal/platform/fd.h"
#include "companion/internal/platform/file_security.h"
#include "companion/internal/platform/files.h"
#include "companion/internal/platform/lock.h"
#include "companion/internal/platform/path.h"
#include "companion/internal/platform/system_error.h"
#include "companion/internal/platform/user.h"

namespace cspvault {
namespace {

using platform::Fd;
using platform::ObjectKind;

constexpr std::string_view kSubdirectories[] = {kRecordsDirectory, kManifestsDirectory,
                                                kHeadsDirectory};

bool KnownDirectory(std::string_view d) {
  return d.empty() || d == kRecordsDirectory || d == kManifestsDirectory || d == kHeadsDirectory;
}

// A link met while opening is the design's reparse point; a non-directory
// where a directory is expected is a wrong file type.
base::Error MapOpenError(const base::Error& err) {
  switch (platform::ErrnoOf(err)) {
    case ELOOP:
      return ErrReparsePoint;
    case ENOTDIR:
      return ErrFileType;
    default:
      return err;
  }
}

base::Error Judge(int fd, ObjectKind kind) {
  return platform::RequireOwnerOnly(fd, kind, platform::EffectiveUser(),
                                    {ErrFileType, ErrOwner, ErrNotOwnerOnly});
}

base::Error RequireLocalFileSystem(int fd) {
  auto local = platform::OnLocalFileSystem(fd);
  if (!local) return local.error();
  return *local ? base::Error() : ErrRootFileSystem;
}

base::Result<std::string> CleanRoot(std::string_view root) {
  if (root.empty() || root.front() != '/') return base::Fail(ErrRootNotAbsolute);
  return platform::CleanPath(root);
}

// Opens directory `name` in `parent`. With O_DIRECTORY and O_NOFOLLOW a link
// answers ENOTDIR like a file does, so the entry itself tells them apart.
base::Result<Fd> OpenDirectory(int parent, std::string_view name) {
  auto fd = platform::OpenDirectoryAt(parent, name);
  if (fd) return fd;
  if (platform::ErrnoOf(fd.error()) == ENOTDIR) {
    auto entry = platform::StatEntryAt(parent, name);
    if (entry && S_ISLNK(entry->st_mode)) return base::Fail(ErrReparsePoint);
  }
  return base::Fail(MapOpenError(fd.error()));
}

// The root: its ancestors are reached as the kernel resolves them, links
// included; the root itself must not be a link.
base::Result<Fd> OpenRoot(std::string_view root) {
  auto clean = CleanRoot(root);
  if (!clean) return base::Fail(clean.error());
  if (*clean == "/") return platform::OpenRootDirectory();
  auto parent = platform::OpenAncestorDirectory(platform::ParentPath(*clean));
  if (!parent) return base::Fail(parent.error());
  return OpenDirectory(parent->get(), platform::BaseName(*clean));
}

// The root, or one of its directories, opened through the root without links.
base::Result<Fd> OpenTarget(std::string_view root, std::string_view directory) {
  auto rootFd = OpenRoot(root);
  if (!rootFd || directory.empty()) return rootFd;
  return OpenDirectory(rootFd->get(), directory);
}

// Opens an entry expected to be an owner-only regular file.
base::Result<Fd> OpenCheckedFile(int dirFd, std::string_view name, int access) {
  auto fd = platform::OpenFileAt(dirFd, name, access);
  if (!fd) return base::Fail(MapOpenError(fd.error()));
  if (base::Error err = Judge(fd->get(), ObjectKind::kFile)) return base::Fail(err);
  return fd;
}

// Makes `name` in `parent` owner-only if this call creates it; an existing
// directory is never repaired, only checked.
base::Result<Fd> CreateOwnerOnlyDirectory(int parent, std::string_view name) {
  base::Error made = platform::MakeDirectoryAt(parent, name, 0700);
  if (made && platform::ErrnoOf(made) != EEXIST) return base::Fail(made);
  auto fd = OpenDirectory(parent, name);
  if (!fd) return fd;
  if (!made) {
    if (base::Error err =
            platform::MakeOwnerOnly(fd->get(), ObjectKind::kDirectory, platform::EffectiveUser()))
      return base::Fail(err);
  }
  if (base::Error err = Judge(fd->get(), ObjectKind::kDirectory)) return base::Fail(err);
  return fd;
}

class LinuxRootLock : public RootLock {
 public:
  explicit LinuxRootLock(Fd fd) : fd_(std::move(fd)) {}
  ~LinuxRootLock() override { Close(); }

  base::Error Close() override {
    if (!fd_.valid()) return base::Error();
    base::Error unlock = platform::UnlockByte(fd_.get(), 0);
    base::Error close = fd_.Close();
    return unlock ? unlock : close;
  }

 private:
  Fd fd_;
};

// Removes the staging file on every way out before the rename.
class StagingGuard {
 public:
  StagingGuard(int dirFd, std::string name) : dirFd_(dirFd), name_(std::move(name)) {}
  ~StagingGuard() {
    if (armed_) (void)platform::UnlinkAt(dirFd_, name_);
  }
  void Disarm() { armed_ = false; }

 private:
  int dirFd_;
  std::string name_;
  bool armed_ = true;
};

base::Error Publish(std::string_view root, std::string_view directory, std::string_view name,
                    base::ByteView bytes, platform::RenameMode mode, base::Random& random) {
  auto dir = OpenTarget(root, directory);
  if (!dir) return dir.error();
  std::array<std::uint8_t, 16> nonce;
  random.Fill(nonce);
  std::string stage = StageFileName(nonce);

  auto file = platform::OpenFileAt(dir->get(), stage, O_RDWR | O_CREAT | O_EXCL, 0600);
  if (!file) return file.error();
  StagingGuard guard(dir->get(), stage);
  if (base::Error err =
          platform::MakeOwnerOnly(file->get(), ObjectKind::kFile, platform::EffectiveUser()))
    return err;
  if (base::Error err = platform::WriteAllTo(file->get(), bytes)) return err;
  if (base::Error err = platform::SyncDescriptor(file->get())) return err;
  if (base::Error err = file->Close()) return err;
  if (base::Error err = platform::RenameAt(dir->get(), stage, name, mode)) return err;
  guard.Disarm();
  if (base::Error err = platform::SyncDescriptor(dir->get()))
    return base::Error::Hiding(err.Message(), base::Join({ErrPublishedUnflushed, err}));
  return base::Error();
}

}  // namespace

base::Error pathVaultRootIO::initialize() {
  auto clean = CleanRoot(root_);
  if (!clean) return clean.error();
  auto parent = platform::OpenAncestorDirectory(platform::ParentPath(*clean));
  if (!parent) return parent.error();
  if (base::Error err = RequireLocalFileSystem(parent->get())) return err;

  auto rootFd = CreateOwnerOnlyDirectory(parent->get(), platform::BaseName(*clean));
  if (!rootFd) return rootFd.error();
  std::vector<Fd> subdirectories;
  for (std::string_view sub : kSubdirectories) {
    auto fd = CreateOwnerOnlyDirectory(rootFd->get(), sub);
    if (!fd) return fd.error();
    subdirectories.push_back(std::move(*fd));
  }
  // New directory entries last only once their parents are flushed.
  if (base::Error err = platform::SyncDescriptor(parent->get())) return err;
  if (base::Error err = platform::SyncDescriptor(rootFd->get())) return err;
  for (const Fd& fd : subdirectories)
    if (base::Error err = platform::SyncDescriptor(fd.get())) return err;
  return validate();
}

base::Error pathVaultRootIO::validate() {
  auto rootFd = OpenRoot(root_);
  if (!rootFd) return rootFd.error();
  if (base::Error err = RequireLocalFileSystem(rootFd->get())) return err;
  if (base::Error err = Judge(rootFd->get(), ObjectKind::kDirectory)) return err;
  for (std::string_view sub : kSubdirectories) {
    auto fd = OpenDirectory(rootFd->get(), sub);
    if (!fd) return fd.error();
    if (base::Error err = Judge(fd->get(), ObjectKind::kDirectory)) return err;
  }
  return base::Error();
}

base::Result<std::unique_ptr<RootLock>> pathVaultRootIO::lock() {
  auto rootFd = OpenRoot(root_);
  if (!rootFd) return base::Fail(rootFd.error());
  auto fd = platform::OpenFileAt(rootFd->get(), kLockFileName, O_RDWR | O_CREAT, 0600);
  if (!fd) return base::Fail(MapOpenError(fd.error()));
  if (base::Error err =
          platform::MakeOwnerOnly(fd->get(), ObjectKind::kFile, platform::EffectiveUser()))
    return base::Fail(err);
  if (base::Error err = Judge(fd->get(), ObjectKind::kFile)) return base::Fail(err);
  auto locked = platform::TryLockByte(fd->get(), 0, platform::LockMode::kExclusive);
  if (!locked || !*locked) return base::Fail(ErrAlreadyLocked);
  return std::make_unique<LinuxRootLock>(std::move(*fd));
}

base::Error pathVaultRootIO::publishImmutable(std::string_view directory, std::string_view name,
                                              base::ByteView bytes) {
  if (!platform::ValidPathElement(name) || bytes.empty() || !KnownDirectory(directory))
    return ErrPublicationInputs;
  return Publish(root_, directory, name, bytes, platform::RenameMode::kNoReplace,
                 random_ ? *random_ : base::SystemRandom());
}

base::Error pathVaultRootIO::replaceHead(std::string_view name, base::ByteView bytes) {
  if (name != kHeadFileName || bytes.empty()) return ErrHeadPublicationInputs;
  return Publish(root_, kHeadsDirectory, name, bytes, platform::RenameMode::kReplace,
                 random_ ? *random_ : base::SystemRandom());
}

base::Result<base::Bytes> pathVaultRootIO::readRegular(std::string_view directory,
                                                       std::string_view name,
                                                       std::int64_t maxSize) {
  if (!platform::ValidPathElement(name) || maxSize <= 0 || !KnownDirectory(directory))
    return base::Fail(ErrReadInputs);
  auto dir = OpenTarget(root_, directory);
  if (!dir) return base::Fail(dir.error());
  auto file = OpenCheckedFile(dir->get(), name, O_RDONLY);
  if (!file) return base::Fail(file.error());
  auto st = platform::StatDescriptor(file->get());
  if (!st) return base::Fail(st.error());
  if (st->st_size < 1 || st->st_size > maxSize) return base::Fail(ErrFileSize);

  base::Bytes out(static_cast<std::size_t>(st->st_size));
  auto n = platform::ReadInto(file->get(), out);
  if (!n) return base::Fail(n.error());
  if (*n != out.size()) return base::Fail(base::ErrUnexpectedEOF);
  return out;
}

base::Result<std::vector<std::string>> pathVaultRootIO::listRegular(std::string_view directory) {
  if (!KnownDirectory(directory)) return base::Fail(ErrReadInputs);
  auto dir = OpenTarget(root_, directory);
  if (!dir) return base::Fail(dir.error());
  auto names = platform::ListDirectory(dir->get());
  if (!names) return names;
  // The root lists its files only (the lock, the header, a staging file of
  // the header's), not its three directories.
  if (directory.empty())
    std::erase_if(*names, [](const std::string& name) {
      return std::find(std::begin(kSubdirectories), std::end(kSubdirectories), name) !=
             std::end(kSubdirectories);
    });
  std::sort(names->begin(), names->end());
  for (const std::string& name : *names) {
    auto file = OpenCheckedFile(dir->get(), name, O_RDONLY);
    if (!file) return base::Fail(file.error());
  }
  return names;
}

base::Error pathVaultRootIO::removeRegular(std::string_view directory, std::string_view name) {
  if (!platform::ValidPathElement(name) || !KnownDirectory(directory)) return ErrRemovalInputs;
  auto dir = OpenTarget(root_, directory);
  if (!dir) return dir.error();
  auto file = platform::OpenFileAt(dir->get(), name, O_RDONLY);
  if (!file) {
    // A link cannot be opened without following it: it is refused like any
    // other target that fails the check.
    if (platform::ErrnoOf(file.error()) == ELOOP) return ErrRemovalTarget;
    return file.error();
  }
  if (Judge(file->get(), ObjectKind::kFile)) return ErrRemovalTarget;

  // Linux deletes by name: make sure the name still leads to the file checked.
  auto checked = platform::StatDescriptor(file->get());
  if (!checked) return checked.error();
  auto current = platform::StatEntryAt(dir->get(), name);
  if (!current) return current.error();
  if (current->st_dev != checked->st_dev || current->st_ino != checked->st_ino)
    return ErrRemovalTarget;
  if (base::Error err = platform::UnlinkAt(dir->get(), name)) return err;
  if (base::Error err = file->Close()) return err;
  return platform::SyncDescriptor(dir->get());
}

base::Error pathVaultRootIO::syncDirectory(std::string_view directory) {
  if (!KnownDirectory(directory)) return ErrReadInputs;
  auto dir = OpenTarget(root_, directory);
  if (!dir) return dir.error();
  return platform::SyncDescriptor(dir->get());
}

}  // namespace cspvault
