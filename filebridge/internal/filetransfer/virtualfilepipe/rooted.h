// Opening files inside a folder held open as a root: every lookup below it
// goes through openat2 with RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS, so no
// name the service or the helper supplies can leave the root or pass a link.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace virtualfilepipe {

// An owned descriptor, closed when it goes.
class FD {
 public:
  FD() = default;
  explicit FD(int fd) : fd_(fd) {}
  FD(FD&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  FD& operator=(FD&& other) noexcept;
  ~FD();
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void reset();

 private:
  int fd_ = -1;
};

// The system error `err` as "<what>: <strerror>", keeping the errno value
// readable through ErrnoOf.
base::Error ErrnoError(std::string_view what, int err);
int ErrnoOf(const base::Error& err);  // 0 when the error is not one of these

// Opens `path` as a root (O_PATH | O_DIRECTORY), following no link at the
// path itself.
base::Result<FD> OpenRoot(const std::string& path);

// openat2(root, rel, flags, RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS).
base::Result<FD> OpenBeneath(int root, const std::string& rel, int flags);

// A backslash-joined offer name as a relative path.
std::string SlashPath(std::string_view name);

}  // namespace virtualfilepipe
