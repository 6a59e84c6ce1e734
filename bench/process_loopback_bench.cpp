// The process-loopback tap against a private PulseAudio server with paplay
// playing a sine, beside its floor: a raw pa_simple_read loop of 3840-byte
// blocks from the same monitor, in the same run. Each leg runs 10 s after its
// first sound (a null sink serves a new monitor stream only once it has played
// out what it rendered ahead).
//
// Limits, reported as counters beside what was measured:
//   ratio_cpu           process CPU time per second of audio, tap over raw: <= 2
//   p99_excess_ms       tap p99 block interval minus the raw reader's: <= 5
//   bytes_error_blocks  tap bytes against 192 000 per second of the window: within +-1
// CPU is the process's (CLOCK_PROCESS_CPUTIME_ID): pa_simple reads on a thread
// of its own, and each leg runs alone, with its reader.
#include <fcntl.h>
#include <poll.h>
#include <pulse/simple.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "bench/paired_timing.h"
#include "processloopback/program.h"
#include "testkit/pulse_server.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kBlock = 3840;
constexpr double kBytesPerSecond = 192000;
constexpr auto kWindow = 10s;

double ProcessCPUSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

bool Silent(const char* block) {
  return std::all_of(block, block + kBlock, [](char b) { return b == 0; });
}

struct Leg {
  bool ok = false;
  double cpuSeconds = 0;
  double windowSeconds = 0;
  std::uint64_t bytes = 0;
  std::vector<bench::Sample> intervals;  // wallMicros between blocks

  double AudioSeconds() const { return static_cast<double>(bytes) / kBytesPerSecond; }
  double P99Millis() const { return bench::Summarise(intervals).p99 / 1000; }
};

// Counts blocks once the first sound arrived, for kWindow: `next` gives the
// next whole block (false at the end).
template <typename NextBlock>
Leg Measure(NextBlock next) {
  Leg leg;
  char block[kBlock];
  const auto giveUp = Clock::now() + 30s;
  do {
    if (!next(block) || Clock::now() > giveUp) return leg;
  } while (Silent(block));
  const double cpu = ProcessCPUSeconds();
  const auto start = Clock::now();
  auto last = start;
  while (last - start < kWindow) {
    if (!next(block)) return leg;
    const auto now = Clock::now();
    leg.intervals.push_back({std::chrono::duration<double, std::micro>(now - last).count(), 0});
    leg.bytes += kBlock;
    last = now;
  }
  leg.cpuSeconds = ProcessCPUSeconds() - cpu;
  leg.windowSeconds = std::chrono::duration<double>(last - start).count();
  leg.ok = true;
  return leg;
}

// The tap's own loop on a thread, writing to a pipe this thread drains.
Leg TapLeg() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {};
  const int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  std::thread tap([&] {
    processloopback::RunProcessLoopback(processloopback::Mode::kNormal, fds[1], devNull);
  });
  std::string pending;
  Leg leg = Measure([&](char* block) {
    while (pending.size() < kBlock) {
      char chunk[65536];
      const ssize_t n = ::read(fds[0], chunk, sizeof chunk);
      if (n <= 0) return false;
      pending.append(chunk, static_cast<std::size_t>(n));
    }
    std::copy_n(pending.data(), kBlock, block);
    pending.erase(0, kBlock);
    return true;
  });
  // The tap's next write fails, which ends it.
  ::close(fds[0]);
  tap.join();
  ::close(fds[1]);
  ::close(devNull);
  return leg;
}

Leg RawLeg() {
  const pa_sample_spec spec{PA_SAMPLE_S16LE, 48000, 2};
  pa_buffer_attr attr{};
  attr.maxlength = 19200;
  attr.tlength = attr.prebuf = attr.minreq = static_cast<std::uint32_t>(-1);
  attr.fragsize = 1920;
  int error = 0;
  pa_simple* simple = pa_simple_new(nullptr, "process loopback floor", PA_STREAM_RECORD,
                                    "@DEFAULT_MONITOR@", "raw", &spec, nullptr, &attr, &error);
  if (simple == nullptr) return {};
  Leg leg =
      Measure([&](char* block) { return pa_simple_read(simple, block, kBlock, &error) == 0; });
  pa_simple_free(simple);
  return leg;
}

void BM_ProcessLoopbackTap(benchmark::State& state) {
  ::signal(SIGPIPE, SIG_IGN);
  testkit::PulseServer server;
  if (!server.ok()) {
    state.SkipWithError(server.error().c_str());
    return;
  }
  const std::string sine = server.dir() + "/sine.wav";
  if (!server.MakeSine(sine, 120, 1000, 0.5)) {
    state.SkipWithError("sox failed");
    return;
  }
  auto player = server.Play(sine);
  // This process is the client of both legs.
  ::setenv("PULSE_SERVER", server.address().c_str(), 1);
  Leg tap, raw;
  for (auto _ : state) {
    tap = TapLeg();
    raw = RawLeg();
  }
  if (!tap.ok || !raw.ok) {
    state.SkipWithError(tap.ok ? "raw reader failed" : "tap failed");
    return;
  }
  const double tapCPU = tap.cpuSeconds / tap.AudioSeconds();
  const double rawCPU = raw.cpuSeconds / raw.AudioSeconds();
  state.counters["tap_cpu_us_per_audio_s"] = tapCPU * 1e6;
  state.counters["raw_cpu_us_per_audio_s"] = rawCPU * 1e6;
  state.counters["ratio_cpu"] = rawCPU > 0 ? tapCPU / rawCPU : 0;
  state.counters["tap_p99_interval_ms"] = tap.P99Millis();
  state.counters["raw_p99_interval_ms"] = raw.P99Millis();
  state.counters["p99_excess_ms"] = tap.P99Millis() - raw.P99Millis();
  state.counters["tap_bytes_per_s"] = static_cast<double>(tap.bytes) / tap.windowSeconds;
  state.counters["bytes_error_blocks"] =
      (static_cast<double>(tap.bytes) - kBytesPerSecond * tap.windowSeconds) / kBlock;
  state.counters["limit_ratio_cpu"] = 2;
  state.counters["limit_p99_excess_ms"] = 5;
  state.counters["limit_bytes_error_blocks"] = 1;
}
BENCHMARK(BM_ProcessLoopbackTap)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
