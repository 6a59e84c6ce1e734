#include "filebridge/internal/filetransfer/virtualfilepipe/loopback_conn.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace virtualfilepipe {
namespace {

base::Error SystemError(const char* what, int err) {
  return base::Error::New(std::string(what) + ": " + std::strerror(err));
}

}  // namespace

// The eventfd that an ending context signals; shared with the callback so it
// outlives a callback that is already running.
struct LoopbackConn::Wake {
  int fd = -1;
  ~Wake() {
    if (fd >= 0) ::close(fd);
  }
};

LoopbackConn::LoopbackConn(const base::Context& ctx, int fd, std::shared_ptr<Wake> wake)
    : ctx_(ctx), fd_(fd), wake_(std::move(wake)) {
  if (ctx_.CanEnd()) {
    // On the shared workers, not the timer thread: the callback writes to a
    // descriptor.
    onEnd_ = ctx_.OnEndOnWorkers([wake = wake_] {
      const std::uint64_t one = 1;
      [[maybe_unused]] ssize_t n = ::write(wake->fd, &one, sizeof one);
    });
  }
}

LoopbackConn::~LoopbackConn() {
  onEnd_.Detach();
  ::close(fd_);
}

base::Result<std::unique_ptr<LoopbackConn>> LoopbackConn::Dial(const base::Context& ctx,
                                                               const std::string& address,
                                                               std::uint16_t port) {
  if (ctx.Done()) return base::Fail(ctx.Cause());
  sockaddr_storage storage{};
  socklen_t length = 0;
  int family = AF_INET;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
  if (::inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    length = sizeof *v4;
  } else if (::inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
    family = AF_INET6;
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    length = sizeof *v6;
  } else {
    return base::Fail("dial tcp: not an IP address");
  }
  auto wake = std::make_shared<Wake>();
  wake->fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake->fd < 0) return base::Fail(SystemError("eventfd", errno));
  int fd = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Fail(SystemError("socket", errno));
  std::unique_ptr<LoopbackConn> conn(new LoopbackConn(ctx, fd, std::move(wake)));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0) {
    if (errno != EINPROGRESS) return base::Fail(SystemError("dial tcp", errno));
    if (base::Error err = conn->WaitFor(POLLOUT)) return base::Fail(err);
    int soError = 0;
    socklen_t soLength = sizeof soError;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &soLength) != 0) soError = errno;
    if (soError != 0) return base::Fail(SystemError("dial tcp", soError));
  }
  return conn;
}

base::Error LoopbackConn::WaitFor(short events) {
  for (;;) {
    if (ctx_.Done()) return ctx_.Cause();
    pollfd fds[2] = {{fd_, events, 0}, {wake_->fd, POLLIN, 0}};
    int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return SystemError("poll", errno);
    }
    if (fds[1].revents != 0 || ctx_.Done()) return ctx_.Cause();
    if (fds[0].revents != 0) return base::Error();
  }
}

base::Error LoopbackConn::WriteAll(base::ByteView data) {
  std::size_t done = 0;
  while (done < data.size()) {
    if (ctx_.Done()) return ctx_.Cause();
    ssize_t n = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n > 0) {
      done += std::size_t(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return SystemError("write tcp", errno);
    if (base::Error err = WaitFor(POLLOUT)) return err;
  }
  return base::Error();
}

base::IOResult LoopbackConn::Read(base::MutableByteView buf) {
  for (;;) {
    if (ctx_.Done()) return {0, ctx_.Cause()};
    ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
    if (n > 0) return {n, base::Error()};
    if (n == 0) return {0, base::ErrEOF};
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return {0, SystemError("read tcp", errno)};
    if (base::Error err = WaitFor(POLLIN)) return {0, err};
  }
}

}  // namespace virtualfilepipe
