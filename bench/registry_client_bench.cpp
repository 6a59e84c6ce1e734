// The registry client's exchange over loopback TCP against the fake registry,
// each run interleaved with what bounds it: a raw signed round trip of the
// same sizes (a bare blocking connect, N + 90 bytes out; the server hashes
// the request and signs a body of the response's size; 4 + 8192 bytes back,
// the end of the stream, the client verifies the signature), served by a
// listener whose threads each accept and serve.
//
//   BM_OneClientPair        one exchange, then one raw round trip (the order
//                           swapped every iteration): p50, p99 and mean of each
//                           in microseconds, and the p50 ratio
//   BM_ConcurrentPair/C     C client threads (started once) run rounds of
//                           exchanges, then of raw round trips (the order
//                           swapped every round): throughput of each, the
//                           ratio, and process CPU per operation
//   BM_WatcherCPUWith100WaitingExchanges
//                           the CPU that the 10 ms attempt watchers of 100
//                           waiting exchanges cost
//
// Run with --benchmark_repetitions=5 for the spread over rounds.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/hash.h"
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

double MicrosSince(Clock::time_point start) {
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

double ProcessCPUSeconds() {
  std::timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

double Mean(const std::vector<double>& v) {
  double sum = 0;
  for (double x : v) sum += x;
  return v.empty() ? 0 : sum / static_cast<double>(v.size());
}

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

bool SendAll(int fd, const std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

bool RecvAll(int fd, std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    ssize_t r = ::recv(fd, p, n, 0);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

// True when the peer ended its stream with no byte more.
bool RecvEOF(int fd) {
  std::uint8_t b;
  return ::recv(fd, &b, 1, 0) == 0;
}

// The raw bound. The server's threads each accept and serve one connection at
// a time: read the request, hash it, sign the body, write the response stream,
// end the write side, read to the end.
class RawSignedServer {
 public:
  // `stream` is a whole response stream (4 + B bytes) whose envelope ends with
  // the 64-byte signature over `label ‖ body`, the body at [bodyAt, bodyAt + bodyLen).
  RawSignedServer(std::size_t requestLen, base::Bytes stream, std::size_t bodyAt,
                  std::size_t bodyLen, std::size_t sigAt, int threads)
      : requestLen_(requestLen),
        stream_(std::move(stream)),
        bodyAt_(bodyAt),
        bodyLen_(bodyLen),
        sigAt_(sigAt) {
    crypto_sign_keypair(publicKey_, secretKey_);
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sin;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&sin), len) != 0 || ::listen(fd_, 4096) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sin), &len) != 0)
      std::abort();
    addr_ = sin;
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { Serve(); });
  }
  ~RawSignedServer() {
    ::shutdown(fd_, SHUT_RDWR);
    for (auto& t : threads_) t.join();
    ::close(fd_);
  }

  // One round trip as a client; false when anything failed.
  bool RoundTrip(const base::Bytes& request, base::Bytes& response) const {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr_), sizeof addr_) == 0 &&
              SendAll(fd, request.data(), request.size()) &&
              RecvAll(fd, response.data(), response.size()) && RecvEOF(fd);
    ::close(fd);
    if (!ok) return false;
    return Verify(response);
  }

  bool Verify(const base::Bytes& response) const {
    base::Bytes message(kResponseSigningLabel.begin(), kResponseSigningLabel.end());
    message.insert(message.end(), response.begin() + std::ptrdiff_t(bodyAt_),
                   response.begin() + std::ptrdiff_t(bodyAt_ + bodyLen_));
    return crypto_sign_verify_detached(response.data() + sigAt_, message.data(), message.size(),
                                       publicKey_) == 0;
  }

 private:
  void Serve() {
    base::Bytes request(requestLen_), stream = stream_;
    base::Bytes message(kResponseSigningLabel.begin(), kResponseSigningLabel.end());
    message.insert(message.end(), stream.begin() + std::ptrdiff_t(bodyAt_),
                   stream.begin() + std::ptrdiff_t(bodyAt_ + bodyLen_));
    for (;;) {
      int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      if (RecvAll(fd, request.data(), request.size())) {
        auto digest = base::crypto::Sha256(request);
        benchmark::DoNotOptimize(digest);
        crypto_sign_detached(stream.data() + sigAt_, nullptr, message.data(), message.size(),
                             secretKey_);
        if (SendAll(fd, stream.data(), stream.size())) {
          ::shutdown(fd, SHUT_WR);
          (void)RecvEOF(fd);
        }
      }
      ::close(fd);
    }
  }

  const std::size_t requestLen_;
  const base::Bytes stream_;
  const std::size_t bodyAt_, bodyLen_, sigAt_;
  unsigned char publicKey_[crypto_sign_PUBLICKEYBYTES];
  unsigned char secretKey_[crypto_sign_SECRETKEYBYTES];
  int fd_ = -1;
  sockaddr_in addr_{};
  std::vector<std::thread> threads_;
};

