// The TLS transport binding over real TLS connections: both ends of a
// socketpair run OpenSSL and must export the same value; TLS 1.2 and a missing
// or other application protocol are refused; and the value equals what
// `openssl s_server -keymatexport` prints for the same session.
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <thread>

#include "base/bytes.h"
#include "companion/turnaccess/permit.h"
#include "companion/turnaccess/transport_binding.h"
#include "testkit/error_assert.h"
#include "testkit/peer_process.h"

namespace turnaccess {
namespace {

const std::string kDir = std::string(QS_SOURCE_ROOT) + "/companion/turnaccess/testdata/";
const std::string kCert = kDir + "throwaway-cert.pem";
const std::string kKey = kDir + "throwaway-key.pem";

struct CtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct SslFree {
  void operator()(SSL* s) const { SSL_free(s); }
};
using Ctx = std::unique_ptr<SSL_CTX, CtxFree>;
using Ssl = std::unique_ptr<SSL, SslFree>;

// Wire form of an ALPN list with one protocol.
std::string AlpnList(std::string_view protocol) {
  return std::string(1, char(protocol.size())).append(protocol);
}

int SelectAny(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
              unsigned int inlen, void*) {
  // The server takes the client's first offer, whatever it is.
  if (inlen == 0 || in[0] + 1u > inlen) return SSL_TLSEXT_ERR_NOACK;
  *out = in + 1;
  *outlen = in[0];
  return SSL_TLSEXT_ERR_OK;
}

struct Options {
  int version = TLS1_3_VERSION;
  std::string alpn = std::string(kMediaAccessALPN);  // empty: offer none
};

Ctx ServerCtx(int version) {
  Ctx ctx(SSL_CTX_new(TLS_server_method()));
  SSL_CTX_set_min_proto_version(ctx.get(), version);
  SSL_CTX_set_max_proto_version(ctx.get(), version);
  EXPECT_EQ(SSL_CTX_use_certificate_chain_file(ctx.get(), kCert.c_str()), 1);
  EXPECT_EQ(SSL_CTX_use_PrivateKey_file(ctx.get(), kKey.c_str(), SSL_FILETYPE_PEM), 1);
  SSL_CTX_set_alpn_select_cb(ctx.get(), SelectAny, nullptr);
  return ctx;
}

Ssl Client(SSL_CTX* ctx, int fd, const Options& o) {
  SSL_CTX_set_min_proto_version(ctx, o.version);
  SSL_CTX_set_max_proto_version(ctx, o.version);
  Ssl ssl(SSL_new(ctx));
  SSL_set_fd(ssl.get(), fd);
  if (!o.alpn.empty()) {
    std::string list = AlpnList(o.alpn);
    SSL_set_alpn_protos(ssl.get(), reinterpret_cast<const unsigned char*>(list.data()),
                        unsigned(list.size()));
  }
  return ssl;
}

// Both ends of one finished handshake over a socketpair.
struct Pair {
  Ctx serverCtx, clientCtx;
  Ssl server, client;
  int fds[2] = {-1, -1};

  explicit Pair(const Options& o)
      : serverCtx(ServerCtx(o.version)), clientCtx(SSL_CTX_new(TLS_client_method())) {
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    server.reset(SSL_new(serverCtx.get()));
    SSL_set_fd(server.get(), fds[0]);
    client = Client(clientCtx.get(), fds[1], o);
    int accepted = 0;
    std::thread accept([&] { accepted = SSL_accept(server.get()); });
    const int connected = SSL_connect(client.get());
    accept.join();
    EXPECT_EQ(connected, 1);
    EXPECT_EQ(accepted, 1);
  }
  ~Pair() {
    client.reset();
    server.reset();
    ::close(fds[0]);
    ::close(fds[1]);
  }
};

TEST(SessionTransportBinding, BothEndsExportTheSameValue) {
  Pair a(Options{}), b(Options{});
  auto client = SessionTransportBinding(a.client.get());
  auto server = SessionTransportBinding(a.server.get());
  ASSERT_TRUE(client) << client.error();
  ASSERT_TRUE(server) << server.error();
  EXPECT_EQ(*client, *server);
  // Another session, another binding.
  EXPECT_NE(ASSERT_VALUE(SessionTransportBinding(b.client.get())), *client);
}

TEST(SessionTransportBinding, RefusesTls12OtherProtocolsAndUnfinishedHandshakes) {
  const Options cases[] = {
      {TLS1_2_VERSION, std::string(kMediaAccessALPN)},
      {TLS1_3_VERSION, ""},
      {TLS1_3_VERSION, "http/1.1"},
      {TLS1_3_VERSION, "qs-media-access/2"},
  };
  for (const Options& o : cases) {
    Pair p(o);
    EXPECT_TRUE(base::Is(testkit::ErrorOf(SessionTransportBinding(p.client.get())), ErrAdmission))
        << o.version << " " << o.alpn;
    EXPECT_TRUE(base::Is(testkit::ErrorOf(SessionTransportBinding(p.server.get())), ErrAdmission))
        << o.version << " " << o.alpn;
  }
  EXPECT_TRUE(base::Is(testkit::ErrorOf(SessionTransportBinding(nullptr)), ErrAdmission));
  Ctx ctx(SSL_CTX_new(TLS_client_method()));
  Ssl fresh(SSL_new(ctx.get()));
  EXPECT_TRUE(base::Is(testkit::ErrorOf(SessionTransportBinding(fresh.get())), ErrAdmission));
}

TEST(SessionTransportBinding, EqualsOpensslServerExport) {
  const int port = testkit::FreeLoopbackPort();
  ASSERT_NE(port, 0);
  testkit::PeerProcess server(
      {"/usr/bin/openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-cert",
       kCert, "-key", kKey, "-tls1_3", "-alpn", std::string(kMediaAccessALPN), "-keymatexport",
       std::string(kTransportBindingLabel), "-keymatexportlen", "32", "-naccept", "1"});
  ASSERT_GT(server.pid(), 0);
  ASSERT_TRUE(server.WaitFor("ACCEPT", std::chrono::seconds(10))) << server.output();

  const int fd = testkit::ConnectLoopback(port);
  ASSERT_GE(fd, 0);
  Ctx ctx(SSL_CTX_new(TLS_client_method()));
  Ssl client = Client(ctx.get(), fd, Options{});
  ASSERT_EQ(SSL_connect(client.get()), 1);
  auto binding = SessionTransportBinding(client.get());
  ASSERT_TRUE(binding) << binding.error();

  auto line = server.WaitFor("Keying material: ", std::chrono::seconds(10));
  ASSERT_TRUE(line) << server.output();
  std::string hex = line->substr(line->find(": ") + 2);
  std::transform(hex.begin(), hex.end(), hex.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  EXPECT_EQ(base::ToHex(*binding), hex);
  SSL_shutdown(client.get());
  client.reset();
  ::close(fd);
}

}  // namespace
}  // namespace turnaccess
