// WebSocket streams against python3-websockets over TLS, and the opening
// handshake against a raw fixture that answers what a test needs.
#include "companion/cspcarrier/websocket.h"

#include <gtest/gtest.h>

#include <future>
#include <regex>
#include <thread>

#include <openssl/evp.h>

#include "base/context.h"
#include "base/encoding.h"
#include "base/io.h"
#include "base/timer_testing.h"
#include "companion/cspcarrier/cspcarrier_testing.h"
#include "companion/cspcarrier/endpoint.h"
#include "companion/cspcarrier/endpoint_tls.h"
#include "companion/cspcarrier/tcp.h"
#include "testkit/blocking_call.h"
#include "testkit/error_assert.h"

namespace cspcarrier {
namespace {

using namespace std::chrono_literals;
using namespace cspcarrier::testing;
using cspconnectioninfo::kCarrierWSS;
using cspconnectioninfo::kServiceRelay;

class WebSocketPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    TESTKIT_REQUIRE_PYTHON3("websockets");
    server_ = std::make_unique<WebSocketServer>();
    ASSERT_TRUE(server_->ready()) << server_->process().output();
  }

  std::unique_ptr<Conn> Dial(std::string_view path) {
    NetAddress a = LoopbackAddress();
    a.port = std::uint16_t(server_->port());
    auto tcp = DialTCP(base::Context::Background(), a);
    EXPECT_TRUE(tcp.has_value());
    if (!tcp) return nullptr;
    auto endpoint =
        LoopbackEndpoint(kServiceRelay, kCarrierWSS, a.port, PrivateProfile("relay.test"));
    auto tls = SecureEndpoint(base::Context::Background(), std::move(*tcp), FixedClock(kCertTime),
                              endpoint);
    EXPECT_TRUE(tls.has_value());
    if (!tls) return nullptr;
    auto ws = dialWebSocket(base::Context::Background(), std::move(*tls),
                            EndpointAuthority(endpoint), path, "qs-stream-v1");
    EXPECT_TRUE(ws.has_value()) << (ws ? "" : ws.error().Message());
    return ws ? std::move(*ws) : nullptr;
  }

  bool Saw(const std::string& line) {
    bool seen = server_->process().WaitFor(line, 5s).has_value();
    if (!seen) ADD_FAILURE() << "server said:\n" << server_->process().output();
    return seen;
  }

  std::unique_ptr<WebSocketServer> server_;
};

TEST_F(WebSocketPeer, ByteStreamRoundTripSplitsAtTheMessageLimit) {
  auto ws = Dial("/relay/");
  ASSERT_TRUE(ws);
  EXPECT_EQ(ws->Write({}).n, 0);
  base::Bytes big(65537);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = std::uint8_t(i * 7);
  base::Bytes sent = base::Concat({base::AsBytes("hello"), big});
  ASSERT_TRUE(base::WriteAll(*ws, base::AsBytes("hello")).ok());
  auto w = ws->Write(big);
  ASSERT_TRUE(w.err.ok()) << w.err;
  EXPECT_EQ(w.n, 65537);
  base::Bytes got(sent.size());
  auto r = base::ReadFull(*ws, got);
  ASSERT_TRUE(r.err.ok()) << r.err;
  EXPECT_EQ(got, sent);
  // The empty write sent nothing; the big one went as 65536 + 1.
  EXPECT_TRUE(Saw("msg 5"));
  EXPECT_TRUE(Saw("msg 65536"));
  EXPECT_TRUE(Saw("msg 1"));
  EXPECT_TRUE(ws->Close().ok());
  EXPECT_TRUE(ws->Close().ok());
  EXPECT_TRUE(Saw("closed 1000"));
}

TEST_F(WebSocketPeer, IncomingMessageLimit) {
  auto exact = Dial("/exact/");
  ASSERT_TRUE(exact);
  base::Bytes got(65536);
  EXPECT_TRUE(base::ReadFull(*exact, got).err.ok());
  EXPECT_EQ(got, base::Bytes(65536, 'e'));

  auto big = Dial("/big/");
  ASSERT_TRUE(big);
  std::uint8_t buf[100];
  auto r = big->Read(buf);
  EXPECT_EQ(r.n, 0);
  EXPECT_TRUE(base::Is(r.err, websocket::ErrReadLimit)) << r.err;
  big->Close();
  EXPECT_TRUE(Saw("closed 1009"));
}

TEST_F(WebSocketPeer, TextMessageClosesTheStream) {
  auto ws = Dial("/text/");
  ASSERT_TRUE(ws);
  std::uint8_t buf[16];
  auto r = ws->Read(buf);
  EXPECT_TRUE(base::Is(r.err, ErrTransportUnavailable)) << r.err;
  EXPECT_TRUE(Saw("closed 1000"));  // the stream closed itself
}

