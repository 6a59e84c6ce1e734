// The relay stream through the fake relay over loopback TCP: throughput of
// 1 KiB, 64 KiB and 2 MiB frames beside the raw bytes of the same relay path
// (no framing), the round trip of 64-byte frames, and the idle wake-ups of
// 100 open streams (one keepalive each per 10 s on the shared timer).
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "companion/cspcarrier/tcp.h"
#include "companion/csprelay/handshake.h"
#include "companion/csprelay/stream.h"
#include "testkit/fake_relay.h"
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
  Relay() {
    companion_ = trust_.Identity("companion", "companion", "test.realm", 123456789, "Workstation",
                                 1, kT0 - 3600000);
    agent_ = trust_.Identity("agent", "agent", "test.realm", 987654321, "Support Phone", 1,
                             kT0 - 86400000);
    testkit::FakeRelayOptions o;
    o.ticketAudience = std::string(kAudience);
    o.pairRoutes = true;
    relay_ = testkit::FakeRelay::Start(o).value();
  }

  Registered Register(bool asController) {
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
    auto conn = cspcarrier::DialTCP(base::Context::Background(), relay_->Addr()).value();
    auto prelude = csprelay::encodePrelude(m).value();
    auto capability =
        csprelay::NewPossessionCapability(trust_.Key(keyName).privateKey.view(), who).value();
    auto reader = csprelay::performRegistrationHandshakeWithProductAdmission(
                      base::Context::Background(), conn.get(), capability, prelude.bytes,
                      [] { return base::Error(); }, m, prelude.digest, nullptr)
                      .value();
    return {std::move(conn), std::move(reader)};
  }

  // Both sides of one fresh route.
  std::pair<Registered, Registered> Both() {
    ++route_;
    Registered endpoint = Register(false);
    Registered controller = Register(true);
    return {std::move(endpoint), std::move(controller)};
  }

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
    auto mine = cspcarrier::ConnFromSocket(platform::Fd(fds[0])).value();
    auto reader = std::make_unique<cspcarrier::BufferedReader>(*mine, csprelay::kCarrierReaderSize);
    streams.push_back(csprelay::newStream(std::move(mine), std::move(reader)));
    peers.push_back(cspcarrier::ConnFromSocket(platform::Fd(fds[1])).value());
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
