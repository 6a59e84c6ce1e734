// A raw signed round trip on loopback, the bound of a registry exchange: a
// bare connect, the request's bytes out, a response of kResponseBody bytes
// (about a registry answer's mean size) with its Ed25519 signature back and
// verified.
#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>
#include <vector>

namespace qsbench {

inline constexpr std::size_t kResponseBody = 8192;

inline bool SendAll(int fd, const std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= std::size_t(w);
  }
  return true;
}
inline bool RecvAll(int fd, std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    ssize_t r = ::recv(fd, p, n, 0);
    if (r <= 0) return false;
    p += r;
    n -= std::size_t(r);
  }
  return true;
}

// A loopback server answering each connection's request with a signed body.
class RawSignedServer {
 public:
  explicit RawSignedServer(std::size_t requestLen) : requestLen_(requestLen) {
    crypto_sign_keypair(publicKey_, secretKey_);
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sin;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&sin), len) != 0 || ::listen(fd_, 64) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sin), &len) != 0)
      std::abort();
    addr_ = sin;
    thread_ = std::thread([this] { Serve(); });
  }
  ~RawSignedServer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  bool RoundTrip() const {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::vector<std::uint8_t> request(requestLen_, 0x42), response(kResponseBody + 64);
    bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr_), sizeof addr_) == 0 &&
              SendAll(fd, request.data(), request.size()) &&
              RecvAll(fd, response.data(), response.size()) &&
              crypto_sign_verify_detached(response.data() + kResponseBody, response.data(),
                                          kResponseBody, publicKey_) == 0;
    ::close(fd);
    return ok;
  }

 private:
  void Serve() {
    std::vector<std::uint8_t> request(requestLen_), response(kResponseBody + 64, 0x17);
    for (;;) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      if (RecvAll(c, request.data(), request.size())) {
        crypto_sign_detached(response.data() + kResponseBody, nullptr, response.data(),
                             kResponseBody, secretKey_);
        SendAll(c, response.data(), response.size());
      }
      ::close(c);
    }
  }
  std::size_t requestLen_;
  unsigned char publicKey_[crypto_sign_PUBLICKEYBYTES];
  unsigned char secretKey_[crypto_sign_SECRETKEYBYTES];
  int fd_ = -1;
  sockaddr_in addr_{};
  std::thread thread_;
};

}  // namespace qsbench
