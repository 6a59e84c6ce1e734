// Registry trust store: an install that writes the first record of a scope
// (one guarded vault commit) against one of the same authority (two
// evaluations, one read, no write), and RequireCurrentVerified under 1, 4 and
// 16 threads, whose calls exclude each other on the store's one lock. The
// per-call latencies give the lock's hold time (1 thread) and its queueing
// (more threads): p50, p99 and mean over every call of every thread, and the
// p99/p50 ratio the store is held to (at most 10 at 16 threads; run with
// --benchmark_repetitions=5 for the spread). The last case issues one require
// while another thread holds a bounded attempt that runs to its 10-second
// deadline: the require waits out the whole hold.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "base/context.h"
#include "companion/cspconnectioninfo/connection_copy.h"
#include "companion/cspconnectioninfo/produced_connection.h"
#include "companion/cspregistrytrust/store.h"
#include "companion/internal/platform/scratch_dir.h"
#include "testkit/must.h"
#include "testkit/trust_factory.h"

namespace {

namespace cci = cspconnectioninfo;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kT0 = 1767225600000;
constexpr std::uint64_t kNow = kT0 + 1000;
constexpr std::string_view kPassphrase = "correct horse battery staple";

base::WallTime Now() { return base::WallTime::FromUnixMillis(std::int64_t(kNow)); }

struct Setup {
  testkit::TrustFactory trust;
  testkit::TrustFactory::Producer producer =
      trust.ManufacturerProducer(trust.ManufacturerBootstrap("qs-companion", kT0), kNow);
  cci::VerifiedTrust connection = Issue();
  platform::ScratchDir scratch;
  cspvault::Store vault;
  cspregistrytrust::Store store;

  Setup() { Reset(); }
  ~Setup() { (void)vault.Close(); }
  // A fresh vault (Argon2id: slow on purpose).
  void Reset() {
    (void)vault.Close();
    std::filesystem::remove_all(scratch / "vault");
    vault =
        TESTKIT_MUST(cspvault::Store::Create(scratch / "vault", kPassphrase, base::WallTime(), {}));
    store = TESTKIT_MUST(
        cspregistrytrust::Store::NewWithClocks(vault, Now, &base::SystemContinuousClock()));
  }
  cci::VerifiedTrust Issue() {
    auto body = TESTKIT_MUST(cci::BuildProducerBodyAt(producer.Trust, base::Bytes(32, 0x11),
                                                      base::Bytes(32, 0x22), base::Bytes(200, 0x52),
                                                      Now()));
    auto envelope =
        TESTKIT_MUST(cci::Sign(trust.Key(producer.CompanionKey).privateKey.view(), body));
    // The connection stays fresh for 5 minutes of the system continuous clock.
    return TESTKIT_MUST(cci::VerifyProducedEnvelopeAt(
                            envelope, Now(), producer.Trust,
                            base::Duration(base::SystemContinuousClock().Now().Nanos())))
        .Trust;
  }
};

Setup& Shared() {
  static Setup* s = [] {
    auto* s = new Setup;
    if (!s->store.InstallVerified(s->connection)) std::abort();
    return s;
  }();
  return *s;
}

void BM_InstallVerifiedFirst(benchmark::State& state) {
  Setup s;
  for (auto _ : state) {
    state.PauseTiming();
    s.Reset();
    state.ResumeTiming();
    if (!s.store.InstallVerified(s.connection)) state.SkipWithError("install failed");
  }
}
BENCHMARK(BM_InstallVerifiedFirst)->Unit(benchmark::kMicrosecond)->Iterations(20);

void BM_InstallVerifiedSameAuthority(benchmark::State& state) {
  Setup& s = Shared();
  for (auto _ : state)
    if (!s.store.InstallVerified(s.connection)) state.SkipWithError("install failed");
}
BENCHMARK(BM_InstallVerifiedSameAuthority)->Unit(benchmark::kMicrosecond);

// Every call's latency, pooled over the threads of one run.
struct Latencies {
  std::mutex mu;
  std::vector<double> micros;
  std::atomic<int> finished{0};
};

void BM_RequireCurrentVerifiedP99(benchmark::State& state) {
  Setup& s = Shared();
  static Latencies pooled;
  if (state.thread_index() == 0) {  // before the threads start together
    pooled.micros.clear();
    pooled.finished = 0;
  }
  std::vector<double> mine;
  mine.reserve(1 << 16);
  for (auto _ : state) {
    auto start = Clock::now();
    if (s.store.RequireCurrentVerified(s.connection)) state.SkipWithError("require failed");
    mine.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  state.SetItemsProcessed(state.iterations());
  {
    std::lock_guard lock(pooled.mu);
    pooled.micros.insert(pooled.micros.end(), mine.begin(), mine.end());
  }
  // The last thread to finish reports for all (counters are summed).
  state.counters["p50_us"] = state.counters["p99_us"] = state.counters["mean_us"] = 0;
  state.counters["p99_over_p50"] = 0;
  if (++pooled.finished < state.threads()) return;
  std::lock_guard lock(pooled.mu);
  std::vector<double>& all = pooled.micros;
  std::sort(all.begin(), all.end());
  const auto at = [&](double q) {
    return all.empty() ? 0.0 : all[std::size_t(q * double(all.size() - 1))];
  };
  double sum = 0;
  for (double x : all) sum += x;
  state.counters["p50_us"] = at(0.50);
  state.counters["p99_us"] = at(0.99);
  state.counters["mean_us"] = all.empty() ? 0 : sum / double(all.size());
  state.counters["p99_over_p50"] = at(0.50) > 0 ? at(0.99) / at(0.50) : 0;
}
BENCHMARK(BM_RequireCurrentVerifiedP99)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime()
    ->Threads(1)
    ->Threads(4)
    ->Threads(16);

// One require issued while a bounded attempt holds the lock until its
// 10-second deadline; the reported time is the require's wait.
void BM_RequireWhileBoundedAttemptHolds(benchmark::State& state) {
  Setup& s = Shared();
  for (auto _ : state) {
    state.PauseTiming();
    std::atomic<bool> holding{false};
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(10),
                                           base::SystemContinuousClock());
    std::thread holder([&, ctx = ctx] {
      (void)s.store.WithCurrentVerifiedBoundedAttempt(ctx, s.connection, [&](base::WallTime) {
        holding = true;
        ctx.WaitFor(std::chrono::seconds(11));
        return base::Error();
      });
    });
    while (!holding) std::this_thread::yield();
    state.ResumeTiming();
    auto start = Clock::now();
    (void)s.store.RequireCurrentVerified(s.connection);
    state.counters["wait_s"] = std::chrono::duration<double>(Clock::now() - start).count();
    state.PauseTiming();
    holder.join();
    cancel();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_RequireWhileBoundedAttemptHolds)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
