// The fixed registry endpoint dialer: construction checks, resolution with a
// scripted resolver, the single dial and its peer check through a recording
// dialer, and real dials over TCP, TLS and the media WebSocket.
#include "companion/cspregistryv2/client_authority.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>

#include "base/io.h"
#include "companion/cspcarrier/cspcarrier_testing.h"
#include "companion/cspcarrier/https_failure.h"
#include "companion/cspcarrier/tcp.h"
#include "testkit/error_assert.h"

namespace cspregistryv2 {
namespace {

using namespace std::chrono_literals;
using cspcarrier::testing::FixedClock;
using cspcarrier::testing::kCertTime;
using cspcarrier::testing::LoopbackEndpoint;
using cspcarrier::testing::PrivateProfile;
using cspconnectioninfo::IPAddress;
using cspconnectioninfo::kCarrierHTTPS;
using cspconnectioninfo::kServiceRegistry;

IPAddress IP(std::string_view text) { return *cspconnectioninfo::ParseIPAddress(text); }

class ScriptedResolver : public registryResolver {
 public:
  explicit ScriptedResolver(std::vector<IPAddress> answer) : answer_(std::move(answer)) {}
  base::Result<std::vector<IPAddress>> LookupNetIP(const base::Context&, std::string_view network,
                                                   const std::string&) const override {
    EXPECT_EQ(network, "ip");
    return answer_;
  }

 private:
  std::vector<IPAddress> answer_;
};

// Records the address asked for; connects to `redirect` (when set) instead,
// as a proxy in between would.
class RecordingDialer : public registryNetworkDialer {
 public:
  mutable std::mutex mu;
  mutable std::vector<std::string> dialled;
  std::optional<cspcarrier::NetAddress> redirect;
  bool refuse = false;  // records, then fails as a refused connection would

