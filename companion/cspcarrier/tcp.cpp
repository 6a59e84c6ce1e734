#include "companion/cspcarrier/tcp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <utility>

#include "companion/internal/platform/fd.h"
#include "companion/internal/platform/system_error.h"

namespace cspcarrier {
namespace {

using cspconnectioninfo::IPAddress;
using cspconnectioninfo::IPFamily;

// An eventfd used as a level or edge wake-up for poll.
class WakeFd {
 public:
  WakeFd() : fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
  bool valid() const { return fd_.valid(); }
  int get() const { return fd_.get(); }
  void Signal() const {
    std::uint64_t one = 1;
    // A full counter is still readable, which is all a wake-up needs.
    [[maybe_unused]] auto n = ::write(fd_.get(), &one, sizeof one);
  }
  void Drain() const {
    std::uint64_t v = 0;
    [[maybe_unused]] auto n = ::read(fd_.get(), &v, sizeof v);
  }

 private:
  platform::Fd fd_;
};

// Wakes `wake` when ctx ends, for as long as the registration lives.
class ContextWake {
 public:
  ContextWake(const base::Context& ctx, std::shared_ptr<WakeFd> wake) {
    if (ctx.CanEnd()) callback_ = ctx.OnEnd([wake] { wake->Signal(); });
  }
  ~ContextWake() { callback_.Detach(); }
  ContextWake(const ContextWake&) = delete;
  ContextWake& operator=(const ContextWake&) = delete;

 private:
  base::ContextCallback callback_;
};

struct SockAddr {
  sockaddr_storage storage{};
  socklen_t len = 0;
  int family = AF_UNSPEC;
};

base::Result<SockAddr> ToSockAddr(const NetAddress& address) {
  SockAddr out;
  if (address.ip.family == IPFamily::kIPv4) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&out.storage);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(address.port);
    std::memcpy(&sin->sin_addr, address.ip.bytes.data(), 4);
    out.len = sizeof(sockaddr_in);
    out.family = AF_INET;
    return out;
  }
  if (address.ip.family == IPFamily::kIPv6) {
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&out.storage);
    sin6->sin6_family = AF_INET6;
    sin6->sin6_port = htons(address.port);
    std::memcpy(&sin6->sin6_addr, address.ip.bytes.data(), 16);
    if (!address.ip.zone.empty()) {
      unsigned index = ::if_nametoindex(address.ip.zone.c_str());
      if (index == 0) return base::Fail(base::Error::New("unknown IPv6 zone"));
      sin6->sin6_scope_id = index;
    }
    out.len = sizeof(sockaddr_in6);
    out.family = AF_INET6;
    return out;
  }
  return base::Fail(base::Error::New("invalid address"));
}

NetAddress FromSockAddr(const sockaddr_storage& storage) {
  NetAddress out;
  if (storage.ss_family == AF_INET) {
    const auto* sin = reinterpret_cast<const sockaddr_in*>(&storage);
    out.ip.family = IPFamily::kIPv4;
    std::memcpy(out.ip.bytes.data(), &sin->sin_addr, 4);
    out.port = ntohs(sin->sin_port);
  } else if (storage.ss_family == AF_INET6) {
    const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(&storage);
    out.ip.family = IPFamily::kIPv6;
    std::memcpy(out.ip.bytes.data(), &sin6->sin6_addr, 16);
    out.port = ntohs(sin6->sin6_port);
    if (sin6->sin6_scope_id != 0) {
      char name[IF_NAMESIZE] = {};
      if (::if_indextoname(sin6->sin6_scope_id, name) != nullptr)
        out.ip.zone = name;
      else
        out.ip.zone = std::to_string(sin6->sin6_scope_id);
    }
  }
  return out;
}

NetAddress SocketName(int fd, bool peer) {
  sockaddr_storage storage{};
  socklen_t len = sizeof storage;
  int rc = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&storage), &len)
                : ::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &len);
  if (rc != 0) return {};
  return FromSockAddr(storage);
}

enum class WaitResult { kReady, kWoken, kTimeout, kFailed, kNoWake };