TEST_F(WebSocketPeer, CloseWriteSendsNormalCloseAndReadsGoOn) {
  auto ws = Dial("/half/");
  ASSERT_TRUE(ws);
  base::Bytes first(1000), rest(4000);
  ASSERT_TRUE(base::ReadFull(*ws, first).err.ok());
  EXPECT_TRUE(ws->CloseWrite().ok());
  EXPECT_TRUE(ws->CloseWrite().ok());
  EXPECT_TRUE(base::Is(ws->Write(base::AsBytes("x")).err, ErrConnClosed));
  ASSERT_TRUE(base::ReadFull(*ws, rest).err.ok());
  EXPECT_EQ(rest, base::Bytes(4000, 'h'));
  std::uint8_t buf[8];
  auto end = ws->Read(buf);
  const auto* close = base::As<websocket::CloseError>(end.err);
  ASSERT_NE(close, nullptr) << end.err;
  EXPECT_EQ(close->code(), 1000);
  ws->Close();
  EXPECT_TRUE(Saw("closed 1000"));
}

TEST_F(WebSocketPeer, PingsAreAnsweredWhileReading) {
  auto ws = Dial("/ping/");
  ASSERT_TRUE(ws);
  base::Bytes got(4);
  ASSERT_TRUE(base::ReadFull(*ws, got).err.ok());
  EXPECT_EQ(base::AsString(got), "done");
  EXPECT_TRUE(Saw("pong"));
}

TEST_F(WebSocketPeer, CloseEndsABlockedRead) {
  auto ws = Dial("/quiet/");
  ASSERT_TRUE(ws);
  testkit::BlockingCall reader([&] {
    std::uint8_t buf[8];
    return ws->Read(buf);
  });
  EXPECT_TRUE(reader.Blocks());
  EXPECT_TRUE(ws->Close().ok());
  EXPECT_FALSE(reader.Get().err.ok());
  EXPECT_TRUE(ws->Close().ok());
}

TEST_F(WebSocketPeer, UserWriteDeadlineIsNotLiftedByFrameWrites) {
  auto ws = Dial("/relay/");
  ASSERT_TRUE(ws);
  ASSERT_TRUE(ws->SetWriteDeadline(base::SystemContinuousClock().Now() - 1s).ok());
  EXPECT_TRUE(base::Is(ws->Write(base::AsBytes("late")).err, ErrIOTimeout));
}

TEST_F(WebSocketPeer, DialEndpointReachesTheRelayPath) {
  for (bool byName : {false, true}) {
    SCOPED_TRACE(byName ? "localhost" : "127.0.0.1");
    auto endpoint = byName ? LoopbackEndpoint(kServiceRelay, kCarrierWSS, server_->port(),
                                              PrivateProfile("relay.test"), "localhost",
                                              cspconnectioninfo::kHostDNS)
                           : LoopbackEndpoint(kServiceRelay, kCarrierWSS, server_->port(),
                                              PrivateProfile("relay.test"));
    if (byName) {
      endpoint.AllowedTargets.push_back(
          {"ipv6", base::NullableBytes(base::Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}),
           128});
      endpoint.EndpointID = base::NullableBytes(
          base::ByteView(ASSERT_VALUE(cspconnectioninfo::EndpointID(endpoint))));
    }
    auto ws = DialEndpoint(base::Context::Background(), FixedClock(kCertTime), endpoint);
    ASSERT_TRUE(ws.has_value()) << ws.error();
    ASSERT_TRUE(base::WriteAll(**ws, base::AsBytes("ping")).ok());
    base::Bytes got(4);
    ASSERT_TRUE(base::ReadFull(**ws, got).err.ok());
    EXPECT_EQ(base::AsString(got), "ping");
  }
  auto wrongTime = DialEndpoint(
      base::Context::Background(), FixedClock(base::WallTime()),
      LoopbackEndpoint(kServiceRelay, kCarrierWSS, server_->port(), PrivateProfile("relay.test")));
  EXPECT_TRUE(base::Is(testkit::ErrorOf(wrongTime), ErrTransportUnavailable));
}

// A raw server that reads the opening request and sends back `reply(key)`.
struct RawFixture {
  std::unique_ptr<TCPListener> listener;
  std::thread thread;
  std::string request;

