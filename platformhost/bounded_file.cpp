#include "platformhost/bounded_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace platformhost {
namespace {

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool SameTime(const struct stat& a, const struct stat& b) {
  return a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

bool Within(off_t size, std::size_t minBytes, std::size_t maxBytes) {
  return size >= 0 && static_cast<std::size_t>(size) >= minBytes &&
         static_cast<std::size_t>(size) <= maxBytes;
}

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

base::Result<base::Bytes> readBoundedRegularFileObserved(const std::string& path,
                                                         std::size_t minBytes, std::size_t maxBytes,
                                                         const std::function<void()>& hook) {
  struct stat first{};
  if (::lstat(path.c_str(), &first) != 0 || !S_ISREG(first.st_mode) ||
      !Within(first.st_size, minBytes, maxBytes))
    return base::Fail(ErrBoundedFileUnavailable);

  // O_NONBLOCK: a FIFO swapped in after the status must not hold the open.
  Descriptor fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return base::Fail(ErrBoundedFileChangedOpening);
  struct stat opened{}, again{};
  if (::fstat(fd.get(), &opened) != 0 || ::lstat(path.c_str(), &again) != 0 ||
      !S_ISREG(opened.st_mode) || !S_ISREG(again.st_mode) || !SameFile(first, opened) ||
      !SameFile(opened, again) || !Within(opened.st_size, minBytes, maxBytes) ||
      !SameTime(first, opened) || !SameTime(opened, again))
    return base::Fail(ErrBoundedFileChangedOpening);

  if (hook) hook();

  base::Bytes data;
  data.resize(maxBytes + 1);
  std::size_t got = 0;
  bool readFailed = false;
  while (got < data.size()) {
    ssize_t n = ::read(fd.get(), data.data() + got, data.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      readFailed = true;
      break;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  data.resize(got);
  struct stat after{}, pathAfter{};
  bool statsOk = ::fstat(fd.get(), &after) == 0 && ::lstat(path.c_str(), &pathAfter) == 0;
  if (readFailed || !statsOk || got < minBytes || got > maxBytes ||
      got != static_cast<std::size_t>(opened.st_size) || after.st_size != opened.st_size ||
      !SameFile(opened, after) || !SameFile(after, pathAfter) || !S_ISREG(pathAfter.st_mode) ||
      !SameTime(opened, after) || !SameTime(after, pathAfter))
    return base::Fail(ErrBoundedFileChangedReading);
  return data;
}

}  // namespace platformhost
