#include "companion/internal/platform/fd.h"

#include <unistd.h>

#include <cerrno>

#include "companion/internal/platform/system_error.h"

namespace platform {

base::Error Fd::Close() {
  if (fd_ < 0) return base::Error();
  int fd = std::exchange(fd_, -1);
  // Linux releases the descriptor even when close fails, so it is never retried.
  if (::close(fd) != 0 && errno != EINTR) return LastSystemFailure("close");
  return base::Error();
}

}  // namespace platform
