// The relay stream through the fake relay on loopback: throughput of 1 KiB,
// 64 KiB and 2 MiB frames over TCP (endpoint to controller) beside the raw
// bytes of the same relay path, and over wss (echoed by the relay) beside raw
// TLS bytes echoed the same way; the round trip of 64-byte frames; and the
// idle wake-ups of 100 open streams (one keepalive each per 10 s on the
// shared timer).
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include <fstream>
#include <iterator>

#include "companion/cspcarrier/endpoint_tls.h"
#include "companion/cspcarrier/tcp.h"
#include "companion/csprelay/dial.h"
#include "companion/csprelay/handshake.h"
#include "companion/csprelay/stream.h"
#include "testkit/fake_relay.h"
#include "testkit/must.h"
#include "testkit/trust_factory.h"

namespace {

using namespace std::chrono_literals;
constexpr std::uint64_t kT0 = 1767225600000;
constexpr std::string_view kAudience = "registry.test";

// Registers an endpoint and a controller on one route; returns the two
// carriers with the buffered readers the handshake returned.
struct Registered {
  std::unique_ptr<cspcarrier::Conn> conn;
  std::unique_ptr<cspcarrier::BufferedReader> reader;
};

class Relay {
 public:
  explicit Relay(testkit::FakeRelayOptions o = Paired()) {
    companion_ = trust_.Identity("companion", "companion", "test.realm", 123456789, "Workstation",
                                 1, kT0 - 3600000);
    agent_ = trust_.Identity("agent", "agent", "test.realm", 987654321, "Support Phone", 1,
                             kT0 - 86400000);
    relay_ = TESTKIT_MUST(testkit::FakeRelay::Start(o));
  }

  Registered Register(bool asController) {
    return Register(asController,
                    TESTKIT_MUST(cspcarrier::DialTCP(base::Context::Background(), relay_->Addr())));
  }

  Registered Register(bool asController, std::unique_ptr<cspcarrier::Conn> conn) {
    const cspidentity::Binding& who = asController ? agent_ : companion_;
    std::string keyName = asController ? "agent" : "companion";
    auto body = trust_.RendezvousBody(
        asController ? "controller" : "endpoint", who, companion_,
        trust_.RegistryChallenge(kAudience, who,
                                 asController ? "rendezvous_controller" : "rendezvous_endpoint",
                                 kT0 + 300000),
        kT0);
    csprelay::RegistrationMaterial m;
    m.role = asController ? "controller" : "endpoint";
    m.route = base::Bytes(32, std::uint8_t(0x40 + route_));
    m.proof = trust_.SignRendezvousProofAs(keyName, body);
    m.ticket = trust_.SignRelayTicket(
        "registry-a", trust_.RelayTicketFor("registry-a", kAudience, m.proof, body, kT0 + 1000));
    m.requester = who;
    auto prelude = TESTKIT_MUST(csprelay::encodePrelude(m));
    auto capability =
        TESTKIT_MUST(csprelay::NewPossessionCapability(trust_.Key(keyName).privateKey.view(), who));
    auto reader = TESTKIT_MUST(csprelay::performRegistrationHandshakeWithProductAdmission(
        base::Context::Background(), conn.get(), capability, prelude.bytes,
        [] { return base::Error(); }, m, prelude.digest, nullptr));
    return {std::move(conn), std::move(reader)};
  }

  // Both sides of one fresh route.
  std::pair<Registered, Registered> Both() {
    ++route_;
    Registered endpoint = Register(false);
    Registered controller = Register(true);
    return {std::move(endpoint), std::move(controller)};
  }

  static testkit::FakeRelayOptions Paired() {
    testkit::FakeRelayOptions o;
    o.ticketAudience = std::string(kAudience);
    o.pairRoutes = true;
    return o;
  }

  std::uint16_t Port() const { return relay_->Port(); }

 private:
  testkit::TrustFactory trust_;
  cspidentity::Binding companion_, agent_;
  std::unique_ptr<testkit::FakeRelay> relay_;
  int route_ = 0;
};

Relay& SharedRelay() {
  static Relay* relay = new Relay();
  return *relay;
}

void BM_StreamThroughputTCP(benchmark::State& state) {
  auto [e, c] = SharedRelay().Both();
  auto writer = csprelay::newStream(std::move(e.conn), std::move(e.reader));
  auto reader = csprelay::newStream(std::move(c.conn), std::move(c.reader));
  const std::size_t size = static_cast<std::size_t>(state.range(0));
  base::Bytes frame(size, 0x5A);
  std::atomic<bool> stop{false};
  std::thread drain([&] {
    base::Bytes buf(1 << 20);
    while (!stop.load()) {
      if (reader->Read(buf).err) return;
    }
  });
  for (auto _ : state)
    if (writer->Write(frame).err) state.SkipWithError("write failed");
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(size));
  stop = true;
  writer->Close();
  reader->Close();
  drain.join();
}

