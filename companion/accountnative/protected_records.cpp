// Reading, publishing and deleting records.
#include <fcntl.h>

#include <algorithm>
#include <cerrno>

#include "base/ct.h"
#include "companion/accountnative/records.h"
#include "companion/internal/platform/file_security.h"
#include "companion/internal/platform/files.h"
#include "companion/internal/platform/lock.h"
#include "companion/internal/platform/system_error.h"

namespace accountnative::internal {
namespace {

using platform::ObjectKind;

constexpr std::string_view kPendingPrefix = "pending-";

std::string RecordFile(std::string_view name) {
  return std::string(name) + std::string(kRecordSuffix);
}

bool PendingFileName(std::string_view name) {
  if (!name.starts_with(kPendingPrefix) || !name.ends_with(kRecordSuffix)) return false;
  std::string_view digits = name.substr(kPendingPrefix.size(),
                                        name.size() - kPendingPrefix.size() - kRecordSuffix.size());
  return digits.size() == 32 && std::all_of(digits.begin(), digits.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// Pending files are never read, and one that outlived its publication (the
// writer crashed or failed to remove it) would stay for good. The caller holds
// the publication lock exclusively, so no publication is in progress and every
// pending file found is stale.
void SweepPendingFiles(const RecordDirectory& dir) {
  auto names = platform::ListDirectory(dir.fd());
  if (!names) return;
  for (const std::string& name : *names) {
    if (PendingFileName(name)) platform::UnlinkAt(dir.fd(), name);
  }
}

// Holds byte 0 of the lock file shared for the whole publication. A publication
// that finds no other one running sweeps stale pending files first, holding the
// byte exclusively, then converts to shared.
base::Result<platform::Fd> EnterPublication(const RecordDirectory& dir) {
  auto lock = dir.OpenLockFile();
  if (!lock) return lock;
  auto alone =
      platform::TryLockByte(lock->get(), kPublicationLockByte, platform::LockMode::kExclusive);
  if (!alone) return base::Fail(Unavailable(alone.error()));
  if (*alone) {
    SweepPendingFiles(dir);
    auto shared =
        platform::TryLockByte(lock->get(), kPublicationLockByte, platform::LockMode::kShared);
    if (!shared || !*shared) return base::Fail(ErrStoreUnavailable);
  } else if (base::Error err = platform::LockByteWait(lock->get(), kPublicationLockByte,
                                                      platform::LockMode::kShared)) {
    return base::Fail(Unavailable(err));
  }
  return lock;
}

// Writes the blob to a new pending file and flushes it; returns its name.
base::Result<std::string> WritePending(const RecordDirectory& dir, base::ByteView sealed,
                                       base::Random& random) {
  std::string name =
      std::string(kPendingPrefix) + base::ToHex(random.Draw(16)) + std::string(kRecordSuffix);
  auto file = platform::OpenFileAt(dir.fd(), name, O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (!file) return base::Fail(Unavailable(file.error()));
  base::Error err = platform::MakeOwnerOnly(file->get(), ObjectKind::kFile, dir.user());
  if (!err) {
    auto verdict = platform::CheckOwnerOnly(file->get(), ObjectKind::kFile, dir.user());
    if (!verdict || *verdict != platform::OwnerVerdict::kOwnerOnly) err = ErrStoreUnavailable;
  }
  if (!err) err = platform::WriteAllTo(file->get(), sealed);
  if (!err) err = platform::SyncDescriptor(file->get());
  if (!err) err = file->Close();
  if (err) {
    file->Close();
    platform::UnlinkAt(dir.fd(), name);
    return base::Fail(Unavailable(err));
  }
  return name;
}

}  // namespace

base::Result<base::SecretBytes> ProtectedRecords::Read(std::string_view name) {
  if (!ValidRecordName(name)) return base::Fail(ErrStoreUnavailable);
  auto dir = RecordDirectory::Open(dataFolder_, /*create=*/false);
  if (!dir) return base::Fail(dir.error());
  return dir->ReadRecord(name);
}

base::Result<bool> ProtectedRecords::Publish(std::string_view name, base::ByteView sealed,
                                             bool replace) {
  if (!ValidRecordName(name) || sealed.empty() || sealed.size() > kMaxSealedSize ||
      (replace && name == kInstallationRecordName)) {
    return base::Fail(ErrStoreUnavailable);
  }
  auto dir = RecordDirectory::Open(dataFolder_, /*create=*/true);
  if (!dir) return base::Fail(dir.error());
  auto lock = EnterPublication(*dir);
  if (!lock) return base::Fail(lock.error());

  {
    auto existing = dir->ReadRecord(name);
    if (existing && !replace) return false;
    // An unreadable record blocks the publication, with replace too.
    if (!existing && !base::Is(existing.error(), ErrRecordAbsent))
      return base::Fail(existing.error());
  }

  auto pending = WritePending(*dir, sealed, random_);
  if (!pending) return base::Fail(pending.error());
  std::string target = RecordFile(name);
  base::Error renamed = platform::RenameAt(
      dir->fd(), *pending, target,
      replace ? platform::RenameMode::kReplace : platform::RenameMode::kNoReplace);
  if (renamed) {
    platform::UnlinkAt(dir->fd(), *pending);
    if (!replace && platform::ErrnoOf(renamed) == EEXIST) {
      // Another writer published first; its record is kept.
      auto winner = dir->ReadRecord(name);
      if (!winner) return base::Fail(ErrStoreUnavailable);
      return false;
    }
    return base::Fail(Unavailable(renamed));
  }
  if (base::Error err = platform::SyncDescriptor(dir->fd())) return base::Fail(Unavailable(err));

  auto back = dir->ReadRecord(name);
  if (!back || !base::crypto::ConstantTimeEqual(back->view(), sealed)) {
    return base::Fail(ErrStoreUnavailable);
  }
  return true;
}

base::Error ProtectedRecords::DeleteAccount(std::string_view name) {
  if (!ValidRecordName(name) || !name.starts_with(kAccountRecordPrefix)) return ErrStoreUnavailable;
  auto dir = RecordDirectory::Open(dataFolder_, /*create=*/false);
  if (!dir) return base::Is(dir.error(), ErrRecordAbsent) ? base::Error() : dir.error();
  std::string target = RecordFile(name);
  auto file = platform::OpenFileAt(dir->fd(), target, O_RDONLY);
  if (!file) {
    return platform::ErrnoOf(file.error()) == ENOENT ? base::Error() : Unavailable(file.error());
  }
  auto verdict = platform::CheckOwnerOnly(file->get(), ObjectKind::kFile, dir->user());
  if (!verdict || *verdict != platform::OwnerVerdict::kOwnerOnly) return ErrStoreUnavailable;
  // The name is removed relative to the checked directory; only the user can
  // change entries in that owner-only directory between the check and here.
  base::Error removed = platform::UnlinkAt(dir->fd(), target);
  if (removed && platform::ErrnoOf(removed) != ENOENT) return Unavailable(removed);
  if (base::Error err = platform::SyncDescriptor(dir->fd())) return Unavailable(err);
  return base::Error();
}

}  // namespace accountnative::internal
