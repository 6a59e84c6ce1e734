#include "testkit/server_carrier.h"

#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

namespace testkit {
namespace {

void WaitFd(int fd, short events) {
  pollfd p{fd, events, 0};
  ::poll(&p, 1, 1000);
}

class Socket final : public Carrier {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  long Read(std::uint8_t* out, std::size_t n) override {
    for (;;) {
      ssize_t r = ::recv(fd_, out, n, 0);
      if (r >= 0) return r;
      if (errno == EINTR) continue;
      return errno == EAGAIN || errno == EWOULDBLOCK ? kWouldBlock : kFailed;
    }
  }
  bool Write(base::ByteView data) override {
    std::size_t done = 0;
    while (done < data.size()) {
      ssize_t w = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
      if (w > 0) {
        done += std::size_t(w);
      } else if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        WaitFd(fd_, POLLOUT);
      } else if (!(w < 0 && errno == EINTR)) {
        return false;
      }
    }
    return true;
  }
  bool HasBuffered() const override { return false; }
  int Fd() const override { return fd_; }

 private:
  int fd_;
};

class TLS final : public Carrier {
 public:
  TLS(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}
  ~TLS() override { SSL_free(ssl_); }
  long Read(std::uint8_t* out, std::size_t n) override {
    std::lock_guard g(mu_);
    int r = SSL_read(ssl_, out, int(std::min<std::size_t>(n, 1 << 20)));
    if (r > 0) return r;
    int e = SSL_get_error(ssl_, r);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) return kWouldBlock;
    if (e == SSL_ERROR_ZERO_RETURN) return 0;
    ERR_clear_error();
    return e == SSL_ERROR_SYSCALL && r == 0 ? 0 : kFailed;
  }
  bool Write(base::ByteView data) override {
    std::size_t done = 0;
    while (done < data.size()) {
      int w, e;
      {
        std::lock_guard g(mu_);
        w = SSL_write(ssl_, data.data() + done,
                      int(std::min<std::size_t>(data.size() - done, 1 << 20)));
        e = w > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl_, w);
      }
      if (w > 0) {
        done += std::size_t(w);
      } else if (e == SSL_ERROR_WANT_WRITE || e == SSL_ERROR_WANT_READ) {
        WaitFd(fd_, e == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN);
      } else {
        ERR_clear_error();
        return false;
      }
    }
    return true;
  }
  bool HasBuffered() const override {
    std::lock_guard g(mu_);
    return SSL_pending(ssl_) > 0;
  }
  int Fd() const override { return fd_; }

 private:
  int fd_;
  SSL* ssl_;
  mutable std::mutex mu_;
};

}  // namespace

std::unique_ptr<Carrier> SocketCarrier(int fd) { return std::make_unique<Socket>(fd); }

std::shared_ptr<const ServerTLSContext> ServerTLSContext::Make(const std::string& certificatePEM,
                                                               const std::string& keyPEM) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (!ctx) return nullptr;
  std::shared_ptr<const ServerTLSContext> made(new ServerTLSContext(ctx));
  BIO* certBio = BIO_new_mem_buf(certificatePEM.data(), int(certificatePEM.size()));
  BIO* keyBio = BIO_new_mem_buf(keyPEM.data(), int(keyPEM.size()));
  X509* cert = PEM_read_bio_X509(certBio, nullptr, nullptr, nullptr);
  EVP_PKEY* key = PEM_read_bio_PrivateKey(keyBio, nullptr, nullptr, nullptr);
  BIO_free(certBio);
  BIO_free(keyBio);
  bool ok = cert && key && SSL_CTX_use_certificate(ctx, cert) == 1 &&
            SSL_CTX_use_PrivateKey(ctx, key) == 1;
  X509_free(cert);
  EVP_PKEY_free(key);
  ERR_clear_error();
  if (!ok) return nullptr;
  static const unsigned char kALPN[] = "\x08http/1.1";
  SSL_CTX_set_alpn_select_cb(
      ctx,
      [](SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
         unsigned int inlen, void*) {
        unsigned char* selected = nullptr;
        if (SSL_select_next_proto(&selected, outlen, kALPN, sizeof kALPN - 1, in, inlen) !=
            OPENSSL_NPN_NEGOTIATED)
          return SSL_TLSEXT_ERR_NOACK;
        *out = selected;
        return SSL_TLSEXT_ERR_OK;
      },
      nullptr);
  return made;
}

ServerTLSContext::~ServerTLSContext() { SSL_CTX_free(ctx_); }

std::unique_ptr<Carrier> TLSCarrier(int fd,
                                    const std::shared_ptr<const ServerTLSContext>& context) {
  SSL* ssl = context ? SSL_new(context->get()) : nullptr;
  if (!ssl || SSL_set_fd(ssl, fd) != 1 || SSL_accept(ssl) != 1) {
    ERR_clear_error();
    if (ssl) SSL_free(ssl);
    return nullptr;
  }
  return std::make_unique<TLS>(fd, ssl);
}

std::unique_ptr<Carrier> TLSCarrier(int fd, const std::string& certificatePEM,
                                    const std::string& keyPEM) {
  return TLSCarrier(fd, ServerTLSContext::Make(certificatePEM, keyPEM));
}

int ListenLoopback(bool ipv6, std::uint16_t& port) {
  int fd = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_storage ss{};
  socklen_t len;
  if (ipv6) {
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
    sin6->sin6_family = AF_INET6;
    sin6->sin6_addr = in6addr_loopback;
    sin6->sin6_port = htons(port);
    len = sizeof *sin6;
  } else {
    auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
    sin->sin_family = AF_INET;
    sin->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sin->sin_port = htons(port);
    len = sizeof *sin;
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd, kListenBacklog) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    int saved = errno;
    ::close(fd);
    errno = saved;
    return -1;
  }
  port = ntohs(ipv6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                    : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  return fd;
}

}  // namespace testkit