// Waits for `events` on fd, or for either wake-up descriptor (either may be
// -1), until `deadline` passes.
WaitResult WaitFd(int fd, short events, int wake1, int wake2, const Deadline& deadline) {
  pollfd fds[3] = {{fd, events, 0}, {wake1, POLLIN, 0}, {wake2, POLLIN, 0}};
  timespec ts{};
  timespec* timeout = nullptr;
  if (deadline) {
    base::Duration left = *deadline - base::SystemContinuousClock().Now();
    if (left <= base::Duration::zero()) return WaitResult::kTimeout;
    ts.tv_sec = static_cast<time_t>(left.count() / 1'000'000'000);
    ts.tv_nsec = static_cast<long>(left.count() % 1'000'000'000);
    timeout = &ts;
  }
  int rc = ::ppoll(fds, 3, timeout, nullptr);
  if (rc < 0) return errno == EINTR ? WaitResult::kWoken : WaitResult::kFailed;
  if (rc == 0) return WaitResult::kTimeout;
  if (fds[1].revents != 0 || fds[2].revents != 0) return WaitResult::kWoken;
  return WaitResult::kReady;
}

// Whether fd already has `events`, without waiting.
bool ReadyNow(int fd, short events) {
  pollfd p{fd, events, 0};
  return ::poll(&p, 1, 0) == 1;
}

void SetStreamOptions(int fd, const std::optional<base::Duration>& keepAlive) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (keepAlive) {
    int seconds = static_cast<int>(std::max<std::int64_t>(
        1, std::chrono::duration_cast<std::chrono::seconds>(*keepAlive).count()));
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &seconds, sizeof seconds);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &seconds, sizeof seconds);
  }
}

// A connected, non-blocking stream socket.
//
// Every Read and Write tries its system call first and waits only when it
// would block. A waiter is woken by the socket itself on Close, which shuts
// it down, and by its side's eventfd when its deadline changes while it
// waits; that eventfd is made the first time the side waits, and signalled
// only when a waiter is there to see it, so a connection whose calls never
// block makes none and a deadline set again and again costs no wake-up.
//
// Close may race with a blocked Read or Write: it marks the connection closed,
// shuts the socket down (so the peer hears of it at once) and wakes the
// waiters; the descriptor itself is released by whichever of Close and the
// last running operation comes last, so no operation ever touches a number
// the system may have handed out again. A Write counts what the system took
// before it asks whether the connection was closed, so one whose bytes all
// went out returns whole, however soon a Close follows.
class FdConn final : public Conn {
 public:
  explicit FdConn(platform::Fd fd)
      : fd_(std::move(fd)),
        local_(SocketName(fd_.get(), false)),
        remote_(SocketName(fd_.get(), true)) {}
  ~FdConn() override { ReleaseDescriptor(); }

