#include "testkit/socketpair.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace testkit {

FdStream::~FdStream() { Close(); }

base::IOResult FdStream::Read(base::MutableByteView buf) {
  if (buf.empty()) return {0, base::Error()};
  for (;;) {
    ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n > 0) return {n, base::Error()};
    if (n == 0) return {0, base::ErrEOF};
    if (errno == EINTR) continue;
    return {0, base::Error::New(std::string("read: ") + std::strerror(errno))};
  }
}

base::IOResult FdStream::Write(base::ByteView data) {
  for (;;) {
    ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n >= 0) return {n, base::Error()};
    if (errno == EINTR) continue;
    return {0, base::Error::New(std::string("write: ") + std::strerror(errno))};
  }
}

void FdStream::CloseWrite() { ::shutdown(fd_, SHUT_WR); }

void FdStream::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::pair<std::unique_ptr<FdStream>, std::unique_ptr<FdStream>> SocketPair() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
  return {std::make_unique<FdStream>(fds[0]), std::make_unique<FdStream>(fds[1])};
}

}  // namespace testkit
