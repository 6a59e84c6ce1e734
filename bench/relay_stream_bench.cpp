// The relay stream on loopback: throughput of 1 KiB, 64 KiB and 2 MiB
// frames over TCP through the fake relay (endpoint to controller) beside the
// raw bytes of the same relay path; the stream's upload over wss timed turn
// about with a raw OpenSSL client making the 4 KiB writes the WebSocket
// carrier makes, both to the same raw TLS sink; the round trip of 64-byte
// frames; and the idle wake-ups of 100 open streams (one keepalive each per
// 10 s on the shared timer).
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include <fstream>
#include <iterator>

#include <openssl/evp.h>

#include "base/encoding.h"
#include "bench/interleaved_pair.h"
#include "bench/raw_tls.h"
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

// A raw TLS server (the carrier tests' leaf) that reads and drops whatever
// arrives, counting the bytes; as a WebSocket server it first answers the
// opening handshake (subprotocol "qs-stream-v1") and then drops the frames
// unparsed.
class Sink {
 public:
  explicit Sink(bool webSocket)
      : server_(
            testkit::ServerTLSContext::Make(CarrierData("leaf.pem"), CarrierData("leaf-key.pem")),
            [this, webSocket](int, SSL* ssl) { Serve(ssl, webSocket); }) {}
  std::uint16_t Port() const { return server_.Port(); }
  std::uint64_t Received() const { return received_.load(); }

 private:
  void Serve(SSL* ssl, bool webSocket) {
    std::vector<char> buf(1 << 16);
    if (webSocket && !Upgrade(ssl)) return;
    for (;;) {
      int n = SSL_read(ssl, buf.data(), int(buf.size()));
      if (n <= 0) return;
      received_ += std::uint64_t(n);
    }
  }
  static bool Upgrade(SSL* ssl) {
    std::string head;
    char c;
    while (head.size() < 8192 && head.find("\r\n\r\n") == std::string::npos) {
      if (SSL_read(ssl, &c, 1) != 1) return false;
      head.push_back(c);
    }
    std::string field = "Sec-WebSocket-Key: ";
    std::size_t at = head.find(field);
    if (at == std::string::npos) return false;
    at += field.size();
    std::string key =
        head.substr(at, head.find("\r\n", at) - at) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char sha1[20];
    unsigned len = 0;
    EVP_Digest(key.data(), key.size(), sha1, &len, EVP_sha1(), nullptr);
    std::string reply =
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Accept: " +
        base::EncodeBase64(base::ByteView(sha1, 20)) +
        "\r\nSec-WebSocket-Protocol: qs-stream-v1\r\n\r\n";
    return qsbench::WriteAllSSL(ssl, reinterpret_cast<const std::uint8_t*>(reply.data()),
                                reply.size());
  }

  std::atomic<std::uint64_t> received_{0};
  qsbench::RawServer server_;
};

cspconnectioninfo::FixedServiceEndpoint SinkEndpoint(std::uint16_t port) {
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

// The bytes the WebSocket carrier sends for a write of n bytes: messages of
// at most 65536 bytes, each with its header and masking key.
std::uint64_t WebSocketWire(std::uint64_t n) {
  std::uint64_t total = 0;
  while (n > 0) {
    std::uint64_t m = std::min<std::uint64_t>(n, 65536);
    total += m + 4 + (m < 126 ? 2 : m <= 0xFFFF ? 4 : 10);
    n -= m;
  }
  return total;
}

// Waits until `sink` has received `total` bytes.
void AwaitSink(const Sink& sink, std::uint64_t total) {
  while (sink.Received() < total) std::this_thread::yield();
}

constexpr std::size_t kUploadBytes = 2 << 20;  // one operation: 2 MiB of payload
constexpr std::size_t kRawWrite = 4096;        // the WebSocket carrier's write buffer

// The stream over wss, frames of state.range(0) bytes, against raw OpenSSL
// writing the same payload in 4 KiB writes; each operation ends when the
// sink has all of its bytes.
void BM_StreamUploadWSSVsRawTLS(benchmark::State& state) {
  const std::size_t size = static_cast<std::size_t>(state.range(0));
  Sink wsSink(true), rawSink(false);
  std::vector<csprelay::WallNow> wall{WallNow};
  auto conn = csprelay::dialOnce(
      base::Context::Background(), &csprelay::SystemResolver(), &csprelay::SystemDialer(),
      [] { return base::Error(); }, SinkEndpoint(wsSink.Port()), wall);
  if (!conn) return state.SkipWithError("wss dial failed");
  cspcarrier::Conn& carrier = **conn;
  auto stream = csprelay::newStream(std::move(*conn), std::make_unique<cspcarrier::BufferedReader>(
                                                          carrier, csprelay::kCarrierReaderSize));

  qsbench::RawClient client(base::ToBytes(CarrierData("ca.der")), "relay.test", std::nullopt);
  int fd = qsbench::RawClient::Connect(rawSink.Port());
  SSL* ssl = fd < 0 ? nullptr : client.Handshake(fd);
  if (!ssl) return state.SkipWithError("raw TLS failed");

  base::Bytes frame(size, 0x5A), chunk(kRawWrite, 0x5A);
  const std::uint64_t frameWire = WebSocketWire(4) + WebSocketWire(size);
  std::uint64_t wsWanted = 0, rawWanted = 0;
  auto ours = [&] {
    for (std::size_t done = 0; done < kUploadBytes; done += size) {
      if (stream->Write(frame).err) return false;
      wsWanted += frameWire;
    }
    AwaitSink(wsSink, wsWanted);
    return true;
  };
  auto raw = [&] {
    for (std::size_t done = 0; done < kUploadBytes; done += kRawWrite)
      if (!qsbench::WriteAllSSL(ssl, chunk.data(), chunk.size())) return false;
    rawWanted += kUploadBytes;
    AwaitSink(rawSink, rawWanted);
    return true;
  };
  qsbench::RunPair(state, "stream_wss", ours, "raw_tls_4k", raw, std::int64_t(kUploadBytes));
  stream->Close();
  SSL_shutdown(ssl);
  SSL_free(ssl);
  ::close(fd);
}
BENCHMARK(BM_StreamUploadWSSVsRawTLS)
    ->Arg(1024)
    ->Arg(65536)
    ->Arg(2097152)
    ->Iterations(60)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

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
    micros.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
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