  explicit RawFixture(std::function<std::string(const std::string& accept)> reply) {
    listener = ASSERT_VALUE(TCPListener::Listen(LoopbackAddress()));
    thread = std::thread([this, reply] {
      auto conn = listener->Accept(base::Context::Background());
      if (!conn) return;
      std::uint8_t buf[4096];
      while (request.find("\r\n\r\n") == std::string::npos) {
        auto r = (*conn)->Read(buf);
        if (r.n <= 0) return;
        request.append(reinterpret_cast<char*>(buf), std::size_t(r.n));
      }
      std::smatch m;
      std::regex_search(request, m, std::regex("Sec-WebSocket-Key: ([^\r]+)\r\n"));
      std::string accept;
      {
        std::string input = m[1].str() + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
        unsigned char d[20];
        unsigned len = 0;
        EVP_Digest(input.data(), input.size(), d, &len, EVP_sha1(), nullptr);
        accept = base::EncodeBase64(base::ByteView(d, len));
      }
      (void)base::WriteAll(**conn, base::AsBytes(reply(accept)));
      (*conn)->Read(buf);  // until the client goes
    });
  }
  ~RawFixture() {
    if (thread.joinable()) thread.join();
  }
  base::Result<std::unique_ptr<Conn>> Dial() {
    auto tcp = DialTCP(base::Context::Background(), listener->Addr());
    if (!tcp) return base::Fail(tcp.error());
    auto ws = dialWebSocket(base::Context::Background(), std::move(*tcp), "relay.test:443",
                            "/relay/", "qs-stream-v1");
    return ws;
  }
};

TEST(WebSocketHandshake, RefusesWhatTheServerMustNotAnswer) {
  auto response = [](std::string status, std::string extra) {
    return [status, extra](const std::string& accept) {
      return "HTTP/1.1 " + status + "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n" +
             "Sec-WebSocket-Accept: " + accept + "\r\n" + extra + "\r\n";
    };
  };
  struct Case {
    const char* what;
    std::function<std::string(const std::string&)> reply;
    bool ok;
  };
  const std::string proto = "Sec-WebSocket-Protocol: qs-stream-v1\r\n";
  std::vector<Case> cases = {
      {"all right", response("101 Switching Protocols", proto), true},
      {"no subprotocol", response("101 Switching Protocols", ""), false},
      {"another subprotocol",
       response("101 Switching Protocols", "Sec-WebSocket-Protocol: other\r\n"), false},
      {"an extension",
       response("101 Switching Protocols",
                proto + "Sec-WebSocket-Extensions: permessage-deflate\r\n"),
       false},
      {"an empty extension header",
       response("101 Switching Protocols", proto + "Sec-WebSocket-Extensions: \r\n"), false},
      {"status 200", response("200 OK", proto), false},
      {"wrong accept",
       [&](const std::string&) {
         return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                "Sec-WebSocket-Accept: AAAAAAAAAAAAAAAAAAAAAAAAAAA=\r\n" +
                proto + "\r\n";
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RawFixture fixture(c.reply);
    auto ws = fixture.Dial();
    EXPECT_EQ(ws.has_value(), c.ok);
    if (!ws) {
      EXPECT_TRUE(base::Is(ws.error(), ErrTransportUnavailable));
    }
    if (ws) (*ws)->Close();
    fixture.listener->Close();
    if (fixture.thread.joinable()) fixture.thread.join();
    // One subprotocol offered, no extension, no Origin.
    EXPECT_NE(fixture.request.find("\r\nSec-WebSocket-Protocol: qs-stream-v1\r\n"),
              std::string::npos);
    EXPECT_EQ(fixture.request.find("Extensions"), std::string::npos);
    EXPECT_EQ(fixture.request.find("Origin"), std::string::npos);
    EXPECT_EQ(fixture.request.rfind("GET /relay/ HTTP/1.1\r\nHost: relay.test:443\r\n", 0), 0u);
  }
}

// The handshake's context ends while the answer is awaited and the peer takes
// no more bytes, so the TLS close that ends the handshake waits to send its
// closing alert. It waits on a worker: the timer thread serves on meanwhile.
TEST(WebSocketHandshake, ContextEndClosesWithoutHoldingTheTimerThread) {
  SilentTLSPeer peer;
  ASSERT_TRUE(peer.client);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  testkit::BlockingCall dial([&, conn = std::move(peer.client)]() mutable {
    return dialWebSocket(ctx, std::move(conn), "relay.test:443", "/relay/", "qs-stream-v1");
  });
  // Waiting for the answer.
  peer.ExpectCancelClosesOffTheTimerThread(dial, cancel);
}

TEST(EndpointAuthority, NamesAndLiterals) {
  struct Case {
    std::string host;
    std::optional<std::string> serverName;
    std::string want;
  };
  const Case cases[] = {
      {"relay.example", std::nullopt, "relay.example:8443"},
      {"192.0.2.7", std::nullopt, "192.0.2.7:8443"},
      {"2001:db8::7", std::nullopt, "[2001:db8::7]:8443"},
      {"192.0.2.7", "relay.example", "relay.example:8443"},
      {"relay.example", "2001:db8::9", "[2001:db8::9]:8443"},
  };
  for (const Case& c : cases) {
    cspconnectioninfo::FixedServiceEndpoint e;
    e.Host = c.host;
    e.Port = 8443;
    if (c.serverName) {
      e.TLS.emplace();
      e.TLS->ServerName = *c.serverName;
    }
    EXPECT_EQ(EndpointAuthority(e), c.want);
  }
}

}  // namespace
}  // namespace cspcarrier
