// Two operations timed turn about in one benchmark: the one measured and the
// raw operation that bounds it. On a loaded machine the load changes from
// second to second, so only times taken side by side make a fair ratio.
//
// Each benchmark iteration runs both once, the measured one first on even
// iterations and the bound first on odd ones, and times each on its own.
// The counters give, in microseconds per operation, the median (p50), the
// 99th percentile and the mean of each, and the ratios of the measured to
// the bound (time ratios: above 1 is slower), and the mean processor time
// of the calling thread for each. With bytesPerOperation the throughput
// ratio (measured / bound, above 1 is faster) is given instead. Run with
// --benchmark_repetitions=N for N rounds and their spread.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

namespace qsbench {

class Samples {
 public:
  void Add(double micros) { micros_.push_back(micros); }
  bool empty() const { return micros_.empty(); }
  double Percentile(double q) const {
    if (micros_.empty()) return 0;
    std::vector<double> sorted = micros_;
    std::sort(sorted.begin(), sorted.end());
    std::size_t at = std::min(sorted.size() - 1, std::size_t(q * double(sorted.size())));
    return sorted[at];
  }
  double Mean() const {
    double sum = 0;
    for (double m : micros_) sum += m;
    return micros_.empty() ? 0 : sum / double(micros_.size());
  }

 private:
  std::vector<double> micros_;
};

// This thread's processor time in microseconds.
inline double ThreadCPUMicros() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) * 1e6 + double(ts.tv_nsec) / 1e3;
}

// The wall and calling-thread processor microseconds that `op` takes;
// false from `op` is a failure.
template <typename Op>
bool Timed(Op& op, Samples& wall, Samples& cpu) {
  double c0 = ThreadCPUMicros();
  auto t0 = std::chrono::steady_clock::now();
  bool ok = op();
  wall.Add(
      std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  cpu.Add(ThreadCPUMicros() - c0);
  return ok;
}

inline void Report(benchmark::State& state, const std::string& measured, const Samples& a,
                   const Samples& aCPU, const std::string& bound, const Samples& b,
                   const Samples& bCPU, std::int64_t bytesPerOperation) {
  if (a.empty() || b.empty()) return;
  state.counters[measured + "_cpu_mean_us"] = aCPU.Mean();
  state.counters[bound + "_cpu_mean_us"] = bCPU.Mean();
  state.counters[measured + "_p50_us"] = a.Percentile(0.5);
  state.counters[measured + "_p99_us"] = a.Percentile(0.99);
  state.counters[measured + "_mean_us"] = a.Mean();
  state.counters[bound + "_p50_us"] = b.Percentile(0.5);
  state.counters[bound + "_p99_us"] = b.Percentile(0.99);
  state.counters[bound + "_mean_us"] = b.Mean();
  if (bytesPerOperation > 0) {
    state.counters["speed_ratio_p50"] = b.Percentile(0.5) / a.Percentile(0.5);
    state.counters["speed_ratio_mean"] = b.Mean() / a.Mean();
  } else {
    state.counters["time_ratio_p50"] = a.Percentile(0.5) / b.Percentile(0.5);
    state.counters["time_ratio_p99"] = a.Percentile(0.99) / b.Percentile(0.99);
    state.counters["time_ratio_mean"] = a.Mean() / b.Mean();
  }
}

// Runs `measured` and `bound` (each () -> bool) turn about, once each per
// iteration, and reports them under the two names.
template <typename A, typename B>
void RunPair(benchmark::State& state, const std::string& measuredName, A&& measured,
             const std::string& boundName, B&& bound, std::int64_t bytesPerOperation = 0) {
  Samples a, b, aCPU, bCPU;
  std::int64_t n = 0;
  for (auto _ : state) {
    bool ok = (n++ % 2 == 0) ? Timed(measured, a, aCPU) && Timed(bound, b, bCPU)
                             : Timed(bound, b, bCPU) && Timed(measured, a, aCPU);
    if (!ok) {
      state.SkipWithError("operation failed");
      break;
    }
  }
  if (bytesPerOperation > 0) state.SetBytesProcessed(n * 2 * bytesPerOperation);
  Report(state, measuredName, a, aCPU, boundName, b, bCPU, bytesPerOperation);
}

}  // namespace qsbench
