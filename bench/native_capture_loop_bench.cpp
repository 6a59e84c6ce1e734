// One iteration of the capture loop on a 1920x1080 Xvfb of its own, beside a
// raw XShmGetImage of the same screen in the same run (bench/paired_timing.h):
//   - a full-screen change (grab, comparison, conversion, write to an output
//     that drops the bytes): held to 6x the raw grab;
//     its thread CPU time is also set beside a memcpy of the frame's 8 MB
//     ("cpu_vs_memcpy", p50 and p99 of both), held to 2.5x;
//   - an unchanged picture (grab and the full comparison, nothing sent): held
//     to 4x the raw grab;
//   - a change of one 64x64 rectangle with damage tags on (tagged, as on a
//     mostly idle desktop) beside a full-screen change (untagged): held to
//     1.1x, the tag costing next to nothing.
// The client's drawing happens before each timed iteration and is not timed.
// "ratio_mean" is the path over its floor, "limit" the ratio it is held to,
// "within_limit" 1 when it holds; "ms_per_frame" is the path's mean against
// the 16.67 ms of a 60 Hz frame, "loop_process_p95_ms" the loop's own
// QS_CAPTURE_LOOP process_p95 of its last statistics block.
//
// On the development machine (RelWithDebInfo, shared with other builds, load
// about 14, 5 repetitions) a changed 1080p iteration takes 2.3 ms p50 wall
// (raw grab 1.1 ms, ratio 2.05) and 1.24 ms p50 thread CPU beside 1.37 ms for
// the memcpy (cpu_vs_memcpy 0.92): the grab lands in the loop's shared
// picture, the AVX2 conversion reads it there and the sent picture is kept
// by exchanging buffers. Before that (a copy out of the shared image, the
// portable conversion, a copy into the previous frame) the same iteration
// took 6.6 ms p50 wall and 5.3 ms CPU (cpu_vs_memcpy 3.75).
//   build/bench/bench_native_capture_loop
#include <X11/Xlib.h>
#include <X11/extensions/XShm.h>
#include <benchmark/benchmark.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench/dropping_y4m_output.h"
#include "bench/paired_timing.h"
#include "nativecapture/capture_loop.h"
#include "nativecapture/x11_client_testing.h"
#include "nativecapture/x11_desktop.h"
#include "testkit/xvfb_server.h"

namespace {

using namespace nativecapture;

constexpr int kW = 1920, kH = 1080;

// The bench's server, a drawing client and a raw grabber on their own
// connections.
struct Screen {
  std::unique_ptr<testkit::XvfbServer> server;
  std::unique_ptr<testing::X11Client> client;
  Display* raw = nullptr;
  XImage* image = nullptr;
  XShmSegmentInfo shm{};
  std::string error;

  Screen() {
    auto started = testkit::XvfbServer::Start("1920x1080x24");
    if (!started) {
      error = started.error();
      return;
    }
    server = std::move(*started);
    client = std::make_unique<testing::X11Client>(server->Display());
    raw = XOpenDisplay(server->Display().c_str());
    if (!client->ok() || !raw) {
      error = "cannot connect";
      return;
    }
    image = XShmCreateImage(raw, DefaultVisual(raw, 0), 24, ZPixmap, nullptr, &shm, kW, kH);
    shm.shmid =
        shmget(IPC_PRIVATE, static_cast<std::size_t>(image->bytes_per_line) * kH, IPC_CREAT | 0600);
    shm.shmaddr = image->data = static_cast<char*>(shmat(shm.shmid, nullptr, 0));
    XShmAttach(raw, &shm);
    XSync(raw, False);
    shmctl(shm.shmid, IPC_RMID, nullptr);
  }
  ~Screen() {
    if (image) {
      XShmDetach(raw, &shm);
      image->data = nullptr;
      XDestroyImage(image);
      shmdt(shm.shmaddr);
    }
    if (raw) XCloseDisplay(raw);
  }
  bool RawGrab() { return XShmGetImage(raw, DefaultRootWindow(raw), image, 0, 0, AllPlanes); }
};

Screen& TheScreen() {
  static Screen screen;
  return screen;
}

// The next colour never shown before: each run of a benchmark (the library
// runs each more than once) starts from a picture its loop has not seen.
std::uint32_t NextColour() {
  static std::uint32_t colour = 0x203040;
  colour = (colour + 0x010305) & 0xffffff;
  return colour;
}

// A capture loop on the screen, with its statistics lines kept in memory.
struct Loop {
  std::unique_ptr<X11Desktop> desktop;
  bench::DroppingY4MOutput out;
  char* diagnostics = nullptr;
  std::size_t diagnosticsSize = 0;
  std::FILE* diagnosticsFile = nullptr;
  std::unique_ptr<CaptureLoop> loop;

  explicit Loop(bool damageHints) {
    desktop = X11Desktop::Open(TheScreen().server->Display());
    if (!desktop || Failed(desktop->ChooseMonitor(0)) || Failed(desktop->StartDuplication())) {
      desktop.reset();
      return;
    }
    diagnosticsFile = open_memstream(&diagnostics, &diagnosticsSize);
    CaptureLoopConfig c;
    c.desktop = desktop.get();
    c.switches.watchdog = false;  // no probes between the measured iterations
    c.switches.damageHints = damageHints;
    c.out = &out;
    c.counter = &SystemCounter();
    c.startTime = SystemCounter().Now();
    c.width = kW;
    c.height = kH;
    c.diagnostics = diagnosticsFile;
    loop = std::make_unique<CaptureLoop>(c);
    loop->Iterate();  // the first image
  }
  ~Loop() {
    loop.reset();
    if (diagnosticsFile) std::fclose(diagnosticsFile);
    std::free(diagnostics);
  }
  bool ok() const { return loop != nullptr; }

