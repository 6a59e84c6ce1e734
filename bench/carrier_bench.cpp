// One registry exchange on loopback: the HTTPS carrier (TCP connect, pinned
// TLS handshake, one POST, an 8196-byte response) timed turn about with a
// raw OpenSSL client making the same request with a context built once, the
// bound it is measured against; and the plain TCP carrier moving the same
// bytes. Each iteration is one new connection, as every registry exchange
// is. The server side is a blocking OpenSSL server on its own thread with
// its context built once.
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
#include "bench/interleaved_pair.h"
#include "bench/raw_tls.h"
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
    ::listen(fd_, testkit::kListenBacklog);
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
    const std::string head =
        "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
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

// The request head the HTTPS carrier writes for kRequest bytes.
std::string RequestHead() {
  return "POST /registry/ HTTP/1.1\r\nHost: registry.test:443\r\nContent-Length: " +
         std::to_string(kRequest) +
         "\r\nContent-Type: application/octet-stream\r\nConnection: close\r\n\r\n";
}

// The same exchange by raw OpenSSL: connect, handshake (the test CA, the
// name registry.test), one write of head and body, then the response read to
// the end of its body.
struct RawExchange {
  explicit RawExchange(std::uint16_t port) : port(port) {}
  bool operator()() {
    int fd = qsbench::RawClient::Connect(port);
    if (fd < 0) return false;
    SSL* ssl = client.Handshake(fd);
    bool ok = ssl != nullptr && qsbench::WriteAllSSL(ssl, request.data(), request.size());
    std::string got;
    std::size_t want = std::string::npos;
    while (ok && got.size() < want) {
      char buf[16384];
      int n = SSL_read(ssl, buf, sizeof buf);
      if (n <= 0) {
        ok = false;
        break;
      }
      got.append(buf, std::size_t(n));
      if (want == std::string::npos) {
        std::size_t end = got.find("\r\n\r\n");
        if (end != std::string::npos) want = end + 4 + kResponse;
      }
    }
    SSL_free(ssl);
    ::close(fd);
    return ok;
  }
  std::uint16_t port;
  qsbench::RawClient client{ReadFile(kData + "ca.der"), "registry.test", std::nullopt};
  base::Bytes request = base::Concat({base::AsBytes(RequestHead()), base::Bytes(kRequest, 'q')});
};

void BM_HTTPSExchangeVsRaw(benchmark::State& state) {
  Server server(true);
  TLSClientConfig config;
  config.serverName = "registry.test";
  config.systemRoots = false;
  config.rootsDER = {ReadFile(kData + "ca.der")};
  config.verifyTime = [] { return base::WallTime::FromUnixMillis(1893456000000); };
  auto ours = [&] {
    auto tcp = DialTCP(base::Context::Background(), server.Addr());
    if (!tcp) return false;
    auto tls = secureWithConfig(base::Context::Background(), std::move(*tcp), config);
    if (!tls) return false;
    auto conn = HTTPSRegistry(base::Context::Background(), std::move(*tls), "registry.test:443");
    base::Bytes request(kRequest, 'q'), response(kResponse);
    return !base::WriteAll(*conn, request) && !base::ReadFull(*conn, response).err;
  };
  RawExchange raw(server.Addr().port);
  qsbench::RunPair(state, "https", ours, "raw_tls", raw);
}
BENCHMARK(BM_HTTPSExchangeVsRaw)->Iterations(400)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