struct Setup {
  testkit::FakeRegistry registry;
  std::shared_ptr<Client> client;
  base::Bytes payload;
  std::unique_ptr<RawSignedServer> raw;
  base::Bytes rawRequest;
  std::size_t responseLen = 0;

  Setup() {
    if (registry.Start()) std::abort();
    ClientParts p;
    p.trust = std::make_shared<staticTrust>(registry.Bundle());
    p.dial = [address = registry.Address()](
                 const base::Context& ctx,
                 const CheckFunc& check) -> base::Result<std::unique_ptr<cspcarrier::Conn>> {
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

    // The raw round trip takes the sizes of a real exchange: its request
    // stream, and its response stream with the body and signature where the
    // envelope holds them ({1: body, 2: signature}, the signature last).
    registry.ClearConnections();
    if (!Exchange()) std::abort();
    if (!registry.WaitForConnections(1)) std::abort();
    const testkit::RegistryConnection seen = registry.Connections().front();
    registry.ClearConnections();
    const base::Bytes& stream = seen.sent;
    std::size_t envelope = (std::size_t(stream[0]) << 24) | (std::size_t(stream[1]) << 16) |
                           (std::size_t(stream[2]) << 8) | std::size_t(stream[3]);
    ServiceResponse response;
    if (cspwire::UnmarshalExact(base::ByteView(stream).subspan(4, envelope), response))
      std::abort();
    const std::size_t bodyLen = response.Body.view().size();
    const std::size_t sigAt = 4 + envelope - 64;
    const std::size_t bodyAt =
        std::size_t(std::search(stream.begin() + 4, stream.end(), response.Body.view().begin(),
                                response.Body.view().end()) -
                    stream.begin());
    if (response.Signature.view().size() != 64 ||
        !std::equal(response.Signature.view().begin(), response.Signature.view().end(),
                    stream.begin() + std::ptrdiff_t(sigAt)))
      std::abort();
    rawRequest.assign(seen.received.size(), 0x22);
    responseLen = stream.size();
    raw =
        std::make_unique<RawSignedServer>(seen.received.size(), stream, bodyAt, bodyLen, sigAt, 72);
  }

  std::shared_ptr<preparedRequest> Prepare() {
    auto prepared = client->prepareWithAccount(kOpChallenge, payload, "", {});
    if (!prepared) std::abort();
    return *prepared;
  }
  bool Exchange(preparedRequest& prepared) {
    return client->execute(base::Context::Background(), prepared).has_value();
  }
  bool Exchange() { return Exchange(*Prepare()); }
  bool Raw(base::Bytes& response) { return raw->RoundTrip(rawRequest, response); }
};

Setup& Shared() {
  static Setup* setup = new Setup();  // lives for the process: its threads serve every run
  return *setup;
}

void ReportLatency(benchmark::State& state, std::string_view name, const std::vector<double>& us) {
  state.counters[std::string(name) + "_p50_us"] = Percentile(us, 0.50);
  state.counters[std::string(name) + "_p99_us"] = Percentile(us, 0.99);
  state.counters[std::string(name) + "_mean_us"] = Mean(us);
}

void BM_OneClientPair(benchmark::State& state) {
  Setup& s = Shared();
  std::vector<double> exchange, raw;
  base::Bytes response(s.responseLen);
  bool exchangeFirst = true;
  for (auto _ : state) {
    auto prepared = s.Prepare();
    auto timeExchange = [&] {
      auto start = Clock::now();
      if (!s.Exchange(*prepared)) state.SkipWithError("exchange failed");
      exchange.push_back(MicrosSince(start));
    };
    auto timeRaw = [&] {
      auto start = Clock::now();
      if (!s.Raw(response)) state.SkipWithError("raw round trip failed");
      raw.push_back(MicrosSince(start));
    };
    if (exchangeFirst) {
      timeExchange();
      timeRaw();
    } else {
      timeRaw();
      timeExchange();
    }
    exchangeFirst = !exchangeFirst;
  }
  s.registry.ClearConnections();
  ReportLatency(state, "exchange", exchange);
  ReportLatency(state, "raw", raw);
  const double rawP50 = Percentile(raw, 0.50);
  state.counters["p50_ratio"] = rawP50 > 0 ? Percentile(exchange, 0.50) / rawP50 : 0;
}
BENCHMARK(BM_OneClientPair)->Iterations(500)->UseRealTime()->Unit(benchmark::kMicrosecond);

// A fixed crew of threads that run one job each per round.
class Crew {
 public:
  explicit Crew(int n) {
    for (int i = 0; i < n; ++i) threads_.emplace_back([this, i] { Loop(i); });
  }
  ~Crew() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    start_.notify_all();
    for (auto& t : threads_) t.join();
  }
  // Runs job(i) on every thread i and waits for all of them.
  void Run(std::function<void(int)> job) {
    std::unique_lock lock(mu_);
    job_ = std::move(job);
    running_ = static_cast<int>(threads_.size());
    ++round_;
    start_.notify_all();
    done_.wait(lock, [&] { return running_ == 0; });
  }