  double LastProcessP95() {
    std::fflush(diagnosticsFile);
    const std::string text(diagnostics, diagnosticsSize);
    const auto at = text.rfind("process_p95=");
    return at == std::string::npos ? -1 : std::atof(text.c_str() + at + 12);
  }
};

// p (0..1) of the samples' thread CPU times.
double CPUPercentile(std::vector<bench::Sample> samples, double p) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end(), [](const bench::Sample& a, const bench::Sample& b) {
    return a.cpuMicros < b.cpuMicros;
  });
  return samples[std::min(samples.size() - 1, static_cast<std::size_t>(p * samples.size()))]
      .cpuMicros;
}

void Hold(benchmark::State& state, double limit, double pathMeanUs) {
  state.counters["limit"] = limit;
  state.counters["ms_per_frame"] = pathMeanUs / 1000;
  state.counters["frame_budget_ms"] = 16.67;
  const auto ratio = state.counters.find("ratio_mean");
  if (ratio != state.counters.end())
    state.counters["within_limit"] = ratio->second.value <= limit ? 1 : 0;
}

bool Ready(benchmark::State& state, Loop& loop) {
  if (!TheScreen().error.empty()) {
    state.SkipWithError(TheScreen().error.c_str());
    return false;
  }
  if (!loop.ok()) {
    state.SkipWithError("cannot start the capture loop");
    return false;
  }
  return true;
}

// args: 1 = the full-screen change, 0 = an unchanged picture.
void BM_LoopIterationBesideRawGrab(benchmark::State& state) {
  const bool changed = state.range(0) == 1;
  if (!TheScreen().error.empty()) return (void)state.SkipWithError(TheScreen().error.c_str());
  Screen& screen = TheScreen();
  std::uint32_t colour = NextColour();
  screen.client->Fill(0, 0, kW, kH, colour);
  screen.client->Sync();
  Loop loop(false);
  if (!Ready(state, loop)) return;
  std::vector<bench::Sample> path, floor, copy;
  std::vector<std::uint8_t> from(static_cast<std::size_t>(kW) * kH * 4, 1), to(from.size());
  for (auto _ : state) {
    if (changed) colour = NextColour();
    screen.client->Fill(0, 0, kW, kH, colour);  // the same colour: damage, no change
    screen.client->Sync();
    const std::uint32_t sentBefore = loop.loop->Totals().sent;
    bool ok = false;
    path.push_back(bench::Timed([&] { ok = loop.loop->Iterate(); }));
    if (!ok || (loop.loop->Totals().sent > sentBefore) != changed)
      return (void)state.SkipWithError("the iteration did not do what it measures");
    floor.push_back(bench::Timed([&] { ok = screen.RawGrab(); }));
    if (!ok) return (void)state.SkipWithError("raw grab failed");
    copy.push_back(bench::Timed([&] {
      std::memcpy(to.data(), from.data(), from.size());
      benchmark::DoNotOptimize(to.data());
    }));
  }
  bench::ReportPair(state, changed ? "changed" : "unchanged", path, floor);
  Hold(state, changed ? 6 : 4, bench::Summarise(path).mean);
  state.counters["cpu_p50_us"] = CPUPercentile(path, 0.5);
  state.counters["cpu_p99_us"] = CPUPercentile(path, 0.99);
  state.counters["memcpy_cpu_p50_us"] = CPUPercentile(copy, 0.5);
  state.counters["memcpy_cpu_p99_us"] = CPUPercentile(copy, 0.99);
  const double copyMean = bench::Summarise(copy).cpuMean;
  if (copyMean > 0) state.counters["cpu_vs_memcpy"] = bench::Summarise(path).cpuMean / copyMean;
  state.counters["loop_process_p95_ms"] = loop.LastProcessP95();
}
BENCHMARK(BM_LoopIterationBesideRawGrab)
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(3);

void BM_TaggedSmallChangeBesideFullChange(benchmark::State& state) {
  if (!TheScreen().error.empty()) return (void)state.SkipWithError(TheScreen().error.c_str());
  Loop loop(true);
  if (!Ready(state, loop)) return;
  Screen& screen = TheScreen();
  std::vector<bench::Sample> small, full;
  int step = 0;
  auto change = [&](bool whole) {
    const std::uint32_t colour = NextColour();
    if (whole)
      screen.client->Fill(0, 0, kW, kH, colour);
    else
      screen.client->Fill(64 * (step % 20), 64 * (step % 12), 64, 64, colour);
    screen.client->Sync();
  };
  for (auto _ : state) {
    ++step;
    // A full change first, so the small one follows a sent desktop image and
    // may carry its tag.
    change(true);
    const std::uint32_t hintedBefore = loop.loop->Totals().hinted;
    bool ok = false;
    full.push_back(bench::Timed([&] { ok = loop.loop->Iterate(); }));
    if (!ok) return (void)state.SkipWithError("full change failed");
    change(false);
    small.push_back(bench::Timed([&] { ok = loop.loop->Iterate(); }));
    if (!ok || loop.loop->Totals().hinted != hintedBefore + 1)
      return (void)state.SkipWithError("the small change was not tagged");
  }
  bench::ReportPair(state, "tagged64", small, full);
  Hold(state, 1.1, bench::Summarise(small).mean);
  state.counters["loop_process_p95_ms"] = loop.LastProcessP95();
}
BENCHMARK(BM_TaggedSmallChangeBesideFullChange)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(3);

}  // namespace
