#include "companion/internal/platform/lock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

#include "companion/internal/platform/system_error.h"

namespace platform {
namespace {

int SetLock(int fd, off_t offset, short type, int command = F_OFD_SETLK) {
  struct flock lock{};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = offset;
  lock.l_len = 1;
  lock.l_pid = 0;  // required for open file description locks
  int rc;
  do {
    rc = ::fcntl(fd, command, &lock);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

}  // namespace

base::Result<bool> TryLockByte(int fd, off_t offset, LockMode mode) {
  if (SetLock(fd, offset, mode == LockMode::kExclusive ? F_WRLCK : F_RDLCK) == 0) return true;
  if (errno == EAGAIN || errno == EACCES) return false;
  return base::Fail(LastSystemFailure("fcntl(F_OFD_SETLK)"));
}

base::Error LockByteWait(int fd, off_t offset, LockMode mode) {
  if (SetLock(fd, offset, mode == LockMode::kExclusive ? F_WRLCK : F_RDLCK, F_OFD_SETLKW) != 0) {
    return LastSystemFailure("fcntl(F_OFD_SETLKW)");
  }
  return base::Error();
}

base::Error UnlockByte(int fd, off_t offset) {
  if (SetLock(fd, offset, F_UNLCK) != 0) return LastSystemFailure("fcntl(F_OFD_SETLK)");
  return base::Error();
}

namespace {

int Flock(int fd, int operation) {
  int rc;
  do {
    rc = ::flock(fd, operation);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

}  // namespace

base::Result<bool> TryLockWhole(int fd, LockMode mode) {
  if (Flock(fd, (mode == LockMode::kExclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) == 0) return true;
  if (errno == EWOULDBLOCK) return false;
  return base::Fail(LastSystemFailure("flock"));
}

base::Error LockWholeWait(int fd, LockMode mode) {
  if (Flock(fd, mode == LockMode::kExclusive ? LOCK_EX : LOCK_SH) != 0)
    return LastSystemFailure("flock");
  return base::Error();
}

}  // namespace platform