BENCHMARK(BM_StreamThroughputTCP)->Arg(1024)->Arg(65536)->Arg(2097152)->UseRealTime();

// The bound: the same relay path carrying the bytes without frames.
void BM_RawThroughputTCP(benchmark::State& state) {
  auto [e, c] = SharedRelay().Both();
  const std::size_t size = static_cast<std::size_t>(state.range(0));
  base::Bytes chunk(size, 0x5A);
  std::atomic<bool> stop{false};
  std::thread drain([&, conn = c.conn.get()] {
    base::Bytes buf(1 << 20);
    while (!stop.load()) {
      if (conn->Read(buf).err) return;
    }
  });
  for (auto _ : state)
    if (base::WriteAll(*e.conn, chunk)) state.SkipWithError("write failed");
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(size));
  stop = true;
  e.conn->Close();
  c.conn->Close();
  drain.join();
}

BENCHMARK(BM_RawThroughputTCP)->Arg(1024)->Arg(65536)->Arg(2097152)->UseRealTime();

std::string CarrierData(const char* name) {
  std::ifstream in(std::string(QS_SOURCE_ROOT) + "/companion/cspcarrier/testdata/" + name,
                   std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A relay that echoes every registered connection, over TLS alone or TLS and
// a WebSocket, with a leaf of the carrier tests' CA.
Relay& EchoRelay(testkit::FakeRelayCarrier carrier) {
  auto make = [carrier] {
    testkit::FakeRelayOptions o;
    o.ticketAudience = std::string(kAudience);
    o.echo = true;
    o.carrier = carrier;
    o.certificatePEM = CarrierData("leaf.pem");
    o.keyPEM = CarrierData("leaf-key.pem");
    return new Relay(o);
  };
  static Relay* tls = nullptr;
  static Relay* wss = nullptr;
  Relay*& slot = carrier == testkit::FakeRelayCarrier::kTLS ? tls : wss;
  if (!slot) slot = make();
  return *slot;
}

cspconnectioninfo::FixedServiceEndpoint EchoEndpoint(std::uint16_t port) {
  cspconnectioninfo::FixedServiceEndpoint e;
  e.Service = std::string(cspconnectioninfo::kServiceRelay);
  e.HostKind = "ip_literal";
  e.Host = "127.0.0.1";
  e.Port = port;
  e.NetworkPolicy = "test_loopback";
  e.AllowedTargets = {{"ipv4", base::Bytes{127, 0, 0, 0}, 8}};
  e.Carrier = "wss";
  cspconnectioninfo::EndpointTLSProfile p;
  p.Domain = std::string(cspconnectioninfo::kTLSProfileDomain);
  p.Mode = std::string(cspconnectioninfo::kTLSModePrivateCA);
  p.ServerName = "relay.test";
  std::string ca = CarrierData("ca.der");
  p.CACertificatesDER = std::vector<base::NullableBytes>{base::NullableBytes(base::AsBytes(ca))};
  p.SPKISHA256 = base::NullableBytes::Empty();
  e.TLS = p;
  return e;
}

base::WallTime WallNow() { return base::SystemWallClock().Now(); }

// Writes `size`-byte chunks on `writer` while a task reads them back from
// `reader` (the same connection when the relay echoes).
template <typename Conn>
void Throughput(benchmark::State& state, Conn& writer, Conn& reader, bool framed) {
  const std::size_t size = static_cast<std::size_t>(state.range(0));
  base::Bytes chunk(size, 0x5A);
  std::atomic<std::int64_t> received{0};
  std::thread drain([&] {
    base::Bytes buf(1 << 20);
    for (;;) {
      base::IOResult r = reader.Read(buf);
      if (r.err) return;
      received += r.n;
    }
  });
  std::int64_t sent = 0;
  for (auto _ : state) {
    base::Error err = framed ? writer.Write(chunk).err : base::WriteAll(writer, chunk);
    if (err) state.SkipWithError("write failed");
    sent += std::int64_t(size);
  }
  // Count only what came back through the relay.
  while (received.load() < sent) std::this_thread::yield();
  state.SetBytesProcessed(sent);
  writer.Close();
  reader.Close();
  drain.join();
}

void BM_StreamThroughputWSS(benchmark::State& state) {
  Relay& relay = EchoRelay(testkit::FakeRelayCarrier::kWebSocket);
  std::vector<csprelay::WallNow> wall{WallNow};
  auto conn = csprelay::dialOnce(base::Context::Background(), &csprelay::SystemResolver(),
                                 &csprelay::SystemDialer(), [] { return base::Error(); },
                                 EchoEndpoint(relay.Port()), wall);
  if (!conn) return state.SkipWithError("wss dial failed");
  Registered r = relay.Register(false, std::move(*conn));
  auto stream = csprelay::newStream(std::move(r.conn), std::move(r.reader));
  Throughput(state, *stream, *stream, true);
}
BENCHMARK(BM_StreamThroughputWSS)->Arg(1024)->Arg(65536)->Arg(2097152)->UseRealTime();

// The bound for wss: the bytes over TLS alone, echoed by the same relay code.
void BM_RawThroughputTLS(benchmark::State& state) {
  Relay& relay = EchoRelay(testkit::FakeRelayCarrier::kTLS);
  auto tcp = cspcarrier::DialTCP(base::Context::Background(),
                                 {cspcarrier::LoopbackAddress().ip, relay.Port()});
  if (!tcp) return state.SkipWithError("dial failed");
  auto endpoint = EchoEndpoint(relay.Port());
  auto tls = cspcarrier::SecureEndpoint(base::Context::Background(), std::move(*tcp), WallNow,
                                        endpoint);
  if (!tls) return state.SkipWithError("TLS failed");
  Registered r = relay.Register(false, std::move(*tls));
  Throughput(state, *r.conn, *r.conn, false);
}
BENCHMARK(BM_RawThroughputTLS)->Arg(1024)->Arg(65536)->Arg(2097152)->UseRealTime();

void BM_PingPong64(benchmark::State& state) {
  auto [e, c] = SharedRelay().Both();
  auto near = csprelay::newStream(std::move(e.conn), std::move(e.reader));
  auto far = csprelay::newStream(std::move(c.conn), std::move(c.reader));
  std::thread echo([&] {
    std::uint8_t buf[64];
    for (;;) {
      base::IOResult r = far->Read(buf);
      if (r.err || far->Write(base::ByteView(buf, r.n)).err) return;
    }
  });
  base::Bytes ping(64, 1);
  std::uint8_t pong[64];
  std::vector<double> micros;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    if (near->Write(ping).err || near->Read(pong).n != 64) state.SkipWithError("round trip failed");
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0)
                         .count());
  }
  std::sort(micros.begin(), micros.end());
  if (!micros.empty()) {
    state.counters["p50_us"] = micros[micros.size() / 2];
    state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
  }
  near->Close();
  far->Close();
  echo.join();
}

