// The pinned TLS client against openssl s_server, and its ClientHello as a
// raw listener sees it.
#include "companion/cspcarrier/endpoint_tls.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "base/context.h"
#include "base/io.h"
#include "base/timer_testing.h"
#include "companion/cspcarrier/cspcarrier_testing.h"
#include "companion/cspcarrier/tcp.h"
#include "testkit/blocking_call.h"
#include "testkit/error_assert.h"

namespace cspcarrier {
namespace {

using namespace std::chrono_literals;
using namespace cspcarrier::testing;
using cspconnectioninfo::kCarrierWSS;
using cspconnectioninfo::kServiceRelay;

NetAddress Loopback(int port) {
  NetAddress a = LoopbackAddress();
  a.port = std::uint16_t(port);
  return a;
}

base::Result<std::unique_ptr<TLSConn>> Secure(int port,
                                              const cspconnectioninfo::EndpointTLSProfile& profile,
                                              base::WallTime at = kCertTime) {
  auto tcp = DialTCP(base::Context::Background(), Loopback(port));
  if (!tcp) return base::Fail(tcp.error());
  auto endpoint = LoopbackEndpoint(kServiceRelay, kCarrierWSS, std::uint64_t(port), profile);
  return SecureEndpoint(base::Context::Background(), std::move(*tcp), FixedClock(at), endpoint);
}

std::string RoundTrip(Conn& conn, std::string_view line) {
  EXPECT_TRUE(base::WriteAll(conn, base::AsBytes(std::string(line) + "\n")).ok());
  std::string got;
  std::uint8_t buf[256];
  while (got.find('\n') == std::string::npos) {
    auto r = conn.Read(buf);
    if (r.n <= 0) break;
    got.append(reinterpret_cast<char*>(buf), std::size_t(r.n));
  }
  return got;
}

TEST(SecureEndpoint, PrivateCAWithMatchingPinConnects) {
  SServer server("leaf.pem");
  ASSERT_TRUE(server.ready()) << server.process().output();
  for (const char* name : {"relay.test", "127.0.0.1"}) {
    auto tls = Secure(server.port(), PrivateProfile(name));
    ASSERT_TRUE(tls.has_value()) << name << ": " << tls.error();
    EXPECT_EQ((*tls)->NegotiatedProtocol(), "http/1.1");
    EXPECT_EQ((*tls)->Version(), 0x0304);
    EXPECT_FALSE((*tls)->SessionReused());
    EXPECT_EQ(RoundTrip(**tls, "hello"), "olleh\n");
    EXPECT_TRUE((*tls)->Close().ok());
  }
}

TEST(SecureEndpoint, TLS12OnlyServerWorks) {
  SServer server("leaf.pem", {"-tls1_2"});
  ASSERT_TRUE(server.ready()) << server.process().output();
  auto tls = Secure(server.port(), PrivateProfile("relay.test"));
  ASSERT_TRUE(tls.has_value()) << tls.error();
  EXPECT_EQ((*tls)->Version(), 0x0303);
  EXPECT_EQ(RoundTrip(**tls, "abc"), "cba\n");
}

TEST(SecureEndpoint, RefusedChainsAndTimes) {
  struct Case {
    const char* what;
    const char* cert;
    const char* key;
    cspconnectioninfo::EndpointTLSProfile profile;
    base::WallTime at;
    bool ok;
  };
  const Case cases[] = {
      {"pin of another key", "leaf.pem", "leaf-key.pem",
       PrivateProfile("relay.test", "other-key.der"), kCertTime, false},
      {"server key not the pinned one", "other-key.pem", "other-key-key.pem",
       PrivateProfile("relay.test"), kCertTime, false},
      {"same server, its own pin", "other-key.pem", "other-key-key.pem",
       PrivateProfile("relay.test", "other-key.der"), kCertTime, true},
      {"no pin", "leaf.pem", "leaf-key.pem", PrivateProfile("relay.test", ""), kCertTime, true},
      {"wrong name", "wrong-name.pem", "leaf-key.pem", PrivateProfile("relay.test", ""), kCertTime,
       false},
      {"name not in the certificate", "leaf.pem", "leaf-key.pem", PrivateProfile("other.test"),
       kCertTime, false},
      {"IP not in the certificate", "leaf.pem", "leaf-key.pem", PrivateProfile("127.0.0.2"),
       kCertTime, false},
      {"another CA", "leaf.pem", "leaf-key.pem",
       PrivateProfile("relay.test", "leaf.der", "other-ca.der"), kCertTime, false},
      {"valid at the supplied clock", "future.pem", "leaf-key.pem", PrivateProfile("relay.test"),
       kFutureTime, true},
      {"valid only then, checked at real time", "future.pem", "leaf-key.pem",
       PrivateProfile("relay.test"), base::SystemWallClock().Now(), false},
      {"expired", "expired.pem", "leaf-key.pem", PrivateProfile("relay.test"), kCertTime, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SServer server(c.cert, {}, c.key);
    ASSERT_TRUE(server.ready()) << server.process().output();
    auto tls = Secure(server.port(), c.profile, c.at);
    EXPECT_EQ(tls.has_value(), c.ok) << (tls ? "" : tls.error().Message());
    if (!tls) {
      EXPECT_TRUE(base::Is(tls.error(), ErrTransportUnavailable));
      EXPECT_EQ(tls.error().Message(), "QS transport unavailable");
    }
  }
}

TEST(SecureEndpoint, SettingsRefusedBeforeAnyByteAndConnectionClosed) {
  auto listener = TCPListener::Listen(LoopbackAddress());
  ASSERT_TRUE(listener.has_value());
  auto profile = PrivateProfile("relay.test");
  auto endpoint = LoopbackEndpoint(kServiceRelay, kCarrierWSS, (*listener)->Addr().port, profile);
  struct Case {
    const char* what;
    cspconnectioninfo::FixedServiceEndpoint endpoint;
    WallClockFunc clock;
  };
  auto noCarrier = endpoint;
  noCarrier.Carrier = "";
  auto badProfile = endpoint;
  badProfile.TLS->SPKISHA256 = base::NullableBytes(base::Bytes(32, 0));
  std::vector<Case> cases = {
      {"no carrier", noCarrier, FixedClock(kCertTime)},
      {"profile refused", badProfile, FixedClock(kCertTime)},
      {"no clock", endpoint, nullptr},
      {"clock without time", endpoint, FixedClock(base::WallTime())},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto tcp = DialTCP(base::Context::Background(), (*listener)->Addr());
    ASSERT_TRUE(tcp.has_value());
    auto server = (*listener)->Accept(base::Context::Background());
    ASSERT_TRUE(server.has_value());
    auto tls = SecureEndpoint(base::Context::Background(), std::move(*tcp), c.clock, c.endpoint);
    ASSERT_FALSE(tls.has_value());
    EXPECT_TRUE(base::Is(tls.error(), ErrTransportUnavailable));
    std::uint8_t b[1];
    auto r = (*server)->Read(b);  // closed with nothing sent
    EXPECT_EQ(r.n, 0);
    EXPECT_TRUE(base::Is(r.err, base::ErrEOF)) << r.err;
  }
}

TEST(SecureEndpoint, ContextEndStopsAHandshakeTheServerNeverAnswers) {
  auto listener = TCPListener::Listen(LoopbackAddress());
  ASSERT_TRUE(listener.has_value());
  auto tcp = DialTCP(base::Context::Background(), (*listener)->Addr());
  ASSERT_TRUE(tcp.has_value());
  auto server = (*listener)->Accept(base::Context::Background());
  auto endpoint = LoopbackEndpoint(kServiceRelay, kCarrierWSS, (*listener)->Addr().port,
                                   PrivateProfile("relay.test"));
  auto [ctx, cancel] =
      base::WithTimeout(base::Context::Background(), 100ms, base::SystemContinuousClock());
  auto tls = SecureEndpoint(ctx, std::move(*tcp), FixedClock(kCertTime), endpoint);
  cancel();
  ASSERT_FALSE(tls.has_value());
  EXPECT_TRUE(base::Is(tls.error(), ErrTransportUnavailable));
}

// The connection beneath a handshake may be secured itself; closing it when
// the context ends then waits to send its closing alert to a peer that takes
// no more bytes. It waits on a worker: the timer thread serves on meanwhile.
TEST(SecureEndpoint, ContextEndClosesTheConnectionBeneathOffTheTimerThread) {
  SilentTLSPeer peer;
  ASSERT_TRUE(peer.client);
  auto endpoint = LoopbackEndpoint(kServiceRelay, kCarrierWSS, 443, PrivateProfile("relay.test"));
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  testkit::BlockingCall handshake([&, conn = std::move(peer.client)]() mutable {
    return SecureEndpoint(ctx, std::move(conn), FixedClock(kCertTime), endpoint);
  });
  // Waiting for the server's hello.
  peer.ExpectCancelClosesOffTheTimerThread(handshake, cancel);
}

// The extensions of the first ClientHello sent to a raw listener.
struct ClientHello {
  std::map<std::uint16_t, base::Bytes> extensions;
};

std::optional<ClientHello> CaptureClientHello(const std::string& serverName) {
  auto listener = TCPListener::Listen(LoopbackAddress());
  if (!listener) return std::nullopt;
  int port = (*listener)->Addr().port;
  auto client =
      std::async(std::launch::async, [&] { return Secure(port, PrivateProfile(serverName)); });
  auto server = (*listener)->Accept(base::Context::Background());
  if (!server) return std::nullopt;
  base::Bytes record(5);
  if (!base::ReadFull(**server, record).err.ok()) return std::nullopt;
  base::Bytes body((record[3] << 8) | record[4]);
  if (!base::ReadFull(**server, body).err.ok()) return std::nullopt;
  (*server)->Close();
  EXPECT_FALSE(client.get().has_value());
  // handshake header 4, version 2, random 32, session id, ciphers, compression
  std::size_t p = 4 + 2 + 32;
  p += 1 + body.at(p);
  p += 2 + ((body.at(p) << 8) | body.at(p + 1));
  p += 1 + body.at(p);
  std::size_t end = p + 2 + ((body.at(p) << 8) | body.at(p + 1));
  p += 2;
  ClientHello hello;
  while (p + 4 <= end) {
    std::uint16_t type = std::uint16_t((body[p] << 8) | body[p + 1]);
    std::size_t len = (body[p + 2] << 8) | body[p + 3];
    hello.extensions[type] = base::Bytes(body.begin() + std::ptrdiff_t(p + 4),
                                         body.begin() + std::ptrdiff_t(p + 4 + len));
    p += 4 + len;
  }
  return hello;
}

TEST(SecureEndpoint, ClientHelloOffersHTTP11AndSNIOnlyForNames) {
  constexpr std::uint16_t kSNI = 0, kALPN = 16, kSessionTicket = 35, kPSK = 41, kVersions = 43;
  auto named = CaptureClientHello("relay.test");
  ASSERT_TRUE(named.has_value());
  ASSERT_TRUE(named->extensions.count(kSNI));
  std::string sni = base::ToHex(named->extensions[kSNI]);
  EXPECT_NE(sni.find(base::ToHex(base::AsBytes("relay.test"))), std::string::npos);
  EXPECT_EQ(named->extensions[kALPN],
            base::Concat({base::Bytes{0, 9, 8}, base::AsBytes("http/1.1")}));
  // TLS 1.3 and 1.2 offered, nothing older.
  EXPECT_EQ(named->extensions[kVersions], (base::Bytes{4, 3, 4, 3, 3}));
  // Nothing to resume with: no ticket and no pre-shared key.
  EXPECT_FALSE(named->extensions.count(kSessionTicket));
  EXPECT_FALSE(named->extensions.count(kPSK));

  auto literal = CaptureClientHello("127.0.0.1");
  ASSERT_TRUE(literal.has_value());
  EXPECT_FALSE(literal->extensions.count(kSNI));
  EXPECT_TRUE(literal->extensions.count(kALPN));
}

TEST(SecureEndpoint, SecondConnectionIsAFullHandshakeToo) {
  SServer server("leaf.pem");
  ASSERT_TRUE(server.ready());
  for (int i = 0; i < 2; ++i) {
    auto tls = Secure(server.port(), PrivateProfile("relay.test"));
    ASSERT_TRUE(tls.has_value()) << tls.error();
    // The server's session ticket has arrived by the time a reply is read.
    EXPECT_EQ(RoundTrip(**tls, "x"), "x\n");
    EXPECT_FALSE((*tls)->SessionReused());
  }
}

// A record that did not get out leaves the record stream broken for good:
// later writes fail too, even with the deadline cleared, and send nothing
// the server would take for a forgery.
TEST(SecureEndpoint, FailedWriteIsFinal) {
  SServer server("leaf.pem");
  ASSERT_TRUE(server.ready());
  auto tls = Secure(server.port(), PrivateProfile("relay.test"));
  ASSERT_TRUE(tls.has_value()) << tls.error();
  EXPECT_EQ(RoundTrip(**tls, "ab"), "ba\n");
  ASSERT_TRUE((*tls)->SetWriteDeadline(base::SystemContinuousClock().Now() - 1s).ok());
  EXPECT_TRUE(base::Is((*tls)->Write(base::AsBytes("lost\n")).err, ErrIOTimeout));
  ASSERT_TRUE((*tls)->SetWriteDeadline(std::nullopt).ok());
  auto again = (*tls)->Write(base::AsBytes("next\n"));
  EXPECT_EQ(again.n, 0);
  EXPECT_TRUE(base::Is(again.err, ErrIOTimeout)) << again.err;
}

// One reader and one writer on one TLS connection at once (run under
// ThreadSanitizer too): 200 lines out, 200 reversed lines back.
TEST(SecureEndpoint, ConcurrentReaderAndWriter) {
  SServer server("leaf.pem");
  ASSERT_TRUE(server.ready());
  auto tls = Secure(server.port(), PrivateProfile("relay.test"));
  ASSERT_TRUE(tls.has_value()) << tls.error();
  constexpr int kLines = 200;
  std::string line = "0123456789abcdefghijklmnopqrstuvwxyz\n";
  std::thread writer([&] {
    for (int i = 0; i < kLines; ++i) ASSERT_TRUE(base::WriteAll(**tls, base::AsBytes(line)).ok());
  });
  std::size_t want = line.size() * kLines, got = 0;
  std::uint8_t buf[1024];
  while (got < want) {
    auto r = (*tls)->Read(buf);
    ASSERT_GT(r.n, 0) << r.err;
    got += std::size_t(r.n);
  }
  writer.join();
  EXPECT_EQ(got, want);
  // Close from another thread ends a blocked read.
  testkit::BlockingCall reader([&] { return (*tls)->Read(buf); });
  EXPECT_TRUE(reader.Blocks());
  (*tls)->Close();
  EXPECT_TRUE(base::Is(reader.Get().err, ErrConnClosed));
}

}  // namespace
}  // namespace cspcarrier