  base::Result<std::unique_ptr<cspcarrier::Conn>> DialContext(
      const base::Context& ctx, std::string_view, const std::string& address) const override {
    {
      std::lock_guard g(mu);
      dialled.push_back(address);
    }
    if (refuse) return base::Fail("connection refused");
    if (redirect) return cspcarrier::DialTCP(ctx, *redirect);
    return SystemRegistryDialer()->DialContext(ctx, "tcp", address);
  }
};

cspconnectioninfo::FixedServiceEndpoint Endpoint(std::uint64_t port, std::string host = "127.0.0.1",
                                                 std::string_view kind = cspconnectioninfo::kHostIP,
                                                 std::string_view carrier = "") {
  std::optional<cspconnectioninfo::EndpointTLSProfile> profile;
  if (!carrier.empty()) profile = PrivateProfile("registry.test");
  auto e = LoopbackEndpoint(kServiceRegistry, carrier, port, profile, host, kind);
  e.AllowedTargets.push_back(
      {"ipv6", base::NullableBytes(base::Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}),
       128});
  e.EndpointID =
      base::NullableBytes(base::ByteView(ASSERT_VALUE(cspconnectioninfo::EndpointID(e))));
  return e;
}

AddressAdmission AllowsOf(const cspconnectioninfo::FixedServiceEndpoint& e) {
  return [e](const IPAddress& a) { return e.allowsResolvedAddress(a); };
}

std::shared_ptr<fixedRegistryEndpointDialer> Make(
    const cspconnectioninfo::FixedServiceEndpoint& e,
    std::shared_ptr<const registryResolver> resolver,
    std::shared_ptr<const registryNetworkDialer> dialer) {
  auto d = fixedRegistryEndpointDialer::New(AllowsOf(e), std::move(resolver), std::move(dialer), e);
  EXPECT_TRUE(d.has_value()) << (d ? "" : d.error().Message());
  if (d) (*d)->SetTLSNow(FixedClock(kCertTime));
  return d ? *d : nullptr;
}

const DialCheck kPass = [] { return base::Error(); };

TEST(FixedRegistryEndpointDialer, ConstructionChecks) {
  auto good = Endpoint(4430);
  auto resolver = SystemRegistryResolver();
  auto dialer = SystemRegistryDialer();
  auto withID = [](cspconnectioninfo::FixedServiceEndpoint e) {
    auto id = cspconnectioninfo::EndpointID(e);
    if (id) e.EndpointID = base::NullableBytes(base::ByteView(*id));
    return e;
  };
  std::vector<std::pair<const char*, cspconnectioninfo::FixedServiceEndpoint>> refused;
  auto e = good;
  e.Service = std::string(cspconnectioninfo::kServiceRelay);
  refused.push_back({"relay service", withID(e)});
  e = good;
  e.Port = 0;
  refused.push_back({"port 0", withID(e)});
  e = good;
  e.Port = 65536;
  refused.push_back({"port 65536", withID(e)});
  e = good;
  e.HostKind = "dns_name";
  refused.push_back({"host kind", withID(e)});
  e = good;
  e.AllowedTargets.clear();
  refused.push_back({"no targets", withID(e)});
  e = good;
  e.AllowedTargets.clear();
  for (int i = 0; i < 9; ++i)
    e.AllowedTargets.push_back({"ipv4", base::NullableBytes({127, 0, 0, std::uint8_t(i)}), 32});
  refused.push_back({"9 targets", withID(e)});
  e = good;
  e.EndpointID.mutable_bytes()[31] ^= 1;
  refused.push_back({"id one byte off", e});
  e = good;
  e.Host = "::ffff:127.0.0.1";
  refused.push_back({"mapped literal", withID(e)});
  e = good;
  e.Host = "fe80::1%lo";
  e.AllowedTargets = {
      {"ipv6",
       base::NullableBytes(base::Bytes{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), 10}};
  refused.push_back({"zoned literal", withID(e)});
  e = good;
  e.Host = "127.0.0.1";
  e.AllowedTargets = {{"ipv4", base::NullableBytes({127, 0, 0, 2}), 32}};
  refused.push_back({"literal outside the targets", withID(e)});
  // Refused by the dialer's own rules: also with an admission that takes any
  // address (a mapped or zoned literal is refused even inside the prefixes).
  const AddressAdmission any = [](const IPAddress&) { return true; };
  for (auto& [what, endpoint] : refused) {
    SCOPED_TRACE(what);
    auto d = fixedRegistryEndpointDialer::New(AllowsOf(endpoint), resolver, dialer, endpoint);
    ASSERT_FALSE(d.has_value());
    EXPECT_EQ(d.error().Message(), "authenticated Registry endpoint rejected");
    if (std::string_view(what) == "literal outside the targets") continue;
    auto anyAddress = fixedRegistryEndpointDialer::New(any, resolver, dialer, endpoint);
    ASSERT_FALSE(anyAddress.has_value());
    EXPECT_EQ(anyAddress.error().Message(), "authenticated Registry endpoint rejected");
  }
  EXPECT_TRUE(fixedRegistryEndpointDialer::New(AllowsOf(good), resolver, dialer, good).has_value());
  EXPECT_FALSE(fixedRegistryEndpointDialer::New(nullptr, resolver, dialer, good).has_value());
  EXPECT_FALSE(fixedRegistryEndpointDialer::New(AllowsOf(good), nullptr, dialer, good).has_value());
  EXPECT_FALSE(
      fixedRegistryEndpointDialer::New(AllowsOf(good), resolver, nullptr, good).has_value());
}

TEST(FixedRegistryEndpointDialer, ResolutionRules) {
  auto named = Endpoint(4430, "registry.test", cspconnectioninfo::kHostDNS);
  std::vector<IPAddress> sixteen, seventeen;
  for (int i = 16; i >= 1; --i) sixteen.push_back(IP("127.0.0." + std::to_string(i)));
  seventeen = sixteen;
  seventeen.push_back(IP("127.0.0.100"));
  struct Case {
    const char* what;
    std::vector<IPAddress> answer;
    std::optional<std::string> first;  // none: refused
  };
  const Case cases[] = {
      {"16 addresses", sixteen, "127.0.0.1"},
      {"17 addresses", seventeen, std::nullopt},
      {"a duplicate", {IP("127.0.0.2"), IP("127.0.0.2")}, std::nullopt},
      {"one outside the prefixes",
       {IP("127.0.0.2"), IP("127.0.0.3"), IP("10.0.0.1")},
       std::nullopt},
      {"mapped", {IP("::ffff:127.0.0.1")}, std::nullopt},
      {"v6 and v4", {IP("::1"), IP("127.0.0.9")}, "127.0.0.9"},
      {"two v4", {IP("127.0.0.9"), IP("127.0.0.3")}, "127.0.0.3"},
      {"nothing", {}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto dialer = std::make_shared<RecordingDialer>();
    dialer->refuse = true;
    auto d = Make(named, std::make_shared<ScriptedResolver>(c.answer), dialer);
    auto addresses = d->resolve(base::Context::Background());
    if (!c.first) {
      ASSERT_FALSE(addresses.has_value());
      EXPECT_EQ(addresses.error().Message(), "authenticated Registry resolution rejected");
    } else {
      ASSERT_TRUE(addresses.has_value());
      EXPECT_EQ(cspconnectioninfo::FormatIPAddress(addresses->front()), *c.first);
    }
    // Only the first address is ever dialled; nothing at all when refused.
    auto conn = d->DialTCPContext(base::Context::Background(), kPass);
    ASSERT_FALSE(conn.has_value());
    EXPECT_EQ(conn.error().Message(), "authenticated Registry endpoint unavailable");
    std::vector<std::string> want;
    if (c.first) want.push_back(*c.first + ":4430");
    EXPECT_EQ(dialer->dialled, want);
  }
}

TEST(FixedRegistryEndpointDialer, IPv6AddressesInBrackets) {
  auto named = Endpoint(4430, "registry.test", cspconnectioninfo::kHostDNS);
  auto dialer = std::make_shared<RecordingDialer>();
  dialer->refuse = true;
  auto d = Make(named, std::make_shared<ScriptedResolver>(std::vector{IP("::1")}), dialer);
  (void)d->DialTCPContext(base::Context::Background(), kPass);
  EXPECT_EQ(dialer->dialled, std::vector<std::string>{"[::1]:4430"});
}

struct Listener {
  std::unique_ptr<cspcarrier::TCPListener> listener =
      ASSERT_VALUE(cspcarrier::TCPListener::Listen(cspcarrier::LoopbackAddress()));
  std::uint16_t port() const { return listener->Addr().port; }
};

TEST(FixedRegistryEndpointDialer, RealLocalhostAndPlainCarrier) {
  Listener server;
  auto e = Endpoint(server.port(), "localhost", cspconnectioninfo::kHostDNS);
  auto d = Make(e, SystemRegistryResolver(), SystemRegistryDialer());
  for (auto dial : {&fixedRegistryEndpointDialer::DialContext,
                    &fixedRegistryEndpointDialer::DialMediaContext}) {
    auto conn = ((*d).*dial)(base::Context::Background(), kPass);
    ASSERT_TRUE(conn.has_value()) << conn.error();
    EXPECT_EQ((*conn)->RemoteAddr(), server.listener->Addr());
    auto peer = server.listener->Accept(base::Context::Background());
    ASSERT_TRUE(peer.has_value());
    ASSERT_TRUE(base::WriteAll(**conn, base::AsBytes("QS-REGISTRY/2")).ok());
  }
}

TEST(FixedRegistryEndpointDialer, PeerThatIsNotTheDialledAddressIsRefused) {
  Listener proxy;
  auto e = Endpoint(4431);
  auto dialer = std::make_shared<RecordingDialer>();
  dialer->redirect = proxy.listener->Addr();
  auto d = Make(e, SystemRegistryResolver(), dialer);
  auto conn = d->DialTCPContext(base::Context::Background(), kPass);
  ASSERT_FALSE(conn.has_value());
  EXPECT_EQ(conn.error().Message(), "authenticated Registry endpoint unavailable");
  auto peer = proxy.listener->Accept(base::Context::Background());
  ASSERT_TRUE(peer.has_value());
  std::uint8_t b[1];
  EXPECT_TRUE(base::Is((*peer)->Read(b).err, base::ErrEOF));  // closed at once
}

TEST(FixedRegistryEndpointDialer, CheckFailingAfterTCPSendsNoClientHello) {
  Listener server;
  auto d = Make(Endpoint(server.port(), "127.0.0.1", cspconnectioninfo::kHostIP, kCarrierHTTPS),
                SystemRegistryResolver(), SystemRegistryDialer());
  std::atomic<int> calls{0};
  // The fourth check comes right after the TCP connection is made.
  DialCheck check = [&] {
    return ++calls >= 4 ? base::Error::New("window closed") : base::Error();
  };
  auto conn = d->DialContext(base::Context::Background(), check);
  ASSERT_FALSE(conn.has_value());
  EXPECT_EQ(conn.error().Message(), "authenticated Registry endpoint unavailable");
  auto peer = server.listener->Accept(base::Context::Background());
  ASSERT_TRUE(peer.has_value());
  std::uint8_t b[1];
  auto r = (*peer)->Read(b);
  EXPECT_EQ(r.n, 0);
  EXPECT_TRUE(base::Is(r.err, base::ErrEOF));
}

TEST(FixedRegistryEndpointDialer, HTTPSAgainstOpenSSLServer) {
  cspcarrier::testing::SServer server("leaf.pem");
  ASSERT_TRUE(server.ready());
  auto d = Make(Endpoint(server.port(), "127.0.0.1", cspconnectioninfo::kHostIP, kCarrierHTTPS),
                SystemRegistryResolver(), SystemRegistryDialer());
  auto conn = d->DialContext(base::Context::Background(), kPass);
  ASSERT_TRUE(conn.has_value()) << conn.error();
  ASSERT_TRUE(base::WriteAll(**conn, base::AsBytes("QS")).ok());
  std::uint8_t b[16];
  // The POST went over the pinned TLS; the server echoes its lines reversed,
  // which is no HTTP response.
  auto r = (*conn)->Read(b);
  EXPECT_EQ(cspcarrier::RegistryHTTPFailureStage(r.err), cspcarrier::kStageRoundTrip) << r.err;
  (*conn)->Close();  // s_server serves one connection at a time

  auto wrongPin = Endpoint(server.port(), "127.0.0.1", cspconnectioninfo::kHostIP, kCarrierHTTPS);
  wrongPin.TLS = PrivateProfile("registry.test", "other-key.der");
  wrongPin.EndpointID =
      base::NullableBytes(base::ByteView(ASSERT_VALUE(cspconnectioninfo::EndpointID(wrongPin))));
  auto refused = Make(wrongPin, SystemRegistryResolver(), SystemRegistryDialer())
                     ->DialContext(base::Context::Background(), kPass);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(), "authenticated Registry HTTPS unavailable");
  auto media = Make(wrongPin, SystemRegistryResolver(), SystemRegistryDialer())
                   ->DialMediaContext(base::Context::Background(), kPass);
  EXPECT_EQ(testkit::ErrorOf(media).Message(), "authenticated Registry Media HTTPS unavailable");
}

TEST(FixedRegistryEndpointDialer, MediaWebSocket) {
  TESTKIT_REQUIRE_PYTHON3("websockets");
  cspcarrier::testing::WebSocketServer server;
  ASSERT_TRUE(server.ready());
  auto d = Make(Endpoint(server.port(), "127.0.0.1", cspconnectioninfo::kHostIP, kCarrierHTTPS),
                SystemRegistryResolver(), SystemRegistryDialer());
  auto ws = d->DialMediaContext(base::Context::Background(), kPass);
  ASSERT_TRUE(ws.has_value()) << ws.error();
  ASSERT_TRUE(base::WriteAll(**ws, base::AsBytes("media")).ok());
  base::Bytes got(5);
  ASSERT_TRUE(base::ReadFull(**ws, got).err.ok());
  EXPECT_EQ(base::AsString(got), "media");
  EXPECT_TRUE(server.process().WaitFor("msg 5", 5s).has_value());

  std::atomic<int> calls{0};
  DialCheck lateFailure = [&] {
    return ++calls >= 6 ? base::Error::New("window closed") : base::Error();
  };
  auto late = d->DialMediaContext(base::Context::Background(), lateFailure);
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().Message(), "authenticated Registry Media WSS unavailable");
}

TEST(RemoteIP, Addresses) {
  EXPECT_EQ(testkit::ErrorOf(remoteIP({})).Message(), "Registry remote address unavailable");
  cspcarrier::NetAddress zoned{IP("fe80::1"), 443};
  zoned.ip.zone = "lo";
  EXPECT_EQ(testkit::ErrorOf(remoteIP(zoned)).Message(), "Registry remote address rejected");
  EXPECT_EQ(testkit::ErrorOf(remoteIP({IP("127.0.0.1"), 0})).Message(),
            "Registry remote address rejected");
  auto mapped = remoteIP({IP("::ffff:127.0.0.1"), 443});
  ASSERT_TRUE(mapped.has_value());
  EXPECT_EQ(mapped->first, IP("127.0.0.1"));
  EXPECT_EQ(mapped->second, 443);
}

}  // namespace
}  // namespace cspregistryv2
