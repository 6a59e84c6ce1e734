// Owner-only access on Linux, checked and applied on open descriptors.
//
// An owner-only object is owned by the user, has mode 0700 (a directory) or
// 0600 (a regular file) with no set-id or sticky bits, and carries no POSIX ACL
// extended attribute (neither an access ACL that would admit other users nor a
// default ACL that would hand access to new entries). A file must also have
// exactly one name, so no second hard link reaches its content.
//
// All checks and changes use the descriptor (fstat, fgetxattr, fchmod, fchown,
// fremovexattr), never a path, so a name swapped between two steps changes
// nothing here.
#pragma once

#include <sys/types.h>

#include "base/error.h"

namespace platform {

enum class ObjectKind { kDirectory, kFile };

enum class OwnerVerdict {
  kOwnerOnly,      // every condition holds
  kWrongIdentity,  // not the expected kind, or a file with more than one link
  kWrongOwner,     // owned by another user
  kWrongAccess,    // other mode bits, or a POSIX ACL attribute present
};

// Judges the object behind `fd`, in the order identity, owner, access; the first
// failure decides. Errors: the fgetxattr failure (other than "no such
// attribute" and "not supported by this file system").
base::Result<OwnerVerdict> CheckOwnerOnly(int fd, ObjectKind kind, uid_t user);

// The errors one caller gives for the failing verdicts, in its own words.
struct OwnerVerdictErrors {
  base::Error wrongIdentity;
  base::Error wrongOwner;
  base::Error wrongAccess;
};

// CheckOwnerOnly as an error: none for an owner-only object, else the caller's
// error for the verdict. Errors: those of `errors`; CheckOwnerOnly's own error
// unchanged.
base::Error RequireOwnerOnly(int fd, ObjectKind kind, uid_t user, const OwnerVerdictErrors& errors);

// Makes the object behind `fd` owner-only: its owner becomes `user` when it
// differs (this needs the privilege to change owners and fails with EPERM
// without it), its mode 0700 or 0600, and both POSIX ACL attributes are removed.
// Errors: the failing call's SystemError.
base::Error MakeOwnerOnly(int fd, ObjectKind kind, uid_t user);

// The part of MakeOwnerOnly that never changes the owner, for an object the
// caller has just created: when `user` owns it, both POSIX ACL attributes are
// removed and its mode becomes 0700 or 0600, undoing what the umask or a
// parent's default ACL gave it. An object owned by anyone else (not the one
// this caller made) is left untouched, so the owner check that follows refuses
// it instead of this call taking it over.
// Errors: the failing call's SystemError.
base::Error RestrictToOwnerMode(int fd, ObjectKind kind, uid_t user);

// True for the statfs type of a local disk file system fit for durable private
// records: ext2/3/4, xfs, btrfs, f2fs, zfs, bcachefs. Network file systems
// (nfs, cifs, fuse mounts) and memory ones (tmpfs, ramfs) are not. Neither is
// overlayfs: its statfs type hides the layer that receives the writes, which
// may itself be tmpfs (live systems), so durability cannot be checked there.
bool LocalDiskFileSystem(unsigned long type);

// LocalDiskFileSystem of the file system holding `fd`. Errors: the fstatfs
// failure.
base::Result<bool> OnLocalFileSystem(int fd);

}  // namespace platform
