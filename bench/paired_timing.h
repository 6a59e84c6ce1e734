// Timing of a path and of its floor run in the same iterations, for the
// paired benchmarks: per-iteration samples of wall and thread CPU time, and
// counters with mean, p50 and p99 of both and their ratios.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

namespace bench {

struct Sample {
  double wallMicros = 0;
  double cpuMicros = 0;
};

inline double ThreadCPUMicros() {
  std::timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

template <typename F>
Sample Timed(F&& f) {
  const double cpu = ThreadCPUMicros();
  const auto start = std::chrono::steady_clock::now();
  f();
  const auto end = std::chrono::steady_clock::now();
  return {std::chrono::duration<double, std::micro>(end - start).count(), ThreadCPUMicros() - cpu};
}

struct Summary {
  double mean = 0, p50 = 0, p99 = 0, cpuMean = 0;
};

inline Summary Summarise(const std::vector<Sample>& samples) {
  Summary s;
  if (samples.empty()) return s;
  std::vector<double> wall;
  wall.reserve(samples.size());
  for (const Sample& x : samples) {
    wall.push_back(x.wallMicros);
    s.mean += x.wallMicros;
    s.cpuMean += x.cpuMicros;
  }
  s.mean /= static_cast<double>(samples.size());
  s.cpuMean /= static_cast<double>(samples.size());
  std::sort(wall.begin(), wall.end());
  auto at = [&](double p) {
    return wall[std::min(wall.size() - 1, static_cast<std::size_t>(p * wall.size()))];
  };
  s.p50 = at(0.50);
  s.p99 = at(0.99);
  return s;
}

// Counters "<name>_mean_us", "_p50_us", "_p99_us", the same for "floor", and
// "ratio_p50", "ratio_mean" (wall) and "ratio_cpu" (mean thread CPU time).
inline void ReportPair(benchmark::State& state, const std::string& name,
                       const std::vector<Sample>& path, const std::vector<Sample>& floor) {
  const Summary p = Summarise(path), f = Summarise(floor);
  state.counters[name + "_mean_us"] = p.mean;
  state.counters[name + "_p50_us"] = p.p50;
  state.counters[name + "_p99_us"] = p.p99;
  state.counters["floor_mean_us"] = f.mean;
  state.counters["floor_p50_us"] = f.p50;
  state.counters["floor_p99_us"] = f.p99;
  if (f.p50 > 0) state.counters["ratio_p50"] = p.p50 / f.p50;
  if (f.mean > 0) state.counters["ratio_mean"] = p.mean / f.mean;
  if (f.cpuMean > 0) state.counters["ratio_cpu"] = p.cpuMean / f.cpuMean;
}

// One timed leg of a paired benchmark: false from `run` ends the benchmark
// with an error.
struct Leg {
  std::string name;
  std::function<bool()> run;
};

// Runs every leg once per iteration, starting each iteration one leg further
// on so that no leg always follows the same one, and reports them: the first
// leg is the path, the second its floor (ReportPair); any further leg, a part
// of the path's cost measured beside them, gets "<name>_mean_us",
// "<name>_p50_us", "<name>_p99_us" and "<name>_vs_floor" (its mean over the
// floor's).
inline void RunLegs(benchmark::State& state, const std::vector<Leg>& legs) {
  std::vector<std::vector<Sample>> samples(legs.size());
  std::size_t first = 0;
  for (auto _ : state) {
    for (std::size_t i = 0; i < legs.size(); ++i) {
      const std::size_t at = (first + i) % legs.size();
      bool ok = true;
      samples[at].push_back(Timed([&] { ok = legs[at].run(); }));
      if (!ok) {
        state.SkipWithError((legs[at].name + " failed").c_str());
        return;
      }
    }
    first = (first + 1) % legs.size();
  }
  if (legs.size() < 2) return;
  ReportPair(state, legs[0].name, samples[0], samples[1]);
  const Summary floor = Summarise(samples[1]);
  for (std::size_t i = 2; i < legs.size(); ++i) {
    const Summary s = Summarise(samples[i]);
    state.counters[legs[i].name + "_mean_us"] = s.mean;
    state.counters[legs[i].name + "_p50_us"] = s.p50;
    state.counters[legs[i].name + "_p99_us"] = s.p99;
    if (floor.mean > 0) state.counters[legs[i].name + "_vs_floor"] = s.mean / floor.mean;
  }
}

}  // namespace bench
