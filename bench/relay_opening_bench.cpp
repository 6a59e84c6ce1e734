// Opening a product channel on loopback through the fake relay: the whole
// opening (trust freshness, ticket check, one dial, registration handshake,
// final check) over plain TCP and over TLS and a WebSocket, each timed turn
// about with what bounds it: a bare connect() to a listener that only
// accepts, and a raw OpenSSL handshake with both contexts built once. The
// pinned TLS handshake alone is paired with the raw one against the same
// raw server.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <fstream>
#include <iterator>

#include "base/clock.h"
#include "bench/interleaved_pair.h"
#include "bench/raw_relay_opening.h"
#include "bench/raw_tls.h"
#include "companion/cspcarrier/endpoint_tls.h"
#include "companion/cspcarrier/tcp.h"
#include "companion/cspconnectioninfo/tls_profile.h"
#include "companion/csprelay/dial.h"
#include "companion/csprelay/product_open.h"
#include "testkit/fake_relay.h"
#include "testkit/must.h"
#include "testkit/trust_factory.h"

namespace {

std::string DataPath(const std::string& name) {
  return std::string(QS_SOURCE_ROOT) + "/companion/csprelay/testdata/" + name;
}
base::Bytes FileBytes(const std::string& name) {
  std::ifstream in(DataPath(name), std::ios::binary);
  return base::Bytes(std::istreambuf_iterator<char>(in), {});
}

// The relay endpoint of `port`, plain or "wss" with the pinned test CA.
cspconnectioninfo::FixedServiceEndpoint Endpoint(std::uint16_t port, bool wss) {
  cspconnectioninfo::FixedServiceEndpoint e;
  e.Domain = std::string(cspconnectioninfo::kEndpointDomain);
  e.Service = std::string(cspconnectioninfo::kServiceRelay);
  e.HostKind = std::string(cspconnectioninfo::kHostIP);
  e.Host = "127.0.0.1";
  e.Port = port;
  e.NetworkPolicy = std::string(cspconnectioninfo::kPolicyLoopback);
  e.AllowedTargets = {cspconnectioninfo::IPPrefix{"ipv4", base::NullableBytes({127, 0, 0, 0}), 8}};
  if (wss) {
    e.Carrier = std::string(cspconnectioninfo::kCarrierWSS);
    cspconnectioninfo::EndpointTLSProfile p;
    p.Domain = std::string(cspconnectioninfo::kTLSProfileDomain);
    p.Mode = std::string(cspconnectioninfo::kTLSModePrivateCA);
    p.ServerName = "relay.test";
    p.CACertificatesDER =
        std::vector<base::NullableBytes>{base::NullableBytes(FileBytes("relay-ca.der"))};
    p.SPKISHA256 = base::ByteView(
        TESTKIT_MUST(cspconnectioninfo::CertificateSPKISHA256(FileBytes("relay-leaf.der"))));
    e.TLS = p;
  }
  e.EndpointID = base::ByteView(TESTKIT_MUST(cspconnectioninfo::EndpointID(e)));
  return e;
}

// Hands one minted proof and ticket to each attempt (a registry client's
// authorization, without the registry round trip that precedes an opening).
class MintedAuthorizer final : public csprelay::RelayAuthorizer {
 public:
  base::Bytes proof, ticket;
  cspregistryv2::RelayRegistrationTicketBody body;
  base::WallTime TimeNow() const override { return base::SystemWallClock().Now(); }
  base::Result<std::unique_ptr<cspcarrier::Conn>> RunCurrentRelayAuthorizationAttempt(
      const base::Context& ctx, const Attempt& attempt) override {
    return attempt(ctx, proof, ticket, [] { return base::Error(); }, body);
  }
};

// A relay of one carrier and a companion whose connection information names it.
struct Scene {
  explicit Scene(bool wss) {
    testkit::FakeRelayOptions o;
    o.echo = true;
    o.requesterKey = base::ToBytes(trust.PublicKey("companion-a"));
    if (wss) {
      o.carrier = testkit::FakeRelayCarrier::kWebSocket;
      auto text = [](const char* name) {
        base::Bytes b = FileBytes(name);
        return std::string(b.begin(), b.end());
      };
      o.certificatePEM = text("relay-leaf.pem");
      o.keyPEM = text("relay-leaf-key.pem");
    }
    relay = TESTKIT_MUST(testkit::FakeRelay::Start(o));
    const auto now = std::uint64_t(TESTKIT_MUST(base::SystemWallClock().Now().UnixMillis()));
    companion =
        trust.CompanionTrustWithRelay(Endpoint(relay->Port(), wss), now,
                                      base::Duration(base::SystemContinuousClock().Now().Nanos()));
    const auto& who = companion.Issuer.Companion;
    auto proofBody = trust.RendezvousBodyFor(
        companion.Trust, "endpoint", who,
        trust.RegistryChallenge("registry.test", who, "rendezvous_endpoint", now + 60000), now);
    authorizer.proof = trust.SignRendezvousProofAs(companion.Issuer.CompanionKey, proofBody);
    authorizer.body =
        trust.RelayTicketFor("registry-a", "registry.test", authorizer.proof, proofBody, now);
    authorizer.ticket = trust.SignRelayTicket("registry-a", authorizer.body);
    config = {&csprelay::SystemResolver(), &csprelay::SystemDialer(),
              &csprelay::SystemContinuousClock(), [] { return base::SystemWallClock().Now(); },
              nullptr};
  }

  bool Open() {
    auto capability = TESTKIT_MUST(csprelay::NewPossessionCapability(
        trust.Key(companion.Issuer.CompanionKey).privateKey.view(), companion.Issuer.Companion));
    auto stream = csprelay::openWithProductAdmission(base::Context::Background(), &authorizer,
                                                     capability, companion.Trust, config, nullptr);
    if (!stream) return false;
    (*stream)->Close();
    return true;
  }

