// Raw OpenSSL on blocking loopback sockets, the bound the carrier benchmarks
// are measured against: a client context built once (the same roots, name
// check and pin check as the carrier's), and a server that accepts on its
// own thread with one context built once (the fakes' context, from the same
// PEM leaf) and runs a handler for each connection in turn.
//
// A RawServer belongs to the benchmark that uses it and is destroyed before
// that benchmark returns: its thread may still be in a handshake or a
// handler when the last client has gone, and a thread left running at exit
// meets OpenSSL's exit-time clean-up.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <csignal>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/bytes.h"
#include "base/ct.h"
#include "base/hash.h"
#include "testkit/server_carrier.h"

namespace qsbench {

inline void NoDelay(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// A loopback listener whose thread hands each accepted socket to `handle`
// (with a server SSL when `tls` is set, after its handshake), one at a time.
class RawServer {
 public:
  using Handler = std::function<void(int fd, SSL* ssl)>;
  RawServer(std::shared_ptr<const testkit::ServerTLSContext> tls, Handler handle)
      : tls_(std::move(tls)), handle_(std::move(handle)) {
    // A client that closed first must not end the benchmark: the server's
    // close_notify (and a client's late write) then fails with EPIPE
    // instead, as the testkit fakes have it.
    ::signal(SIGPIPE, SIG_IGN);
    fd_ = testkit::ListenLoopback(false, port_);
    thread_ = std::thread([this] { Run(); });
  }
  // Stops accepting, cuts the connection in hand (a handshake or handler in
  // progress then fails at once) and joins the thread.
  ~RawServer() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      if (current_ >= 0) ::shutdown(current_, SHUT_RDWR);
    }
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;
  std::uint16_t Port() const { return port_; }

 private:
  void Run() {
    for (;;) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      {
        std::lock_guard lock(mu_);
        if (stopping_) {
          if (c >= 0) ::close(c);
          return;
        }
        current_ = c;
      }
      if (c < 0) continue;
      NoDelay(c);
      SSL* ssl = nullptr;
      if (tls_) {
        ssl = SSL_new(tls_->get());
        SSL_set_fd(ssl, c);
        if (SSL_accept(ssl) != 1) {
          ERR_clear_error();
          SSL_free(ssl);
          release(c);
          continue;
        }
      }
      handle_(c, ssl);
      if (ssl) {
        SSL_shutdown(ssl);
        SSL_free(ssl);
      }
      ERR_clear_error();
      release(c);
    }
  }
  // Closed under the lock, so the destructor never shuts down a descriptor
  // number that was closed and handed out again.
  void release(int c) {
    std::lock_guard lock(mu_);
    current_ = -1;
    ::close(c);
  }

  std::shared_ptr<const testkit::ServerTLSContext> tls_;
  Handler handle_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::mutex mu_;
  bool stopping_ = false;  // under mu_
  int current_ = -1;       // the connection in hand, under mu_
  std::thread thread_;
};

// A client context built once: only `rootDER` trusted, TLS 1.2 or later,
// no session cache or tickets.
class RawClient {
 public:
  RawClient(const base::Bytes& rootDER, std::string serverName,
            std::optional<std::array<std::uint8_t, 32>> pin)
      : ctx_(SSL_CTX_new(TLS_client_method())), name_(std::move(serverName)), pin_(pin) {
    SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
    SSL_CTX_set_session_cache_mode(ctx_, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_options(ctx_, SSL_OP_NO_TICKET | SSL_OP_NO_RENEGOTIATION);
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
    const unsigned char* p = rootDER.data();
    X509* root = d2i_X509(nullptr, &p, long(rootDER.size()));
    X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx_), root);
    X509_free(root);
    X509_STORE_set_flags(SSL_CTX_get_cert_store(ctx_), X509_V_FLAG_PARTIAL_CHAIN);
  }
  ~RawClient() { SSL_CTX_free(ctx_); }

  // A connected socket to 127.0.0.1:port, or -1.
  static int Connect(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    NoDelay(fd);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  // The client handshake on `fd` with the name and pin checks; null on
  // failure. The caller frees the SSL and closes the socket.
  SSL* Handshake(int fd) {
    SSL* ssl = SSL_new(ctx_);
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    X509_VERIFY_PARAM_set_hostflags(
        param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS | X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
    X509_VERIFY_PARAM_set1_host(param, name_.c_str(), 0);
    SSL_set_tlsext_host_name(ssl, name_.c_str());
    static const unsigned char kALPN[] = "\x08http/1.1";
    SSL_set_alpn_protos(ssl, kALPN, sizeof kALPN - 1);
    SSL_set_fd(ssl, fd);
    if (SSL_connect(ssl) != 1 || SSL_get_verify_result(ssl) != X509_V_OK || !PinHolds(ssl)) {
      ERR_clear_error();
      SSL_free(ssl);
      return nullptr;
    }
    return ssl;
  }

 private:
  bool PinHolds(SSL* ssl) const {
    if (!pin_) return true;
    X509* leaf = SSL_get0_peer_certificate(ssl);
    unsigned char* der = nullptr;
    int len = leaf ? i2d_X509_PUBKEY(X509_get_X509_PUBKEY(leaf), &der) : 0;
    if (len <= 0) return false;
    auto digest = base::crypto::Sha256(base::ByteView(der, std::size_t(len)));
    OPENSSL_free(der);
    return base::crypto::ConstantTimeEqual(digest, *pin_);
  }

  SSL_CTX* ctx_;
  std::string name_;
  std::optional<std::array<std::uint8_t, 32>> pin_;
};

// Writes all of `data` on a blocking SSL.
inline bool WriteAllSSL(SSL* ssl, const std::uint8_t* data, std::size_t n) {
  std::size_t done = 0;
  while (done < n) {
    std::size_t w = 0;
    if (SSL_write_ex(ssl, data + done, n - done, &w) != 1) return false;
    done += w;
  }
  return true;
}

}  // namespace qsbench