  base::IOResult Read(base::MutableByteView buf) override {
    std::lock_guard serial(read_mu_);
    Operation op(*this);
    if (!op.running) return {0, ErrConnClosed};
    if (buf.empty()) return {0, {}};
    for (;;) {
      Deadline deadline = DeadlineOf(read_);
      if (deadline && base::SystemContinuousClock().Now() >= *deadline) return {0, ErrIOTimeout};
      ssize_t n = ::recv(fd_.get(), buf.data(), buf.size(), MSG_DONTWAIT);
      if (Closed()) return {0, ErrConnClosed};
      if (n > 0) return {n, {}};
      if (n == 0) return {0, base::ErrEOF};
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK)
        return {0, NetworkOperationFailure(platform::LastSystemFailure("recv"), "read tcp")};
      switch (Wait(read_, POLLIN)) {
        case WaitResult::kTimeout:
          return {0, ErrIOTimeout};
        case WaitResult::kFailed:
          return {0, base::Wrap(platform::LastSystemFailure("ppoll"), "read tcp")};
        case WaitResult::kNoWake:
          return {0, base::Wrap(platform::LastSystemFailure("eventfd"), "read tcp")};
        case WaitResult::kWoken:
        case WaitResult::kReady:
          break;
      }
    }
  }

  base::IOResult Write(base::ByteView data) override {
    std::lock_guard serial(write_mu_);
    Operation op(*this);
    if (!op.running) return {0, ErrConnClosed};
    std::int64_t done = 0;
    while (static_cast<std::size_t>(done) < data.size()) {
      Deadline deadline = DeadlineOf(write_);
      if (deadline && base::SystemContinuousClock().Now() >= *deadline) return {done, ErrIOTimeout};
      ssize_t n =
          ::send(fd_.get(), data.data() + done, data.size() - done, MSG_DONTWAIT | MSG_NOSIGNAL);
      // What the system took is sent, whatever Close does meanwhile: it
      // counts, so a close just after the last byte leaves a whole write.
      if (n > 0) {
        done += n;
        continue;
      }
      if (Closed()) return {done, ErrConnClosed};
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
        return {done, NetworkOperationFailure(platform::LastSystemFailure("send"), "write tcp")};
      switch (Wait(write_, POLLOUT)) {
        case WaitResult::kTimeout:
          return {done, ErrIOTimeout};
        case WaitResult::kFailed:
          return {done, base::Wrap(platform::LastSystemFailure("ppoll"), "write tcp")};
        case WaitResult::kNoWake:
          return {done, base::Wrap(platform::LastSystemFailure("eventfd"), "write tcp")};
        case WaitResult::kWoken:
        case WaitResult::kReady:
          break;
      }
    }
    return {done, {}};
  }

  base::Error Close() override {
    std::lock_guard g(mu_);
    if (closed_) return ErrConnClosed;
    closed_ = true;
    // Shutting the socket down makes it ready for any waiter's poll; the
    // eventfds are a second wake for waiters on a socket that would not.
    ::shutdown(fd_.get(), SHUT_RDWR);
    Wake(read_);
    Wake(write_);
    if (running_ == 0) fd_.Close();
    return {};
  }

  void Cork(bool hold) {
    Operation op(*this);
    if (!op.running) return;
    int on = hold ? 1 : 0;
    ::setsockopt(fd_.get(), IPPROTO_TCP, TCP_CORK, &on, sizeof on);
  }

  base::Error CloseWrite() override {
    Operation op(*this);
    if (!op.running) return ErrConnClosed;
    if (::shutdown(fd_.get(), SHUT_WR) != 0)
      return base::Wrap(platform::LastSystemFailure("shutdown"), "close tcp");
    return {};
  }

  NetAddress LocalAddr() const override { return local_; }
  NetAddress RemoteAddr() const override { return remote_; }

  base::Error SetDeadline(Deadline t) override {
    std::lock_guard g(mu_);
    if (closed_) return ErrConnClosed;
    Change(read_, t);
    Change(write_, t);
    return {};
  }
  base::Error SetReadDeadline(Deadline t) override {
    std::lock_guard g(mu_);
    if (closed_) return ErrConnClosed;
    Change(read_, t);
    return {};
  }
  base::Error SetWriteDeadline(Deadline t) override {
    std::lock_guard g(mu_);
    if (closed_) return ErrConnClosed;
    Change(write_, t);
    return {};
  }

  // Under mu_, so the number duplicated is still this socket's: Close lets
  // it go only with mu_ held.
  platform::Fd DuplicateSocket() const override {
    std::lock_guard g(mu_);
    if (closed_) return platform::Fd();
    return platform::Fd(::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0));
  }

 private:
  // One direction's deadline and the wake-up of its (single) waiter; all
  // under mu_.
  struct Side {
    Deadline deadline;
    bool waiting = false;
    bool signalled = false;
    platform::Fd wake;  // an eventfd, made when the side first waits
  };

  // Keeps the descriptor open while one operation uses it.
  struct Operation {
    explicit Operation(FdConn& c) : conn(c) {
      std::lock_guard g(conn.mu_);
      running = !conn.closed_;
      if (running) ++conn.running_;
    }
    ~Operation() {
      if (!running) return;
      std::lock_guard g(conn.mu_);
      if (--conn.running_ == 0 && conn.closed_) conn.fd_.Close();
    }
    FdConn& conn;
    bool running = false;
  };

  // Waits until fd has `events`, the side's deadline passes, or the waiter
  // is woken (Close, or a new deadline). The caller reads the state again
  // after any of these.
  WaitResult Wait(Side& side, short events) {
    Deadline deadline;
    int wake = -1;
    {
      std::lock_guard g(mu_);
      if (closed_) return WaitResult::kWoken;
      if (!side.wake.valid()) {
        side.wake = platform::Fd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
        if (!side.wake.valid()) return WaitResult::kNoWake;
      }
      wake = side.wake.get();
      deadline = side.deadline;
      side.waiting = true;
    }
    WaitResult w = WaitFd(fd_.get(), events, wake, -1, deadline);
    int saved = errno;
    std::lock_guard g(mu_);
    side.waiting = false;
    if (side.signalled) {
      std::uint64_t v = 0;
      [[maybe_unused]] auto n = ::read(wake, &v, sizeof v);
      side.signalled = false;
    }
    errno = saved;
    return w;
  }
  // Under mu_.
  void Wake(Side& side) {
    if (!side.waiting || side.signalled) return;
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(side.wake.get(), &one, sizeof one);
    side.signalled = true;
  }
  // Under mu_. A waiter is woken only when its deadline changes: layers
  // above set the same deadline again before each message they write.
  void Change(Side& side, Deadline t) {
    if (side.deadline == t) return;
    side.deadline = t;
    Wake(side);
  }

  bool Closed() const {
    std::lock_guard g(mu_);
    return closed_;
  }
  Deadline DeadlineOf(const Side& side) const {
    std::lock_guard g(mu_);
    return side.deadline;
  }
  void ReleaseDescriptor() {
    std::lock_guard g(mu_);
    closed_ = true;
    fd_.Close();
  }

  platform::Fd fd_;
  const NetAddress local_;
  const NetAddress remote_;
  std::mutex read_mu_;
  std::mutex write_mu_;
  mutable std::mutex mu_;  // innermost
  bool closed_ = false;
  int running_ = 0;
  Side read_;
  Side write_;
};

