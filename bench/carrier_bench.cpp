// One registry exchange on loopback: the HTTPS carrier (TCP connect, pinned
// TLS handshake, one POST, an 8196-byte response) against the plain TCP
// carrier moving the same bytes, the bound it is measured against. Each
// iteration is one new connection, as every registry exchange is. The
// server side is a blocking OpenSSL server on its own thread.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "base/io.h"
#include "cmake/test_source_root.h"
#include "companion/cspcarrier/endpoint_tls.h"
#include "companion/cspcarrier/https.h"
#include "companion/cspcarrier/tcp.h"

namespace {

using namespace cspcarrier;

const std::string kData = std::string(QS_SOURCE_ROOT) + "/companion/cspcarrier/testdata/";
constexpr std::size_t kRequest = 600, kResponse = 8196;

class Server {
 public:
  explicit Server(bool tls) : tls_(tls) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 64);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    if (tls_) {
      ctx_ = SSL_CTX_new(TLS_server_method());
      SSL_CTX_use_certificate_chain_file(ctx_, (kData + "leaf.pem").c_str());
      SSL_CTX_use_PrivateKey_file(ctx_, (kData + "leaf-key.pem").c_str(), SSL_FILETYPE_PEM);
      SSL_CTX_set_num_tickets(ctx_, 0);
    }
    thread_ = std::thread([this] { Run(); });
  }
  ~Server() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
    if (ctx_) SSL_CTX_free(ctx_);
  }
  NetAddress Addr() const {
    NetAddress a = LoopbackAddress();
    a.port = port_;
    return a;
  }

 private:
  void Run() {
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                             std::to_string(kResponse) + "\r\nConnection: close\r\n\r\n";
    const std::string block(kResponse, 'r');
    for (;;) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      char buf[4096];
      if (!tls_) {
        std::size_t got = 0;
        while (got < kRequest) {
          ssize_t n = ::read(c, buf, sizeof buf);
          if (n <= 0) break;
          got += std::size_t(n);
        }
        (void)!::write(c, block.data(), block.size());
      } else {
        SSL* ssl = SSL_new(ctx_);
        SSL_set_fd(ssl, c);
        if (SSL_accept(ssl) == 1) {
          std::string got;
          for (;;) {
            int n = SSL_read(ssl, buf, sizeof buf);
            if (n <= 0) break;
            got.append(buf, std::size_t(n));
            auto end = got.find("\r\n\r\n");
            if (end != std::string::npos && got.size() - end - 4 >= kRequest) break;
          }
          std::string reply = head + block;
          SSL_write(ssl, reply.data(), int(reply.size()));
          SSL_shutdown(ssl);
        }
        SSL_free(ssl);
      }
      ::close(c);
    }
  }

  bool tls_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  SSL_CTX* ctx_ = nullptr;
  std::thread thread_;
};

base::Bytes ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return base::Bytes(std::istreambuf_iterator<char>(in), {});
}

void Exchange(benchmark::State& state, Conn& conn) {
  base::Bytes request(kRequest, 'q'), response(kResponse);
  if (base::WriteAll(conn, request) || base::ReadFull(conn, response).err)
    state.SkipWithError("exchange failed");
}

void BM_PlainTCPExchange(benchmark::State& state) {
  Server server(false);
  for (auto _ : state) {
    auto conn = DialTCP(base::Context::Background(), server.Addr());
    if (!conn) return state.SkipWithError("dial failed");
    Exchange(state, **conn);
  }
}
BENCHMARK(BM_PlainTCPExchange)->Unit(benchmark::kMicrosecond);

void BM_HTTPSExchange(benchmark::State& state) {
  Server server(true);
  TLSClientConfig config;
  config.serverName = "registry.test";
  config.systemRoots = false;
  config.rootsDER = {ReadFile(kData + "ca.der")};
  config.verifyTime = [] { return base::WallTime::FromUnixMillis(1893456000000); };
  for (auto _ : state) {
    auto tcp = DialTCP(base::Context::Background(), server.Addr());
    if (!tcp) return state.SkipWithError("dial failed");
    auto tls = secureWithConfig(base::Context::Background(), std::move(*tcp), config);
    if (!tls) return state.SkipWithError("handshake failed");
    auto conn = HTTPSRegistry(base::Context::Background(), std::move(*tls), "registry.test:443");
    Exchange(state, *conn);
  }
}
BENCHMARK(BM_HTTPSExchange)->Unit(benchmark::kMicrosecond);

}  // namespace
