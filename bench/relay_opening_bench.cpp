// Opening a product channel on loopback through the fake relay: the whole
// opening (trust freshness, ticket check, one dial, registration handshake,
// final check) over plain TCP and over TLS and a WebSocket, beside what
// bounds them measured the same way: a bare TCP connect, and a TCP connect
// with the pinned TLS handshake alone.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "companion/cspcarrier/endpoint_tls.h"
#include "companion/cspcarrier/tcp.h"
#include "companion/cspconnectioninfo/tls_profile.h"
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
    p.CACertificatesDER = std::vector<base::NullableBytes>{base::NullableBytes(FileBytes("relay-ca.der"))};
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
    companion = trust.CompanionTrustWithRelay(
        Endpoint(relay->Port(), wss), now,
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
              &csprelay::SystemContinuousClock(),
              [] { return base::SystemWallClock().Now(); }, nullptr};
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

void BM_OpenProductTCP(benchmark::State& state) {
  Scene scene(false);
  for (auto _ : state)
    if (!scene.Open()) state.SkipWithError("opening failed");
}
BENCHMARK(BM_OpenProductTCP)->Iterations(300)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_OpenProductWSS(benchmark::State& state) {
  Scene scene(true);
  for (auto _ : state)
    if (!scene.Open()) state.SkipWithError("opening failed");
}
BENCHMARK(BM_OpenProductWSS)->Iterations(300)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The bounds: a bare connect, and a connect with the pinned TLS handshake.
//
// The bare connect goes to a listener of its own that only accepts (a backlog
// no burst fills, and a thread that accepts and closes), so it measures the
// connect and nothing of a server: p50, p99 and mean per connect.
void BM_TCPConnect(benchmark::State& state) {
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::listen(listener, 4096) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    state.SkipWithError("listen failed");
    ::close(listener);
    return;
  }
  std::thread acceptor([listener] {
    for (;;) {
      int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) ::close(fd);
      else if (errno != EINTR && errno != ECONNABORTED) return;  // shut down
    }
  });
  std::vector<double> micros;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
      state.SkipWithError("connect failed");
    ::close(fd);
    micros.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  ::shutdown(listener, SHUT_RDWR);
  acceptor.join();
  ::close(listener);
  std::sort(micros.begin(), micros.end());
  const auto at = [&](double q) {
    return micros.empty() ? 0.0 : micros[std::size_t(q * double(micros.size() - 1))];
  };
  double sum = 0;
  for (double x : micros) sum += x;
  state.counters["p50_us"] = at(0.50);
  state.counters["p99_us"] = at(0.99);
  state.counters["mean_us"] = micros.empty() ? 0 : sum / double(micros.size());
}
BENCHMARK(BM_TCPConnect)->Iterations(300)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_TLSHandshake(benchmark::State& state) {
  Scene scene(true);
  const auto endpoint = Endpoint(scene.relay->Port(), true);
  const csprelay::WallNow wall = [] { return base::SystemWallClock().Now(); };
  for (auto _ : state) {
    auto tcp = cspcarrier::DialTCP(base::Context::Background(), scene.relay->Addr());
    if (!tcp) {
      state.SkipWithError("connect failed");
      break;
    }
    auto tls = cspcarrier::SecureEndpoint(base::Context::Background(), std::move(*tcp), wall,
                                          endpoint);
    if (!tls) state.SkipWithError("TLS failed");
    else (*tls)->Close();
  }
}
BENCHMARK(BM_TLSHandshake)->Iterations(300)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