 private:
  void Loop(int i) {
    std::uint64_t seen = 0;
    for (;;) {
      std::function<void(int)> job;
      {
        std::unique_lock lock(mu_);
        start_.wait(lock, [&] { return stop_ || round_ != seen; });
        if (stop_) return;
        seen = round_;
        job = job_;
      }
      job(i);
      std::lock_guard lock(mu_);
      if (--running_ == 0) done_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable start_, done_;
  std::function<void(int)> job_;
  std::uint64_t round_ = 0;
  int running_ = 0;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

void BM_ConcurrentPair(benchmark::State& state) {
  Setup& s = Shared();
  const int clients = static_cast<int>(state.range(0));
  constexpr int kPerClient = 8;
  Crew crew(clients);
  double exchangeWall = 0, rawWall = 0, exchangeCPU = 0, rawCPU = 0;
  std::atomic<long> exchanges{0}, raws{0}, failures{0};
  std::vector<double> ratios;
  bool exchangeFirst = true;
  for (auto _ : state) {
    // Requests are prepared before the round starts (their 30 s lifetime
    // covers it): the round measures execution only.
    std::vector<std::vector<std::shared_ptr<preparedRequest>>> prepared(clients);
    for (auto& mine : prepared)
      for (int k = 0; k < kPerClient; ++k) mine.push_back(s.Prepare());
    double roundExchange = 0, roundRaw = 0;
    auto runExchanges = [&] {
      double c0 = ProcessCPUSeconds();
      auto start = Clock::now();
      crew.Run([&](int i) {
        for (auto& p : prepared[i]) {
          if (s.Exchange(*p))
            ++exchanges;
          else
            ++failures;
        }
      });
      roundExchange = MicrosSince(start) / 1e6;
      exchangeCPU += ProcessCPUSeconds() - c0;
    };
    auto runRaw = [&] {
      double c0 = ProcessCPUSeconds();
      auto start = Clock::now();
      crew.Run([&](int) {
        base::Bytes response(s.responseLen);
        for (int k = 0; k < kPerClient; ++k) {
          if (s.Raw(response))
            ++raws;
          else
            ++failures;
        }
      });
      roundRaw = MicrosSince(start) / 1e6;
      rawCPU += ProcessCPUSeconds() - c0;
    };
    if (exchangeFirst) {
      runExchanges();
      runRaw();
    } else {
      runRaw();
      runExchanges();
    }
    exchangeFirst = !exchangeFirst;
    exchangeWall += roundExchange;
    rawWall += roundRaw;
    if (roundExchange > 0) ratios.push_back(roundRaw / roundExchange);
    s.registry.ClearConnections();
  }
  if (failures.load() > 0) state.SkipWithError("an exchange or round trip failed");
  const double exchangeRate = exchangeWall > 0 ? double(exchanges.load()) / exchangeWall : 0;
  const double rawRate = rawWall > 0 ? double(raws.load()) / rawWall : 0;
  state.counters["exchange_per_s"] = exchangeRate;
  state.counters["raw_per_s"] = rawRate;
  state.counters["throughput_ratio"] = rawRate > 0 ? exchangeRate / rawRate : 0;
  state.counters["ratio_min"] =
      ratios.empty() ? 0 : *std::min_element(ratios.begin(), ratios.end());
  state.counters["ratio_max"] =
      ratios.empty() ? 0 : *std::max_element(ratios.begin(), ratios.end());
  state.counters["exchange_cpu_us"] =
      exchanges.load() > 0 ? exchangeCPU * 1e6 / double(exchanges.load()) : 0;
  state.counters["raw_cpu_us"] = raws.load() > 0 ? rawCPU * 1e6 / double(raws.load()) : 0;
}
BENCHMARK(BM_ConcurrentPair)
    ->Arg(8)
    ->Arg(64)
    ->Iterations(10)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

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
    for (int i = 0; i < kExchanges; ++i) prepared.push_back(s.Prepare());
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
  s.registry.ClearConnections();
  state.counters["cpu_per_wall_second"] = wall > 0 ? cpu / wall : 0;
  state.counters["cpu_us_per_watcher_check"] =
      wall > 0 ? cpu * 1e6 / (wall * 100.0 * kExchanges) : 0;
}
BENCHMARK(BM_WatcherCPUWith100WaitingExchanges)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
