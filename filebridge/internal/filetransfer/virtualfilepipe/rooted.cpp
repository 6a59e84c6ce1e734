#include "filebridge/internal/filetransfer/virtualfilepipe/rooted.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace virtualfilepipe {
namespace {

class ErrnoDetail : public base::ErrorDetail {
 public:
  ErrnoDetail(std::string text, int err) : text_(std::move(text)), err_(err) {}
  std::string Message() const override { return text_; }
  int err() const { return err_; }

 private:
  std::string text_;
  int err_;
};

}  // namespace

FD& FD::operator=(FD&& other) noexcept {
  if (this != &other) {
    reset();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

FD::~FD() { reset(); }

void FD::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

base::Error ErrnoError(std::string_view what, int err) {
  return base::Error::Typed(
      std::make_shared<ErrnoDetail>(std::string(what) + ": " + std::strerror(err), err));
}

int ErrnoOf(const base::Error& err) {
  const auto* detail = base::As<ErrnoDetail>(err);
  return detail != nullptr ? detail->err() : 0;
}

base::Result<FD> OpenRoot(const std::string& path) {
  int fd = ::open(path.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return base::Fail(ErrnoError("open " + path, errno));
  return FD(fd);
}

base::Result<FD> OpenBeneath(int root, const std::string& rel, int flags) {
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
  long fd = ::syscall(SYS_openat2, root, rel.c_str(), &how, sizeof how);
  if (fd < 0) return base::Fail(ErrnoError("openat2 " + rel, errno));
  return FD(static_cast<int>(fd));
}

std::string SlashPath(std::string_view name) {
  std::string out(name);
  for (char& c : out)
    if (c == '\\') c = '/';
  return out;
}

}  // namespace virtualfilepipe