BENCHMARK(BM_PingPong64)->UseRealTime();

// 100 idle streams for one keepalive period and a half: the process's
// voluntary context switches per second (every timer wake-up is one).
void BM_IdleWakeups100(benchmark::State& state) {
  std::vector<std::unique_ptr<csprelay::Stream>> streams;
  std::vector<std::unique_ptr<cspcarrier::Conn>> peers;
  for (int i = 0; i < 100; ++i) {
    int fds[2];
    ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
    auto mine = TESTKIT_MUST(cspcarrier::ConnFromSocket(platform::Fd(fds[0])));
    auto reader = std::make_unique<cspcarrier::BufferedReader>(*mine, csprelay::kCarrierReaderSize);
    streams.push_back(csprelay::newStream(std::move(mine), std::move(reader)));
    peers.push_back(TESTKIT_MUST(cspcarrier::ConnFromSocket(platform::Fd(fds[1]))));
  }
  for (auto _ : state) {
    rusage before{}, after{};
    ::getrusage(RUSAGE_SELF, &before);
    std::this_thread::sleep_for(15s);
    ::getrusage(RUSAGE_SELF, &after);
    state.counters["wakeups_per_s"] =
        double(after.ru_nvcsw - before.ru_nvcsw + after.ru_nivcsw - before.ru_nivcsw) / 15.0;
  }
  for (auto& s : streams) s->Close();
}

BENCHMARK(BM_IdleWakeups100)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace
