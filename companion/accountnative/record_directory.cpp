// Opening the store directory and reading one record inside it.
#include <fcntl.h>

#include <cerrno>

#include "companion/accountnative/records.h"
#include "companion/internal/platform/file_security.h"
#include "companion/internal/platform/files.h"
#include "companion/internal/platform/folders.h"
#include "companion/internal/platform/path.h"
#include "companion/internal/platform/system_error.h"
#include "companion/internal/platform/user.h"

namespace accountnative::internal {
namespace {

using platform::ObjectKind;
using platform::OwnerVerdict;

constexpr std::string_view kLockFileName = "store.lock";

bool OwnerOnly(int fd, ObjectKind kind, uid_t user) {
  auto verdict = platform::CheckOwnerOnly(fd, kind, user);
  return verdict && *verdict == OwnerVerdict::kOwnerOnly;
}

}  // namespace

base::Error Unavailable(const base::Error& cause) {
  return base::Error::Hiding(ErrStoreUnavailable.OwnText(),
                             base::Join({ErrStoreUnavailable, cause}));
}

base::Result<RecordDirectory> RecordDirectory::Open(const std::string& dataFolder, bool create) {
  auto user = platform::OwnUser();
  if (!user) return base::Fail(Unavailable(user.error()));
  std::string folder = dataFolder;
  if (folder.empty()) {
    auto home = platform::DataHome();
    if (!home) return base::Fail(Unavailable(home.error()));
    folder = *home;
  }
  if (folder.front() != '/' || platform::CleanPath(folder) != folder) {
    return base::Fail(Unavailable(platform::ErrPathNotAbsolutable));
  }

  auto parent = platform::OpenDirectoryPath(folder, create);
  if (!parent) {
    // A user who never had a data folder has no records either.
    if (!create && platform::ErrnoOf(parent.error()) == ENOENT) return base::Fail(ErrRecordAbsent);
    return base::Fail(Unavailable(parent.error()));
  }
  auto store = platform::OpenDirectoryAt(parent->get(), kStoreDirectoryName);
  if (!store && platform::ErrnoOf(store.error()) == ENOENT) {
    if (!create) return base::Fail(ErrRecordAbsent);
    base::Error made = platform::MakeDirectoryAt(parent->get(), kStoreDirectoryName, 0700);
    if (made && platform::ErrnoOf(made) != EEXIST) return base::Fail(Unavailable(made));
    store = platform::OpenDirectoryAt(parent->get(), kStoreDirectoryName);
    // Only a directory this call made is given the owner-only mode, and never
    // a new owner; one found is checked as it is.
    if (store && !made) {
      if (base::Error err =
              platform::RestrictToOwnerMode(store->get(), ObjectKind::kDirectory, *user)) {
        return base::Fail(Unavailable(err));
      }
    }
  }
  if (!store) return base::Fail(Unavailable(store.error()));
  if (!OwnerOnly(store->get(), ObjectKind::kDirectory, *user))
    return base::Fail(ErrStoreUnavailable);
  auto local = platform::OnLocalFileSystem(store->get());
  if (!local || !*local) return base::Fail(ErrStoreUnavailable);
  return RecordDirectory(platform::JoinPath(folder, kStoreDirectoryName), *user, std::move(*store));
}

base::Result<base::SecretBytes> RecordDirectory::ReadRecord(std::string_view name) const {
  std::string fileName = std::string(name) + std::string(kRecordSuffix);
  auto file = platform::OpenFileAt(fd(), fileName, O_RDONLY);
  if (!file) {
    if (platform::ErrnoOf(file.error()) == ENOENT) return base::Fail(ErrRecordAbsent);
    return base::Fail(Unavailable(file.error()));
  }
  // Type, single name and owner-only access are checked before the first read.
  if (!OwnerOnly(file->get(), ObjectKind::kFile, user_)) return base::Fail(ErrStoreUnavailable);
  auto st = platform::StatDescriptor(file->get());
  if (!st) return base::Fail(Unavailable(st.error()));
  if (st->st_size < 1 || static_cast<std::uint64_t>(st->st_size) > kMaxSealedSize) {
    return base::Fail(ErrRecordCorrupt);
  }
  base::SecretBytes blob(static_cast<std::size_t>(st->st_size));
  auto n = platform::ReadInto(file->get(), blob.mutable_view());
  if (!n || *n != blob.size()) return base::Fail(ErrStoreUnavailable);
  return blob;
}

base::Result<platform::Fd> RecordDirectory::OpenLockFile() const {
  auto file = platform::OpenFileAt(fd(), kLockFileName, O_RDWR | O_CREAT | O_EXCL, 0600);
  if (file) {
    if (base::Error err = platform::MakeOwnerOnly(file->get(), ObjectKind::kFile, user_)) {
      return base::Fail(Unavailable(err));
    }
  } else if (platform::ErrnoOf(file.error()) == EEXIST) {
    file = platform::OpenFileAt(fd(), kLockFileName, O_RDWR);
  }
  if (!file) return base::Fail(Unavailable(file.error()));
  if (!OwnerOnly(file->get(), ObjectKind::kFile, user_)) return base::Fail(ErrStoreUnavailable);
  return file;
}

}  // namespace accountnative::internal
