#include "companion/internal/platform/file_security.h"

#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>

#include "companion/internal/platform/system_error.h"

namespace platform {
namespace {

constexpr const char* kAclAttributes[] = {"system.posix_acl_access", "system.posix_acl_default"};

mode_t OwnerOnlyMode(ObjectKind kind) { return kind == ObjectKind::kDirectory ? 0700 : 0600; }

// ENODATA: no such attribute; EOPNOTSUPP: the file system keeps no ACLs at all.
bool AttributeAbsent(int code) { return code == ENODATA || code == EOPNOTSUPP; }

// Both ACL attributes removed, then the owner-only mode.
base::Error RemoveWiderAccess(int fd, ObjectKind kind) {
  // Removing the access ACL first keeps fchmod's mode from being mapped onto
  // an ACL mask entry.
  for (const char* name : kAclAttributes) {
    if (::fremovexattr(fd, name) != 0 && !AttributeAbsent(errno)) {
      return LastSystemFailure("fremovexattr");
    }
  }
  if (::fchmod(fd, OwnerOnlyMode(kind)) != 0) return LastSystemFailure("fchmod");
  return base::Error();
}

}  // namespace

base::Result<OwnerVerdict> CheckOwnerOnly(int fd, ObjectKind kind, uid_t user) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return OwnerVerdict::kWrongIdentity;
  bool isDirectory = S_ISDIR(st.st_mode);
  bool isFile = S_ISREG(st.st_mode);
  if (kind == ObjectKind::kDirectory ? !isDirectory : (!isFile || st.st_nlink != 1)) {
    return OwnerVerdict::kWrongIdentity;
  }
  if (st.st_uid != user) return OwnerVerdict::kWrongOwner;
  if ((st.st_mode & 07777) != OwnerOnlyMode(kind)) return OwnerVerdict::kWrongAccess;
  for (const char* name : kAclAttributes) {
    ssize_t n = ::fgetxattr(fd, name, nullptr, 0);
    if (n >= 0) return OwnerVerdict::kWrongAccess;
    if (!AttributeAbsent(errno)) return base::Fail(LastSystemFailure("fgetxattr"));
  }
  return OwnerVerdict::kOwnerOnly;
}

base::Error RequireOwnerOnly(int fd, ObjectKind kind, uid_t user,
                             const OwnerVerdictErrors& errors) {
  auto verdict = CheckOwnerOnly(fd, kind, user);
  if (!verdict) return verdict.error();
  switch (*verdict) {
    case OwnerVerdict::kOwnerOnly:
      return base::Error();
    case OwnerVerdict::kWrongIdentity:
      return errors.wrongIdentity;
    case OwnerVerdict::kWrongOwner:
      return errors.wrongOwner;
    case OwnerVerdict::kWrongAccess:
      return errors.wrongAccess;
  }
  return errors.wrongAccess;  // not reached: every verdict is named above
}

base::Error MakeOwnerOnly(int fd, ObjectKind kind, uid_t user) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return LastSystemFailure("fstat");
  if (st.st_uid != user && ::fchown(fd, user, static_cast<gid_t>(-1)) != 0) {
    return LastSystemFailure("fchown");
  }
  return RemoveWiderAccess(fd, kind);
}

base::Error RestrictToOwnerMode(int fd, ObjectKind kind, uid_t user) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return LastSystemFailure("fstat");
  if (st.st_uid != user) return base::Error();
  return RemoveWiderAccess(fd, kind);
}

bool LocalDiskFileSystem(unsigned long type) {
  // Not in every kernel's headers yet.
  constexpr unsigned long kZfsMagic = 0x2fc12fc1;
  constexpr unsigned long kBcachefsMagic = 0xca451a4e;
  switch (type) {
    case EXT4_SUPER_MAGIC:  // also ext2 and ext3, which share the number
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case F2FS_SUPER_MAGIC:
    case kZfsMagic:
    case kBcachefsMagic:
      return true;
    default:
      return false;
  }
}

base::Result<bool> OnLocalFileSystem(int fd) {
  struct statfs fs{};
  if (::fstatfs(fd, &fs) != 0) return base::Fail(LastSystemFailure("fstatfs"));
  return LocalDiskFileSystem(static_cast<unsigned long>(fs.f_type));
}

}  // namespace platform