base::Result<std::unique_ptr<Conn>> WrapConnected(platform::Fd fd) {
  return std::unique_ptr<Conn>(std::make_unique<FdConn>(std::move(fd)));
}

}  // namespace

void HoldWrites(Conn& conn, bool hold) {
  if (auto* tcp = dynamic_cast<FdConn*>(&conn)) tcp->Cork(hold);
}

namespace {

class SocketListener final : public TCPListener {
 public:
  SocketListener(platform::Fd fd) : fd_(std::move(fd)), addr_(SocketName(fd_.get(), false)) {}

  base::Result<std::unique_ptr<Conn>> Accept(const base::Context& ctx) override {
    auto wake = std::make_shared<WakeFd>();
    if (!wake->valid())
      return base::Fail(base::Wrap(platform::LastSystemFailure("eventfd"), "accept tcp"));
    ContextWake registration(ctx, wake);
    for (;;) {
      if (closed_.load()) return base::Fail(ErrConnClosed);
      if (ctx.Done()) return base::Fail(base::Wrap(ctx.Err(), "accept tcp"));
      int fd = ::accept4(fd_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd >= 0) {
        SetStreamOptions(fd, std::nullopt);
        return WrapConnected(platform::Fd(fd));
      }
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        if (closed_.load()) return base::Fail(ErrConnClosed);
        return base::Fail(base::Wrap(platform::LastSystemFailure("accept4"), "accept tcp"));
      }
      if (WaitFd(fd_.get(), POLLIN, closed_wake_.get(), wake->get(), std::nullopt) ==
          WaitResult::kFailed)
        return base::Fail(base::Wrap(platform::LastSystemFailure("ppoll"), "accept tcp"));
    }
  }

  NetAddress Addr() const override { return addr_; }

  void Close() override {
    if (closed_.exchange(true)) return;
    // The descriptor stays open until destruction so that a concurrent Accept
    // never polls a reused number; shutting it down refuses new connections.
    ::shutdown(fd_.get(), SHUT_RDWR);
    closed_wake_.Signal();
  }

