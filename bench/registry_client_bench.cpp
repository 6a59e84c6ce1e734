// The registry client's exchange over loopback TCP against the fake registry:
// latency percentiles at 1, 8 and 64 concurrent executions on one client,
// beside the bare loopback round trip of the same sizes (connect, N + 90
// bytes out, 4 + 8192 back, end of stream) that bounds it; and the CPU that
// the 10 ms attempt watchers of 100 waiting exchanges cost.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/io.h"
#include "base/random.h"
#include "companion/cspcarrier/tcp.h"
#include "companion/cspregistryv2/client.h"
#include "companion/cspregistryv2/client_exchange.h"
#include "companion/cspregistryv2/client_operations.h"
#include "testkit/fake_registry.h"
#include "testkit/must.h"
#include "testkit/trust_factory.h"

namespace {

using namespace cspregistryv2;
using Clock = std::chrono::steady_clock;

class staticTrust : public clientTrust {
 public:
  explicit staticTrust(cspidentity::RegistryTrustBundle b) : bundle_(std::move(b)) {}
  base::Result<std::optional<cspidentity::RegistryTrustBundle>> Load(
      base::WallTime) const override {
    return std::optional(bundle_);
  }
  base::Error RequireCurrent(const cspidentity::RegistryTrustBundle& b,
                             base::WallTime now) const override {
    if (!(b == bundle_) || b.ValidateAt(now, 0)) return base::Error::New("not current");
    return {};
  }

 private:
  cspidentity::RegistryTrustBundle bundle_;
};

struct Setup {
  testkit::FakeRegistry registry;
  std::shared_ptr<Client> client;
  base::Bytes payload;

  Setup() {
    if (registry.Start()) std::abort();
    ClientParts p;
    p.trust = std::make_shared<staticTrust>(registry.Bundle());
    p.dial = [address = registry.Address()](const base::Context& ctx, const CheckFunc& check)
        -> base::Result<std::unique_ptr<cspcarrier::Conn>> {
      if (check()) return base::Fail(base::Error::New("check"));
      return cspcarrier::DialTCP(ctx, address);
    };
    p.transport = RegistryTransport::ForEndpoint(registry.Endpoint());
    p.random = &base::SystemRandom();
    p.wallClock = [] { return base::SystemWallClock().Now(); };
    p.continuous = TESTKIT_MUST(continuous::NewSystemClock());
    client = Client::New(std::move(p));
    payload = TESTKIT_MUST(cspwire::Marshal(ChallengeRequest{cspidentity::Realm("test.realm"),
                                                             std::string(kActionRegister),
                                                             cspidentity::PublicID(123456789)}));
  }
};

Setup& Shared() {
  static Setup* setup = new Setup();  // lives for the process: its threads serve every run
  return *setup;
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * v.size()))];
}

void BM_LoopbackExchange(benchmark::State& state) {
  Setup& s = Shared();
  const int concurrency = static_cast<int>(state.range(0));
  std::vector<double> micros;
  std::mutex mu;
  for (auto _ : state) {
    std::vector<std::jthread> workers;
    for (int i = 0; i < concurrency; ++i)
      workers.emplace_back([&] {
        auto prepared = s.client->prepareWithAccount(kOpChallenge, s.payload, "", {});
        if (!prepared) return;
        auto start = Clock::now();
        auto body = s.client->execute(base::Context::Background(), **prepared);
        double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
        std::lock_guard lock(mu);
        if (body) micros.push_back(us);
      });
  }
  state.counters["p50_us"] = Percentile(micros, 0.50);
  state.counters["p99_us"] = Percentile(micros, 0.99);
  state.counters["exchanges"] = static_cast<double>(micros.size());
  state.SetItemsProcessed(static_cast<std::int64_t>(micros.size()));
}
BENCHMARK(BM_LoopbackExchange)->Arg(1)->Arg(8)->Arg(64)->UseRealTime();

// The bound: one bare loopback round trip of the same sizes.
void BM_RawLoopbackRoundTrip(benchmark::State& state) {
  auto listener = TESTKIT_MUST(cspcarrier::TCPListener::Listen(cspcarrier::LoopbackAddress()));
  const std::size_t request = 90 + 200;
  std::jthread server([&](std::stop_token stop) {
    base::Bytes in(request), out(4 + 8192, 0x11);
    while (!stop.stop_requested()) {
      auto conn = listener->Accept(base::Context::Background());
      if (!conn) return;
      if (base::ReadFull(**conn, in).err || base::WriteAll(**conn, out)) continue;
      (void)(*conn)->CloseWrite();
      std::uint8_t b;
      (void)(*conn)->Read(base::MutableByteView(&b, 1));
    }
  });
  base::Bytes req(request, 0x22), resp(4 + 8192);
  std::vector<double> micros;
  for (auto _ : state) {
    auto start = Clock::now();
    auto conn = TESTKIT_MUST(cspcarrier::DialTCP(base::Context::Background(), listener->Addr()));
    (void)base::WriteAll(*conn, req);
    (void)base::ReadFull(*conn, resp);
    std::uint8_t b;
    (void)conn->Read(base::MutableByteView(&b, 1));
    (void)conn->Close();
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  state.counters["p50_us"] = Percentile(micros, 0.50);
  state.counters["p99_us"] = Percentile(micros, 0.99);
  server.request_stop();
  listener->Close();
}
BENCHMARK(BM_RawLoopbackRoundTrip)->UseRealTime();

double ProcessCPUSeconds() {
  std::timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// 100 executions wait on a stalled registry for 1 s each; their watchers
// re-check every 10 ms on the shared timer thread. Reports the process CPU
// spent per second of waiting and per watcher check.
void BM_WatcherCPUWith100WaitingExchanges(benchmark::State& state) {
  Setup& s = Shared();
  testkit::FaultPlan stall;
  stall.fault = testkit::RegistryFault::kStall;
  s.registry.SetFault(stall);
  constexpr int kExchanges = 100;
  double cpu = 0, wall = 0;
  for (auto _ : state) {
    std::vector<std::shared_ptr<preparedRequest>> prepared;
    for (int i = 0; i < kExchanges; ++i)
      prepared.push_back(
          TESTKIT_MUST(s.client->prepareWithAccount(kOpChallenge, s.payload, "", {})));
    s.registry.ClearConnections();
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(1),
                                           base::SystemContinuousClock());
    std::vector<std::jthread> workers;
    for (int i = 0; i < kExchanges; ++i)
      workers.emplace_back([&, i, ctx = ctx] { (void)s.client->execute(ctx, *prepared[i]); });
    (void)s.registry.WaitForRequests(kExchanges);
    double c0 = ProcessCPUSeconds();
    auto w0 = Clock::now();
    workers.clear();  // they end with the 1 s deadline
    cpu += ProcessCPUSeconds() - c0;
    wall += std::chrono::duration<double>(Clock::now() - w0).count();
    cancel();
  }
  s.registry.SetFault(testkit::FaultPlan());
  state.counters["cpu_per_wall_second"] = wall > 0 ? cpu / wall : 0;
  state.counters["cpu_us_per_watcher_check"] =
      wall > 0 ? cpu * 1e6 / (wall * 100.0 * kExchanges) : 0;
}
BENCHMARK(BM_WatcherCPUWith100WaitingExchanges)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
