// qs-native-capture beside ffmpeg's x11grab on the same 1920x1080 Xvfb, the
// two taking turns (at least five rounds each, the order swapped every round)
// while a client repaints the whole screen with a new colour:
//   - arg 0: the painter as fast as the server takes it (unpaced);
//   - arg 60: the painter at 60 Hz.
// Each turn runs its program for kSeconds, from half a second after its
// first frame, reading its
// Y4M stream from a pipe, and takes the program's CPU time from wait4. Both
// deliver I420 Y4M: ffmpeg as "-f x11grab -draw_mouse 0 -framerate N -i :D
// -pix_fmt yuv420p -fps_mode passthrough -f yuv4mpegpipe -" (1000 frames a
// second asked for unpaced, so it grabs as fast as it can); the helper with
// its default switches. A third program, "ffmpeg_raw", is ffmpeg grabbing
// alone: the same input written as "-c:v rawvideo -f rawvideo -" in its own
// bgr0 (no conversion, frames told apart by their size), the bound of the
// grab itself.
// Counters, for "ours", "ffmpeg" and "ffmpeg_raw": fps per turn (p50 and lowest), the gap
// between frames (p50 and p99, all turns pooled, in ms), the CPU time per
// frame (mean over all turns, in ms); "fps_ratio_p50" ours over ffmpeg's and
// "cpu_ratio" likewise, "raw_fps_ratio_p50" ours over ffmpeg_raw's.
// QS_BENCH_CAPTURE_PROGRAM names another build of the
// helper to run in place of this build's (an earlier one, for a before/after
// table).
//
// On the development machine (RelWithDebInfo, load about 14, 5 rounds):
// unpaced, the helper 110.7 fps p50 (gap p50 8.3 ms, p99 19.7 ms, 3.3 ms CPU
// a frame) beside ffmpeg's 79.3 fps to I420 (12.2 ms CPU) and 89 fps raw
// (5.3 ms): 1.39x and 1.24x. At 60 Hz all three deliver 60 fps (ratio 1.00),
// the helper at 3.5 ms CPU a frame. The helper's one X round trip per image
// there is its grab; the server, shared with the painter, sets the pace.
//   build/bench/bench_native_capture_ffmpeg
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "nativecapture/x11_client_testing.h"
#include "testkit/xvfb_server.h"

extern char** environ;

namespace {

constexpr int kW = 1920, kH = 1080;
constexpr int kRounds = 5;
constexpr double kSeconds = 3;
// Frames of a turn's first half second are left out (a program's start-up:
// ffmpeg delivers a burst there).
constexpr double kWarmUp = 0.5;
constexpr std::size_t kFrameBytes = static_cast<std::size_t>(kW) * kH * 3 / 2;

using Clock = std::chrono::steady_clock;

// Repaints the whole screen on its own connection until destroyed.
class Painter {
 public:
  Painter(const std::string& display, int hz)
      : thread_([this, display, hz] {
          nativecapture::testing::X11Client client(display);
          const auto start = Clock::now();
          for (std::uint32_t i = 1; !stop_; ++i) {
            client.Fill(0, 0, kW, kH, (i * 0x010305u) & 0xffffffu);
            client.Sync();
            if (hz > 0)
              std::this_thread::sleep_until(start + std::chrono::microseconds(1'000'000 / hz) * i);
          }
        }) {}
  ~Painter() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

struct Turn {
  double fps = 0;
  double cpuMs = 0;        // the whole run's CPU time
  std::size_t frames = 0;  // all frames the run delivered
  std::vector<double> gapsMs;
  bool ok = false;
};

// Runs `argv` with standard output on a pipe, counting Y4M frames (or, with
// `rawFrameBytes`, frames of that size) as they arrive, for kSeconds from
// kWarmUp after the first one.
Turn RunTurn(std::vector<std::string> argv, const std::vector<std::string>& env,
             std::size_t rawFrameBytes = 0) {
  Turn turn;
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return turn;
  std::vector<char*> cargs, cenv;
  for (auto& a : argv) cargs.push_back(a.data());
  cargs.push_back(nullptr);
  std::vector<std::string> envs = env;
  for (char** e = environ; *e; ++e)
    if (std::strncmp(*e, "DISPLAY=", 8) != 0 && std::strncmp(*e, "QS_", 3) != 0)
      envs.emplace_back(*e);
  for (auto& e : envs) cenv.push_back(e.data());
  cenv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const bool spawned =
      ::posix_spawn(&pid, cargs[0], &actions, nullptr, cargs.data(), cenv.data()) == 0;
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (!spawned) {
    ::close(out[0]);
    return turn;
  }
  // The header line, then frames: a line starting "FRAME", then the picture.
  std::vector<char> buffer(1 << 20);
  std::string line;
  bool header = rawFrameBytes == 0;
  std::size_t pictureLeft = 0;
  std::vector<Clock::time_point> arrivals;
  for (;;) {
    const ssize_t n = ::read(out[0], buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t i = 0; i < n;) {
      if (pictureLeft == 0 && rawFrameBytes > 0) pictureLeft = rawFrameBytes;
      if (pictureLeft > 0) {
        const std::size_t take = std::min(pictureLeft, static_cast<std::size_t>(n - i));
        pictureLeft -= take;
        i += static_cast<ssize_t>(take);
        if (pictureLeft == 0) arrivals.push_back(Clock::now());
        continue;
      }
      const char c = buffer[static_cast<std::size_t>(i++)];
      if (c != '\n') {
        line.push_back(c);
        continue;
      }
      if (!header) pictureLeft = kFrameBytes;
      header = false;
      line.clear();
    }
    if (!arrivals.empty() &&
        Clock::now() - arrivals.front() >= std::chrono::duration<double>(kWarmUp + kSeconds))
      break;
  }
  ::kill(pid, SIGTERM);
  ::close(out[0]);
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  turn.cpuMs = (seconds(usage.ru_utime) + seconds(usage.ru_stime)) * 1000;
  turn.frames = arrivals.size();
  if (arrivals.size() < 2) return turn;
  std::size_t inWindow = 0;
  for (std::size_t i = 1; i < arrivals.size(); ++i) {
    const auto since = arrivals[i] - arrivals.front();
    if (since < std::chrono::duration<double>(kWarmUp)) continue;
    if (since > std::chrono::duration<double>(kWarmUp + kSeconds)) break;
    ++inWindow;
    turn.gapsMs.push_back(
        std::chrono::duration<double, std::milli>(arrivals[i] - arrivals[i - 1]).count());
  }
  turn.fps = static_cast<double>(inWindow) / kSeconds;
  turn.ok = true;
  return turn;
}

double At(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * v.size()))];
}