 private:
  platform::Fd fd_;
  const NetAddress addr_;
  WakeFd closed_wake_;
  std::atomic<bool> closed_{false};
};

}  // namespace

NetAddress LoopbackAddress(bool ipv6) {
  NetAddress out;
  if (ipv6) {
    out.ip.family = IPFamily::kIPv6;
    out.ip.bytes[15] = 1;
  } else {
    out.ip.family = IPFamily::kIPv4;
    out.ip.bytes[0] = 127;
    out.ip.bytes[3] = 1;
  }
  return out;
}

base::Result<std::unique_ptr<Conn>> DialTCP(const base::Context& ctx, const NetAddress& address,
                                            const TCPDialOptions& options) {
  auto sa = ToSockAddr(address);
  if (!sa) return base::Fail(base::Wrap(sa.error(), "dial tcp"));
  if (ctx.Done()) return base::Fail(base::Wrap(ctx.Err(), "dial tcp"));
  platform::Fd fd(::socket(sa->family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return base::Fail(base::Wrap(platform::LastSystemFailure("socket"), "dial tcp"));
  SetStreamOptions(fd.get(), options.keepAlive);

  int rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&sa->storage), sa->len);
  if (rc != 0 && errno != EINPROGRESS && errno != EINTR)
    return base::Fail(NetworkOperationFailure(platform::LastSystemFailure("connect"), "dial tcp"));
  // A connection to this host is often made by the time connect returns:
  // then it needs no wake-up on the context's end.
  if (rc != 0 && !ReadyNow(fd.get(), POLLOUT)) {
    auto wake = std::make_shared<WakeFd>();
    if (!wake->valid())
      return base::Fail(base::Wrap(platform::LastSystemFailure("eventfd"), "dial tcp"));
    ContextWake registration(ctx, wake);
    for (;;) {
      if (ctx.Done()) return base::Fail(base::Wrap(ctx.Err(), "dial tcp"));
      WaitResult w = WaitFd(fd.get(), POLLOUT, wake->get(), -1, std::nullopt);
      if (w == WaitResult::kFailed)
        return base::Fail(base::Wrap(platform::LastSystemFailure("ppoll"), "dial tcp"));
      if (w == WaitResult::kReady) break;
    }
  }
  if (rc != 0) {
    int soerr = 0;
    socklen_t len = sizeof soerr;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &soerr, &len) != 0)
      return base::Fail(base::Wrap(platform::LastSystemFailure("getsockopt"), "dial tcp"));
    if (soerr != 0) {
      return base::Fail(
          NetworkOperationFailure(platform::SystemFailure("connect", soerr), "dial tcp"));
    }
  }
  if (ctx.Done()) return base::Fail(base::Wrap(ctx.Err(), "dial tcp"));
  return WrapConnected(std::move(fd));
}

base::Result<std::unique_ptr<Conn>> ConnFromSocket(platform::Fd socket) {
  if (!socket.valid()) return base::Fail(base::Error::New("no socket"));
  int flags = ::fcntl(socket.get(), F_GETFL);
  if (flags < 0 || ::fcntl(socket.get(), F_SETFL, flags | O_NONBLOCK) != 0)
    return base::Fail(base::Wrap(platform::LastSystemFailure("fcntl"), "socket"));
  return WrapConnected(std::move(socket));
}

base::Result<std::unique_ptr<TCPListener>> TCPListener::Listen(const NetAddress& address) {
  auto sa = ToSockAddr(address);
  if (!sa) return base::Fail(base::Wrap(sa.error(), "listen tcp"));
  platform::Fd fd(::socket(sa->family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.valid())
    return base::Fail(base::Wrap(platform::LastSystemFailure("socket"), "listen tcp"));
  int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (sa->family == AF_INET6) ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&sa->storage), sa->len) != 0)
    return base::Fail(base::Wrap(platform::LastSystemFailure("bind"), "listen tcp"));
  if (::listen(fd.get(), 128) != 0)
    return base::Fail(base::Wrap(platform::LastSystemFailure("listen"), "listen tcp"));
  return std::unique_ptr<TCPListener>(std::make_unique<SocketListener>(std::move(fd)));
}

}  // namespace cspcarrier