  testkit::TrustFactory trust;
  std::unique_ptr<testkit::FakeRelay> relay;
  testkit::TrustFactory::CompanionRelayTrust companion;
  MintedAuthorizer authorizer;
  csprelay::ClientConfig config;
};

std::string Text(const char* name) {
  base::Bytes b = FileBytes(name);
  return std::string(b.begin(), b.end());
}

// Each baseline below owns its raw server, so the server's thread is
// stopped and joined when the benchmark that made it returns.

// A bare TCP connect to a listener that only accepts (and closes).
struct BareConnect {
  qsbench::RawServer server{nullptr, [](int, SSL*) {}};
  bool operator()() {
    int fd = qsbench::RawClient::Connect(server.Port());
    if (fd < 0) return false;
    ::close(fd);
    return true;
  }
};

// A raw OpenSSL client handshake with the relay endpoint's checks: the
// pinned test CA, the name relay.test, the leaf's key; its server, of the
// relay's leaf, makes the handshake and then nothing.
struct RawHandshake {
  qsbench::RawServer server{
      testkit::ServerTLSContext::Make(Text("relay-leaf.pem"), Text("relay-leaf-key.pem")),
      [](int, SSL*) {}};
  qsbench::RawClient client{
      FileBytes("relay-ca.der"), "relay.test",
      TESTKIT_MUST(cspconnectioninfo::CertificateSPKISHA256(FileBytes("relay-leaf.der")))};
  bool operator()() {
    int fd = qsbench::RawClient::Connect(server.Port());
    if (fd < 0) return false;
    SSL* ssl = client.Handshake(fd);
    if (ssl) SSL_shutdown(ssl);  // close_notify, as the carrier's Close sends
    SSL_free(ssl);
    ::close(fd);
    return ssl != nullptr;
  }
};

// The relay's raw floor, with the csprelay test leaf the relay presents.
struct RawOpeningFloor : qsbench::RawOpeningFloor {
  RawOpeningFloor()
      : qsbench::RawOpeningFloor(Text("relay-leaf.pem"), Text("relay-leaf-key.pem"),
                                 FileBytes("relay-ca.der"), FileBytes("relay-leaf.der"),
                                 "relay.test") {}
};

void BM_OpenProductWSSVsRawFloor(benchmark::State& state) {
  Scene scene(true);
  RawOpeningFloor floor;
  qsbench::RunPair(state, "opening", [&] { return scene.Open(); }, "raw_floor", floor);
}
BENCHMARK(BM_OpenProductWSSVsRawFloor)
    ->Iterations(300)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

// The floor itself against the bare handshake: what the protocol's round
// trips add on their own.
void BM_RawFloorVsRawHandshake(benchmark::State& state) {
  RawOpeningFloor floor;
  RawHandshake raw;
  qsbench::RunPair(state, "raw_floor", floor, "raw_tls", raw);
}
BENCHMARK(BM_RawFloorVsRawHandshake)->Iterations(300)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_OpenProductTCPVsConnect(benchmark::State& state) {
  Scene scene(false);
  BareConnect connect;
  qsbench::RunPair(state, "opening", [&] { return scene.Open(); }, "connect", connect);
}
BENCHMARK(BM_OpenProductTCPVsConnect)
    ->Iterations(300)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

void BM_OpenProductWSSVsRawHandshake(benchmark::State& state) {
  Scene scene(true);
  RawHandshake raw;
  qsbench::RunPair(state, "opening", [&] { return scene.Open(); }, "raw_tls", raw);
}
BENCHMARK(BM_OpenProductWSSVsRawHandshake)
    ->Iterations(300)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

// The carrier part of the opening (TCP, pinned TLS, WebSocket at /relay/)
// to the fake relay, which then waits for a prelude that never comes.
void BM_DialWSSVsRawHandshake(benchmark::State& state) {
  Scene scene(true);
  const auto endpoint = Endpoint(scene.relay->Port(), true);
  std::vector<csprelay::WallNow> wall{[] { return base::SystemWallClock().Now(); }};
  RawHandshake raw;
  auto ours = [&] {
    auto conn = csprelay::dialOnce(
        base::Context::Background(), &csprelay::SystemResolver(), &csprelay::SystemDialer(),
        [] { return base::Error(); }, endpoint, wall);
    if (!conn) return false;
    (*conn)->Close();
    return true;
  };
  qsbench::RunPair(state, "wss_dial", ours, "raw_tls", raw);
}
BENCHMARK(BM_DialWSSVsRawHandshake)->Iterations(300)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The pinned TLS client's handshake alone, against the same raw server.
void BM_TLSHandshakeVsRaw(benchmark::State& state) {
  RawHandshake raw;
  const auto endpoint = Endpoint(raw.server.Port(), true);
  const csprelay::WallNow wall = [] { return base::SystemWallClock().Now(); };
  const cspcarrier::NetAddress addr{cspcarrier::LoopbackAddress().ip, raw.server.Port()};
  auto ours = [&] {
    auto tcp = cspcarrier::DialTCP(base::Context::Background(), addr);
    if (!tcp) return false;
    auto tls =
        cspcarrier::SecureEndpoint(base::Context::Background(), std::move(*tcp), wall, endpoint);
    if (!tls) return false;
    (*tls)->Close();
    return true;
  };
  qsbench::RunPair(state, "pinned_tls", ours, "raw_tls", raw);
}
BENCHMARK(BM_TLSHandshakeVsRaw)->Iterations(300)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
