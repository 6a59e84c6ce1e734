// WriteExclusive, OpenReadWrite and Read.
#include <fcntl.h>

#include <cerrno>

#include "companion/internal/ownerfile/handle.h"
#include "companion/internal/ownerfile/ownerfile.h"
#include "companion/internal/platform/files.h"
#include "companion/internal/platform/path.h"
#include "companion/internal/platform/system_error.h"
#include "companion/internal/platform/user.h"

namespace ownerfile {
namespace {

using platform::Fd;
using platform::ObjectKind;

// An open that met a link or a directory found the wrong object.
bool WrongObject(const base::Error& err) {
  int code = platform::ErrnoOf(err);
  return code == ELOOP || code == EISDIR || code == ENOTDIR;
}

// Removes a file made by this call unless the write completed.
class RemoveUnlessComplete {
 public:
  RemoveUnlessComplete(int dirFd, std::string_view name) : dirFd_(dirFd), name_(name) {}
  ~RemoveUnlessComplete() {
    if (!complete_) platform::UnlinkAt(dirFd_, name_);
  }
  RemoveUnlessComplete(const RemoveUnlessComplete&) = delete;
  RemoveUnlessComplete& operator=(const RemoveUnlessComplete&) = delete;
  void Complete() { complete_ = true; }

 private:
  int dirFd_;
  std::string_view name_;
  bool complete_ = false;
};

}  // namespace

base::Result<std::string> WriteExclusive(std::string_view path, base::ByteView data) {
  if (data.empty() || data.size() > kMaxFileSize) return base::Fail(ErrFilePayloadRejected);
  auto clean = internal::FilePath(path);
  if (!clean) return clean;
  auto dir = internal::EnsureDirectoryFd(platform::ParentPath(*clean));
  if (!dir) return base::Fail(dir.error());
  std::string_view name = platform::BaseName(*clean);

  auto file = platform::OpenFileAt(dir->get(), name, O_RDWR | O_CREAT | O_EXCL, 0600);
  if (!file) return base::Fail(ErrFileCreateRejected);
  RemoveUnlessComplete cleanup(dir->get(), name);

  if (platform::MakeOwnerOnly(file->get(), ObjectKind::kFile, platform::EffectiveUser()) ||
      internal::ValidateOwnerHandle(file->get(), ObjectKind::kFile)) {
    file->Close();
    return base::Fail(ErrFileIdentityRejected);
  }
  if (platform::WriteAllTo(file->get(), data) || platform::SyncDescriptor(file->get()) ||
      file->Close()) {
    file->Close();
    return base::Fail(ErrFileWriteFailed);
  }
  cleanup.Complete();
  return clean;
}

base::Result<Fd> OpenReadWrite(std::string_view path) {
  auto clean = internal::FilePath(path);
  if (!clean) return base::Fail(clean.error());
  auto dir = platform::OpenAncestorDirectory(platform::ParentPath(*clean));
  if (!dir) return base::Fail(ErrFileUnavailable);
  std::string_view name = platform::BaseName(*clean);

  auto file = platform::OpenFileAt(dir->get(), name, O_RDWR | O_CREAT | O_EXCL, 0600);
  if (file) {
    // Ours: give it the owner-only form whatever the umask or a default ACL did.
    if (platform::MakeOwnerOnly(file->get(), ObjectKind::kFile, platform::EffectiveUser())) {
      return base::Fail(ErrFileIdentityRejected);
    }
  } else if (platform::ErrnoOf(file.error()) == EEXIST) {
    file = platform::OpenFileAt(dir->get(), name, O_RDWR);
  }
  if (!file)
    return base::Fail(WrongObject(file.error()) ? ErrFileIdentityRejected : ErrFileUnavailable);
  if (internal::ValidateOwnerHandle(file->get(), ObjectKind::kFile)) {
    return base::Fail(ErrFileIdentityRejected);
  }
  return file;
}

base::Result<base::SecretBytes> Read(std::string_view path, std::size_t bound) {
  if (bound < 1 || bound > kMaxFileSize) return base::Fail(ErrFileBoundRejected);
  auto clean = internal::FilePath(path);
  if (!clean) return base::Fail(clean.error());
  auto dir = platform::OpenAncestorDirectory(platform::ParentPath(*clean));
  if (!dir) return base::Fail(ErrFileUnavailable);

  auto file = platform::OpenFileAt(dir->get(), platform::BaseName(*clean), O_RDONLY);
  if (!file)
    return base::Fail(WrongObject(file.error()) ? ErrFileIdentityRejected : ErrFileUnavailable);
  // The type is checked before the first read: a FIFO or device never gets read.
  if (internal::ValidateOwnerHandle(file->get(), ObjectKind::kFile)) {
    return base::Fail(ErrFileIdentityRejected);
  }
  auto st = platform::StatDescriptor(file->get());
  if (!st || st->st_size < 0 || static_cast<std::uint64_t>(st->st_size) > bound) {
    return base::Fail(ErrFileSizeRejected);
  }
  // One byte beyond the bound shows a file that grew while it was read.
  base::SecretBytes buffer(bound + 1);
  auto n = platform::ReadInto(file->get(), buffer.mutable_view());
  if (!n || *n > bound) return base::Fail(ErrFileReadRejected);
  return base::SecretBytes(buffer.view().first(*n));
}

}  // namespace ownerfile