void BM_CaptureBesideFFmpegX11grab(benchmark::State& state) {
  const int hz = static_cast<int>(state.range(0));
  if (::access("/usr/bin/ffmpeg", X_OK) != 0)
    return (void)state.SkipWithError("no /usr/bin/ffmpeg");
  auto server = testkit::XvfbServer::Start("1920x1080x24");
  if (!server) return (void)state.SkipWithError(server.error().c_str());
  const std::string display = (*server)->Display();
  // The server keeps its state while a client stays (testkit/xvfb_server.h).
  nativecapture::testing::X11Client keeper(display);
  const char* other = std::getenv("QS_BENCH_CAPTURE_PROGRAM");
  const std::vector<std::string> ours = {other ? other : QS_NATIVE_CAPTURE_PROGRAM, "0"};
  const std::vector<std::string> ffmpeg = {"/usr/bin/ffmpeg",
                                           "-nostdin",
                                           "-loglevel",
                                           "error",
                                           "-f",
                                           "x11grab",
                                           "-draw_mouse",
                                           "0",
                                           "-framerate",
                                           hz > 0 ? std::to_string(hz) : "1000",
                                           "-video_size",
                                           "1920x1080",
                                           "-i",
                                           display,
                                           "-pix_fmt",
                                           "yuv420p",
                                           "-fps_mode",
                                           "passthrough",
                                           "-f",
                                           "yuv4mpegpipe",
                                           "-"};
  std::vector<std::string> ffmpegRaw(ffmpeg.begin(), ffmpeg.end() - 7);
  ffmpegRaw.insert(ffmpegRaw.end(),
                   {"-fps_mode", "passthrough", "-c:v", "rawvideo", "-f", "rawvideo", "-"});
  const std::vector<std::string> env = {"DISPLAY=" + display};
  for (auto _ : state) {
    std::vector<Turn> turns[3];
    const std::vector<std::string>* programs[3] = {&ours, &ffmpeg, &ffmpegRaw};
    Painter painter(display, hz);
    for (int round = 0; round < kRounds; ++round) {
      for (int k = 0; k < 3; ++k) {
        const int which = (round + k) % 3;
        Turn t =
            RunTurn(*programs[which], env, which == 2 ? static_cast<std::size_t>(kW) * kH * 4 : 0);
        if (!t.ok)
          return (void)state.SkipWithError(which == 0 ? "the helper gave no frames"
                                                      : "ffmpeg gave no frames");
        turns[which].push_back(std::move(t));
      }
    }
    auto report = [&](const std::string& name, const std::vector<Turn>& turns) {
      std::vector<double> fps, gaps;
      double cpu = 0, frames = 0;
      for (const Turn& t : turns) {
        fps.push_back(t.fps);
        gaps.insert(gaps.end(), t.gapsMs.begin(), t.gapsMs.end());
        cpu += t.cpuMs;
        frames += static_cast<double>(t.frames);
      }
      state.counters[name + "_fps_p50"] = At(fps, 0.5);
      state.counters[name + "_fps_min"] = At(fps, 0);
      state.counters[name + "_gap_p50_ms"] = At(gaps, 0.5);
      state.counters[name + "_gap_p99_ms"] = At(gaps, 0.99);
      state.counters[name + "_cpu_per_frame_ms"] = frames > 0 ? cpu / frames : 0;
      return std::pair{At(fps, 0.5), frames > 0 ? cpu / frames : 0};
    };
    const auto [oursFps, oursCPU] = report("ours", turns[0]);
    const auto [peerFps, peerCPU] = report("ffmpeg", turns[1]);
    const auto [rawFps, rawCPU] = report("ffmpeg_raw", turns[2]);
    if (peerFps > 0) state.counters["fps_ratio_p50"] = oursFps / peerFps;
    if (peerCPU > 0) state.counters["cpu_ratio"] = oursCPU / peerCPU;
    if (rawFps > 0) state.counters["raw_fps_ratio_p50"] = oursFps / rawFps;
  }
}
BENCHMARK(BM_CaptureBesideFFmpegX11grab)
    ->Arg(0)
    ->Arg(60)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace
