// The vault root on disk: the only code that touches the vault's files.
//
//   <root>/vault-header.cbor      the plain header, written once
//   <root>/vault.lock             empty; an exclusive lock on its byte 0 marks the
//                                 vault as open by one store
//   <root>/records/               record files, each published once
//   <root>/manifests/             manifest files, each published once
//   <root>/heads/vault-head.cbor  the head, replaced atomically
//
// Common rules (Linux):
//   - The root lies on a local disk file system (platform::LocalDiskFileSystem:
//     ext4, xfs, btrfs, f2fs, zfs, bcachefs), checked with fstatfs on the open
//     directory.
//   - Every directory and file is owner-only: owned by the process's user, mode
//     0700 or 0600, no POSIX ACL attribute, a file with one link. This is checked
//     and applied on the open descriptor, never by path.
//   - Symbolic links are refused where an object is checked: the root itself,
//     its three directories and every file are opened with openat and
//     O_NOFOLLOW, and every later step works relative to the directory
//     descriptor that was opened. The root's ancestors are resolved by the
//     kernel, links included, so a home folder reached through a link works.
//   - A file is published by writing a staging file ".qs-stage-<32 hex>" beside
//     it (created exclusively, 0600), fsyncing it, renaming it onto its name
//     (renameat2 with RENAME_NOREPLACE for immutable files, a replacing rename
//     for the head) and fsyncing the directory. Every failure before the rename
//     removes the staging file.
//   - The root is held by an open-file-description lock (F_OFD_SETLK) on
//     "vault.lock", which excludes every other lock of the file, also a second
//     one inside this process, and never waits.
//
// Error texts. Where the Windows design names its facilities the texts keep
// their identity with these meanings: "reparse point" is a symbolic link,
// "DACL is not owner-only" means other mode bits or a POSIX ACL attribute. The
// file-system check answers "persistent portable vault requires a validated
// local file system" instead of naming NTFS. Every other failure is the
// system's error (platform::SystemError: find the errno with
// platform::ErrnoOf), returned unchanged for the caller to wrap.
//
// The operations take no lock of their own: the store serialises writers and
// the clean-up.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/random.h"

namespace cspvault {

inline const base::FixedError ErrRootNotAbsolute{"portable vault root must be absolute"};
inline const base::FixedError ErrRootFileSystem{
    "persistent portable vault requires a validated local file system"};
inline const base::FixedError ErrReparsePoint{"portable vault reparse point rejected"};
inline const base::FixedError ErrFileType{"portable vault file type rejected"};
inline const base::FixedError ErrOwner{"portable vault owner rejected"};
inline const base::FixedError ErrNotOwnerOnly{"portable vault DACL is not owner-only"};
inline const base::FixedError ErrAlreadyLocked{"portable vault is already locked"};
inline const base::FixedError ErrPublicationInputs{"immutable publication inputs rejected"};
inline const base::FixedError ErrHeadPublicationInputs{"head publication inputs rejected"};
inline const base::FixedError ErrReadInputs{"portable vault read inputs rejected"};
inline const base::FixedError ErrFileSize{"portable vault file size rejected"};
inline const base::FixedError ErrRemovalInputs{"portable vault removal inputs rejected"};
inline const base::FixedError ErrRemovalTarget{"portable vault removal target rejected"};

// Marks the failure of the directory flush that follows a publication's rename:
// the file is then in place under its final name, although the operation
// failed, and may or may not survive a crash. publishImmutable and replaceHead
// return the flush's own error (its text, its errno) with this value in its
// chain, so a caller tells "nothing was published" from "published, durability
// unknown" with base::Is.
inline const base::FixedError ErrPublishedUnflushed{
    "portable vault directory flush failed after publication"};

// Holds the root lock until Close (or the end of the process).
class RootLock {
 public:
  virtual ~RootLock() = default;
  // Releases the lock and closes the lock file; the unlock's error is returned
  // first, else the close's. A second Close does nothing and succeeds.
  virtual base::Error Close() = 0;
};

// The store's view of its root. A directory argument is "records", "manifests",
// "heads", or empty for the root itself; any other value is refused with the
// operation's input error. A name is a single path element.
class vaultRootIO {
 public:
  virtual ~vaultRootIO() = default;

  // Creates the root (its parent must exist) and the three directories,
  // owner-only; a directory that already exists is left as it is and must
  // already be owner-only. Flushes the parent, the root and the three
  // directories, then validates. Errors: ErrRootNotAbsolute, ErrRootFileSystem
  // (checked on the parent before anything is made), those of validate.
  virtual base::Error initialize() = 0;

  // Checks the root and "records", "manifests" and "heads", in this order: each
  // reached without a link (ErrReparsePoint), a directory (ErrFileType),
  // owner-only (ErrOwner, ErrNotOwnerOnly); the root on a local disk file
  // system (ErrRootFileSystem); ErrRootNotAbsolute for an empty or relative root.
  virtual base::Error validate() = 0;

  // Opens (creating if missing, 0600) "vault.lock", makes it owner-only, checks
  // it, and locks its byte 0 exclusively without waiting. Errors: the check's
  // errors; ErrAlreadyLocked when the lock is held by another open, in this or
  // another process (or the lock call fails).
  virtual base::Result<std::unique_ptr<RootLock>> lock() = 0;

  // Publishes a new file; an existing file of that name makes it fail (EEXIST)
  // and is never replaced. Errors: ErrPublicationInputs (empty or multi-element
  // name, no bytes, unknown directory); system errors. A failure of the final
  // directory flush is reported although the file is then in place; that error
  // carries ErrPublishedUnflushed.
  virtual base::Error publishImmutable(std::string_view directory, std::string_view name,
                                       base::ByteView bytes) = 0;

  // Replaces "heads/vault-head.cbor" in one rename. Errors:
  // ErrHeadPublicationInputs (any other name, no bytes); system errors; as
  // publishImmutable for the final flush.
  virtual base::Error replaceHead(std::string_view name, base::ByteView bytes) = 0;

  // Reads a whole owner-only regular file of 1 to `maxSize` bytes. Errors:
  // ErrReadInputs (bad name, maxSize <= 0); ErrReparsePoint, ErrFileType,
  // ErrOwner, ErrNotOwnerOnly; ErrFileSize; base::ErrUnexpectedEOF when the file
  // ends early; system errors (ENOENT for a missing file).
  virtual base::Result<base::Bytes> readRegular(std::string_view directory, std::string_view name,
                                                std::int64_t maxSize) = 0;

  // The names in a directory, sorted bytewise. Every entry must be an
  // owner-only regular file; the first that is not ends the listing with its
  // check's error.
  virtual base::Result<std::vector<std::string>> listRegular(std::string_view directory) = 0;

  // Removes an owner-only regular file after checking that the name still
  // leads to the file that was checked (same device and inode), then flushes
  // the directory. Errors: ErrRemovalInputs; ErrRemovalTarget (a link, not a
  // regular owner-only file, or replaced in between); system errors.
  virtual base::Error removeRegular(std::string_view directory, std::string_view name) = 0;

  // Flushes a directory (fsync), so that the renames and removals made in it
  // so far survive a crash. Errors: ErrReadInputs (unknown directory); the
  // open's and the flush's errors.
  virtual base::Error syncDirectory(std::string_view directory) = 0;
};

// vaultRootIO for a root path. `random` draws staging names (the system source
// when null).
class pathVaultRootIO : public vaultRootIO {
 public:
  explicit pathVaultRootIO(std::string root, base::Random* random = nullptr)
      : root_(std::move(root)), random_(random) {}

  base::Error initialize() override;
  base::Error validate() override;
  base::Result<std::unique_ptr<RootLock>> lock() override;
  base::Error publishImmutable(std::string_view directory, std::string_view name,
                               base::ByteView bytes) override;
  base::Error replaceHead(std::string_view name, base::ByteView bytes) override;
  base::Result<base::Bytes> readRegular(std::string_view directory, std::string_view name,
                                        std::int64_t maxSize) override;
  base::Result<std::vector<std::string>> listRegular(std::string_view directory) override;
  base::Error removeRegular(std::string_view directory, std::string_view name) override;
  base::Error syncDirectory(std::string_view directory) override;

  const std::string& root() const { return root_; }

 private:
  std::string root_;
  base::Random* random_;
};

}  // namespace cspvault
