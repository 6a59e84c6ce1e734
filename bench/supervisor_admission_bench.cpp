// Latency of an operation admission (AcquireOperationAdmission and Release of
// its lease), which takes the supervisor's write lock twice, with a
// maintenance tick running all the time on its own thread (the runtime ticks
// every 250 ms; here it ticks without pause, the worst case for the lock):
//
//   BM_AdmissionPair/threads:N  N callers admitting on one attachment at once;
//                               p50_ns and p99_ns per pair (averaged over the
//                               callers).
//   BM_MutexPair                one uncontended std::mutex lock and unlock:
//                               the floor any exclusive section pays.
//
//   bench_supervisor_admission
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "companion/attachsupervisor/companion_supervisor.h"
#include "companion/attachsupervisor/companion_supervisor_testing.h"

namespace {

using namespace attachsupervisor;

struct Fixture {
  cspfeature::Gate gate{cspfeature::kMutationModeLocal};
  NullConsentPersistence consent;
  NullJournalPersistence journal;
  FakeStartupLoader loader;
  std::shared_ptr<CompanionSupervisor> sup;
  OperationAdmissionBinding binding;
  std::atomic<bool> stop{false};
  std::thread ticker;

  Fixture() {
    sup = *CompanionSupervisor::New(&gate, StartupOrigin("local_cli"), true, &consent, &journal, 1,
                                    nullptr, &loader, {});
    (void)sup->Start();
    auto a = CompanionSupervisorTestPeer::Serve(*sup, 1);
    binding = {a.Attachment->ID, sup->BootGeneration(), EndpointDependency::kCommon, true};
    ticker = std::thread([this] {
      while (!stop.load(std::memory_order_relaxed)) sup->TickMaintenance();
    });
  }
  ~Fixture() {
    stop = true;
    ticker.join();
  }
};

Fixture& Shared() {
  static Fixture* f = new Fixture();  // lives until the process ends
  return *f;
}

double Percentile(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  const auto k = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1));
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
  return v[k];
}

void BM_AdmissionPair(benchmark::State& state) {
  Fixture& f = Shared();
  std::vector<double> ns;
  ns.reserve(1 << 16);
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto lease = f.sup->AcquireOperationAdmission(f.binding);
    if (!lease) {
      state.SkipWithError("admission refused");
      break;
    }
    (*lease)->Release();
    const auto t1 = std::chrono::steady_clock::now();
    ns.push_back(std::chrono::duration<double, std::nano>(t1 - t0).count());
  }
  state.counters["p50_ns"] =
      benchmark::Counter(Percentile(ns, 0.50), benchmark::Counter::kAvgThreads);
  state.counters["p99_ns"] =
      benchmark::Counter(Percentile(ns, 0.99), benchmark::Counter::kAvgThreads);
}
BENCHMARK(BM_AdmissionPair)->Threads(1)->Threads(4)->Threads(16)->UseRealTime();

void BM_MutexPair(benchmark::State& state) {
  std::mutex mu;
  for (auto _ : state) {
    mu.lock();
    benchmark::ClobberMemory();
    mu.unlock();
  }
}
BENCHMARK(BM_MutexPair);

}  // namespace
