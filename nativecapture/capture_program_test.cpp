// qs-native-capture as a real process capturing a private Xvfb: the 30-frame
// road, the picture against the server's own XGetImage, damage coverage, the
// watchdog, the cursor switch, and the statuses of refused and failed runs.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "nativecapture/ffprobe_testing.h"
#include "nativecapture/gpu_device.h"
#include "nativecapture/gpu_testing.h"
#include "nativecapture/i420.h"
#include "nativecapture/shared_xvfb_testing.h"
#include "nativecapture/x11_client_testing.h"
#include "nativecapture/y4m.h"
#include "nativecapture/y4m_testing.h"
#include "testkit/xvfb_server.h"

// After gtest: its names collide with the X headers' macros.
#include <X11/extensions/Xdamage.h>

extern char** environ;

namespace nativecapture {
namespace {

using testing::FFprobe;
using testing::ParseY4M;
using testing::X11Client;
using testing::Y4MStream;

constexpr int kW = 1280, kH = 720;

// The capture program as a child: standard output and error are pipes read by
// threads of this process; the test waits on what they have read.
class Capture {
 public:
  // `holdStdout`: nothing reads standard output until ReadStdout.
  Capture(const std::string& display, const std::vector<std::string>& args,
          const std::vector<std::string>& env = {}, bool closeStdout = false,
          bool holdStdout = false) {
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return;
    std::vector<std::string> argv = {QS_NATIVE_CAPTURE_PROGRAM};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> envs = {"DISPLAY=" + display};
    envs.insert(envs.end(), env.begin(), env.end());
    for (char** e = environ; *e; ++e)
      if (std::strncmp(*e, "DISPLAY=", 8) != 0 && std::strncmp(*e, "QS_", 3) != 0)
        envs.emplace_back(*e);
    std::vector<char*> cargs, cenv;
    for (auto& a : argv) cargs.push_back(a.data());
    cargs.push_back(nullptr);
    for (auto& e : envs) cenv.push_back(e.data());
    cenv.push_back(nullptr);
    if (closeStdout) {
      ::close(out[0]);
      out[0] = -1;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
    if (::posix_spawn(&pid_, cargs[0], &actions, &attr, cargs.data(), cenv.data()) != 0) pid_ = -1;
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    if (holdStdout)
      heldOut_ = out[0];
    else if (out[0] >= 0)
      outReader_ = std::thread([this, fd = out[0]] { Drain(fd, out_); });
    errReader_ = std::thread([this, fd = err[0]] { Drain(fd, err_); });
  }
  ~Capture() {
    ReadStdout();
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      Wait();
    }
    if (outReader_.joinable()) outReader_.join();
    if (errReader_.joinable()) errReader_.join();
  }

  // Waits for the child's exit and for both streams' end; its exit status.
  int Wait() {
    ReadStdout();
    if (pid_ > 0) {
      int wstatus = 0;
      ::waitpid(pid_, &wstatus, 0);
      status_ = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
      pid_ = -1;
    }
    if (outReader_.joinable()) outReader_.join();
    if (errReader_.joinable()) errReader_.join();
    return status_;
  }
  void Kill() {
    if (pid_ > 0) ::kill(pid_, SIGTERM);
  }
  // Starts reading a held standard output.
  void ReadStdout() {
    if (heldOut_ < 0) return;
    outReader_ = std::thread([this, fd = heldOut_] { Drain(fd, out_); });
    heldOut_ = -1;
  }

  // Waits until standard error satisfies `done`, or has ended; whether it did.
  bool WaitErr(const std::function<bool(const std::string&)>& done) {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return done(err_) || errEnded_; });
    return done(err_);
  }
  bool WaitErrHas(const std::string& text) {
    return WaitErr([&](const std::string& e) { return e.find(text) != std::string::npos; });
  }
  // Waits until `frames` whole frames are on standard output, or it has ended.
  bool WaitFrames(std::size_t frames) {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return CountFrames(out_) >= frames || outEnded_; });
    return CountFrames(out_) >= frames;
  }

  // Waits until the last whole frame on standard output has `picture` as its
  // planes, or the stream has ended; whether it has.
  bool WaitLastFrame(const std::vector<std::uint8_t>& picture) {
    std::unique_lock lock(mu_);
    auto last = [&] {
      return CountFrames(out_) > 0 && frameSize_ == picture.size() &&
             std::memcmp(out_.data() + countedTo_ - frameSize_, picture.data(), frameSize_) == 0;
    };
    changed_.wait(lock, [&] { return last() || outEnded_; });
    return last();
  }

  std::string Err() {
    std::lock_guard lock(mu_);
    return err_;
  }
  std::string Out() {
    std::lock_guard lock(mu_);
    return out_;
  }
  std::expected<Y4MStream, std::string> Stream() {
    const std::string out = Out();
    return ParseY4M(std::span(reinterpret_cast<const std::uint8_t*>(out.data()), out.size()));
  }

 private:
  void Drain(int fd, std::string& into) {
    char buffer[65536];
    ssize_t n = 0;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR)) {
      if (n <= 0) continue;
      std::lock_guard lock(mu_);
      into.append(buffer, static_cast<std::size_t>(n));
      changed_.notify_all();
    }
    ::close(fd);
    std::lock_guard lock(mu_);
    (&into == &out_ ? outEnded_ : errEnded_) = true;
    changed_.notify_all();
  }

  // Whole frames in a stream's prefix, counted on from where the last count
  // stopped (the stream only grows).
  std::size_t CountFrames(const std::string& out) {
    if (frameSize_ == 0) {
      const std::size_t nl = out.find('\n');
      if (nl == std::string::npos) return 0;
      int w = 0, h = 0;
      std::sscanf(out.substr(0, nl).c_str(), "YUV4MPEG2 W%d H%d", &w, &h);
      frameSize_ = I420FrameSize(w, h);
      countedTo_ = nl + 1;
    }
    for (;;) {
      const std::size_t nl = out.find('\n', countedTo_);
      if (nl == std::string::npos || out.size() - (nl + 1) < frameSize_) break;
      countedTo_ = nl + 1 + frameSize_;
      ++frames_;
    }
    return frames_;
  }

  pid_t pid_ = -1;
  int heldOut_ = -1;
  int status_ = -1;
  std::size_t frameSize_ = 0, countedTo_ = 0, frames_ = 0;
  std::thread outReader_, errReader_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::string out_, err_;
  bool outEnded_ = false, errEnded_ = false;
};

// The I420 planes of a BGRA picture.
std::vector<std::uint8_t> I420Of(const std::vector<std::uint8_t>& bgra, int w, int h) {
  std::vector<std::uint8_t> i420(I420FrameSize(w, h));
  EXPECT_TRUE(ConvertBGRAToI420(bgra, w, h, i420));
  return i420;
}

// Draws a changing picture on its own connection until stopped: each step
// fills the counter's field with the next colour and a rectangle that moves.
class Animator {
 public:
  // `pace`: the time between steps (0: as fast as the server takes them).
  Animator(const std::string& display, std::chrono::microseconds pace = {}, int steps = -1)
      : thread_([this, display, pace, steps] {
          X11Client client(display);
          const auto start = std::chrono::steady_clock::now();
          for (int i = 0; !stop_ && (steps < 0 || i < steps); ++i) {
            client.Fill(0, 0, 96, 48, 0x101010u * static_cast<std::uint32_t>(i % 15 + 1));
            client.Fill(100 + (i * 37) % 1000, 100 + (i * 53) % 500, 40 + i % 50, 30 + i % 40,
                        0x3377ffu ^ (static_cast<std::uint32_t>(i) * 0x010203u));
            client.Sync();
            ++done_;
            if (pace.count() > 0) std::this_thread::sleep_until(start + pace * (i + 1));
          }
          finished_ = true;
        }) {}
  ~Animator() { Stop(); }
  void Stop() {
    stop_ = true;
    Join();
  }
  // Waits until the steps are done.
  void Join() {
    if (thread_.joinable()) thread_.join();
  }
  int Done() const { return done_; }

 private:
  std::atomic<bool> stop_{false}, finished_{false};
  std::atomic<int> done_{0};
  std::thread thread_;
};

// Draws `steps` changes with `draw`, each once the capture has sent the frame
// of the one before (its first frame being the start picture) and no earlier
// than `pace` after the previous one; the times each change was done.
std::vector<std::chrono::steady_clock::time_point> DrawInStep(
    X11Client& client, Capture& capture, int steps, std::chrono::microseconds pace,
    const std::function<void(X11Client&, int)>& draw) {
  std::vector<std::chrono::steady_clock::time_point> done;
  auto next = std::chrono::steady_clock::now();
  for (int i = 0; i < steps; ++i) {
    if (!capture.WaitFrames(static_cast<std::size_t>(i) + 1)) break;
    std::this_thread::sleep_until(next);  // pacing the client, not waiting for the capture
    draw(client, i);
    client.Sync();
    done.push_back(std::chrono::steady_clock::now());
    next = done.back() + pace;
  }
  return done;
}

class CaptureProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    TESTKIT_REQUIRE_XVFB();
    ASSERT_EQ(testing::SharedXvfb().error, "");
    display_ = testing::SharedXvfb().server->Display();
    client_ = testing::SharedXvfb().client.get();
    Clear(0x000000);
  }
  void Clear(std::uint32_t rgb) {
    client_->Fill(0, 0, kW, kH, rgb);
    client_->Sync();
  }
  std::string display_;
  X11Client* client_ = nullptr;
};

TEST_F(CaptureProgram, ThirtyFramesOfAnAnimatedCounterReadByFFprobe) {
  Animator animator(display_);
  Capture capture(display_, {"0", "30"});
  ASSERT_EQ(capture.Wait(), 0) << capture.Err();
  animator.Stop();
  auto stream = capture.Stream();
  ASSERT_TRUE(stream) << stream.error();
  EXPECT_EQ(stream->width, kW);
  EXPECT_EQ(stream->height, kH);
  EXPECT_EQ(stream->frames.size(), 30u);
  EXPECT_NE(capture.Err().find("QS_CAPTURE final raw="), std::string::npos);
  EXPECT_NE(capture.Err().find("sent=30 "), std::string::npos) << capture.Err();

  if (::access("/usr/bin/ffprobe", X_OK) != 0) {
    const char* why = "/usr/bin/ffprobe is missing; run scripts/setup.sh (it installs ffmpeg)";
    if (testkit::RunningInCI()) GTEST_FAIL() << why;
    GTEST_SKIP() << why;
  }
  const std::string file = ::testing::TempDir() + "/capture-" + std::to_string(::getpid()) + ".y4m";
  {
    std::ofstream f(file, std::ios::binary);
    f << capture.Out();
  }
  auto probe = FFprobe(file);
  std::remove(file.c_str());
  EXPECT_EQ(probe["exit"], "0");
  EXPECT_EQ(probe["width"], "1280");
  EXPECT_EQ(probe["height"], "720");
  EXPECT_EQ(probe["pix_fmt"], "yuv420p");
  EXPECT_EQ(probe["nb_read_frames"], "30");
}

TEST_F(CaptureProgram, AStaticFrameIsTheConversionOfTheServersOwnPicture) {
  for (int i = 0; i < 12; ++i)
    client_->Fill(i * 97, i * 53, 200, 150, 0x123456u * static_cast<std::uint32_t>(i + 1));
  client_->Sync();
  const auto expected = I420Of(client_->Screen(0, 0, kW, kH), kW, kH);
  Capture capture(display_, {"0", "1"});
  ASSERT_EQ(capture.Wait(), 0) << capture.Err();
  auto stream = capture.Stream();
  ASSERT_TRUE(stream) << stream.error();
  ASSERT_EQ(stream->frames.size(), 1u);
  EXPECT_TRUE(stream->frames[0].picture == expected);
  EXPECT_EQ(stream->frames[0].damage, "");
}

TEST_F(CaptureProgram, AStaticDesktopGivesOneFrameThenNoneAndNoProbe) {
  Capture capture(display_, {"0"});
  // Two statistics blocks: more than a second of a silent desktop.
  ASSERT_TRUE(capture.WaitErr([](const std::string& e) {
    const auto first = e.find("QS_CAPTURE_TIMING");
    return first != std::string::npos &&
           e.find("QS_CAPTURE_TIMING", first + 1) != std::string::npos;
  })) << capture.Err();
  capture.Kill();
  capture.Wait();
  auto stream = capture.Stream();
  ASSERT_TRUE(stream) << stream.error();
  EXPECT_EQ(stream->frames.size(), 1u);
  const std::string err = capture.Err();
  EXPECT_EQ(err.find("watchdog=1"), std::string::npos) << err;
  EXPECT_NE(err.find("QS_CAPTURE_RATE raw=0.000 submitted=0.000 pointer=0.000 watchdog=0"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("QS_GPU_COMPARE_POLICY checked=0 skipped=0"), std::string::npos);
}

TEST_F(CaptureProgram, TheStatisticsBlockKeepsItsOrderWithItsOptionalLines) {
  const std::vector<std::string> common = {
      "QS_CAPTURE_RATE",  "QS_CAPTURE_DELIVERY", "QS_GPU_COMPARE_POLICY", "QS_CAPTURE_LOOP",
      "QS_CAPTURE_PHASE", "QS_CAPTURE_WATCHDOG", "QS_CAPTURE_CADENCE",    "QS_CAPTURE_TIMING"};
  auto with = [&](std::size_t at, const std::string& line) {
    auto lines = common;
    lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(at), line);
    return lines;
  };
  const struct {
    const char* name;
    std::vector<std::string> env;
    std::vector<std::string> lines;
  } cases[] = {
      {"plain", {}, common},
      {"with the writer", {"QS_STREAM_ASYNC_WRITE=1"}, with(1, "QS_ASYNC_WRITE")},
      {"with damage tags", {"QS_LAB_DAMAGE_HINTS=1"}, with(3, "QS_DAMAGE_HINTS")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Capture capture(display_, {"0"}, c.env);
    ASSERT_TRUE(capture.WaitErrHas("QS_CAPTURE_TIMING")) << capture.Err();
    capture.Kill();
    capture.Wait();
    const std::string err = capture.Err();
    std::istringstream block(err.substr(err.find("QS_CAPTURE_RATE")));
    std::vector<std::string> lines;
    for (std::string line; std::getline(block, line);) {
      lines.push_back(line.substr(0, line.find(' ')));
      if (lines.back() == "QS_CAPTURE_TIMING") break;
    }
    EXPECT_EQ(lines, c.lines) << err;
  }
}

// Every pixel whose Y, or whose 2 x 2 block's U or V, differs from the
// previous frame lies in one of the tag's rectangles.
void ExpectCovered(const testing::Y4MFrame& previous, const testing::Y4MFrame& frame, int index) {
  auto inside = [&](int x, int y) {
    for (const auto& r : frame.rects)
      if (x >= r[0] && x < r[0] + r[2] && y >= r[1] && y < r[1] + r[3]) return true;
    return false;
  };
  const int w = frame.width, h = frame.height;
  int outside = 0;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      if (frame.Y()[static_cast<std::size_t>(y) * w + x] !=
              previous.Y()[static_cast<std::size_t>(y) * w + x] &&
          !inside(x, y))
        ++outside;
  for (int y = 0; y < h / 2; ++y)
    for (int x = 0; x < w / 2; ++x) {
      const std::size_t at = static_cast<std::size_t>(y) * (w / 2) + x;
      if ((frame.U()[at] != previous.U()[at] || frame.V()[at] != previous.V()[at]) &&
          !inside(2 * x, 2 * y) && !inside(2 * x + 1, 2 * y) && !inside(2 * x, 2 * y + 1) &&
          !inside(2 * x + 1, 2 * y + 1))
        ++outside;
    }
  EXPECT_EQ(outside, 0) << "frame " << index << " tag " << frame.damage;
}

TEST_F(CaptureProgram, DamageTagsCoverEveryChangedPixel) {
  constexpr int kSteps = 24;
  // Without the watchdog: a probe, changed or not, leaves the next frame
  // untagged, and the steps' pace is the test's.
  Capture capture(display_, {"0", std::to_string(kSteps + 1)},
                  {"QS_LAB_DAMAGE_HINTS=1", "QS_STREAM_WATCHDOG=0"});
  // Each step one request of two to four rectangles within 640 x 400 (the
  // server may damage their bounding box, which stays below the tag's 60 %).
  DrawInStep(*client_, capture, kSteps, {}, [](X11Client& c, int i) {
    std::vector<std::array<int, 4>> rects = {{0, 0, 96, 48}};
    for (int j = 0; j < i % 3 + 1; ++j)
      rects.push_back(
          {200 + (i * 37 + j * 90) % 300, 100 + j * 100 + (i * 7) % 40, 20 + i % 30, 20 + i % 20});
    c.FillAll(rects, 0x3377ffu ^ (static_cast<std::uint32_t>(i) * 0x010203u));
  });
  ASSERT_EQ(capture.Wait(), 0) << capture.Err();
  auto stream = capture.Stream();
  ASSERT_TRUE(stream) << stream.error();
  ASSERT_EQ(stream->frames.size(), static_cast<std::size_t>(kSteps + 1));
  EXPECT_EQ(stream->frames[0].damage, "");
  for (std::size_t i = 1; i < stream->frames.size(); ++i) {
    EXPECT_NE(stream->frames[i].damage, "") << "frame " << i;
    if (!stream->frames[i].damage.empty())
      ExpectCovered(stream->frames[i - 1], stream->frames[i], static_cast<int>(i));
  }
  EXPECT_NE(capture.Err().find("QS_DAMAGE_HINTS enabled=1 (DXGI to VP9)"), std::string::npos);
}

TEST_F(CaptureProgram, DamageTagsCoverEveryChangedPixelWhileAClientDrawsFreely) {
  // Drawing races the capture here: how many frames carry a tag depends on
  // the machine's pace, but every tag must cover its frame's changes.
  Animator animator(display_, std::chrono::microseconds(6'000));
  Capture capture(display_, {"0", "30"}, {"QS_LAB_DAMAGE_HINTS=1"});
  ASSERT_EQ(capture.Wait(), 0) << capture.Err();
  animator.Stop();
  auto stream = capture.Stream();
  ASSERT_TRUE(stream) << stream.error();
  ASSERT_EQ(stream->frames.size(), 30u);
  EXPECT_EQ(stream->frames[0].damage, "");
  for (std::size_t i = 1; i < stream->frames.size(); ++i)
    if (!stream->frames[i].damage.empty())
      ExpectCovered(stream->frames[i - 1], stream->frames[i], static_cast<int>(i));
}

// The value after `key` in `line` ("key=12.34ms" gives 12.34).
double ValueAfter(const std::string& text, const std::string& key) {
  const auto at = text.find(key);
  return at == std::string::npos ? -1 : std::atof(text.c_str() + at + key.size());
}

std::vector<std::string> Blocks(const std::string& err) {
  std::vector<std::string> blocks;
  std::size_t at = 0;
  while ((at = err.find("QS_CAPTURE_RATE", at)) != std::string::npos) {
    const auto end = err.find("QS_CAPTURE_TIMING", at);
    if (end == std::string::npos) break;
    blocks.push_back(err.substr(at, err.find('\n', end) - at));
    at = end;
  }
  return blocks;
}

TEST_F(CaptureProgram, WatchdogFollowsA60HzCadenceAndProbesAnIdleScreenQuietly) {
  Capture capture(display_, {"0"}, {"QS_STREAM_SOURCE_IDLE_HINTS=1"});
  // A 60 Hz burst, slowed down to the capture's own pace when the machine is
  // too busy for 60 Hz: the cadence the capture estimates is the one the
  // client kept.
  const auto draws =
      DrawInStep(*client_, capture, 60, std::chrono::microseconds(16'667), [](X11Client& c, int i) {
        c.Fill(0, 0, 96, 48, 0x101010u * static_cast<std::uint32_t>(i % 15 + 1));
      });
  ASSERT_EQ(draws.size(), 60u);
  // The capture's window holds the last 16 intervals: the client's cadence is
  // that of its last 16 steps (a busy machine may have slowed the burst in
  // parts, and the estimate follows the recent ones).
  std::vector<double> gaps;
  for (std::size_t i = draws.size() - 16; i < draws.size(); ++i)
    gaps.push_back(std::chrono::duration<double, std::milli>(draws[i] - draws[i - 1]).count());
  std::nth_element(gaps.begin(), gaps.begin() + gaps.size() / 2, gaps.end());
  const double clientCadence = gaps[gaps.size() / 2];
  // The last change sent: by its notify, or by a probe that grabbed it before
  // its notify was read. The block open meanwhile may hold that frame; the
  // idle ones are those after it.
  ASSERT_TRUE(capture.WaitFrames(61)) << capture.Err();
  const std::size_t idleAfter = Blocks(capture.Err()).size() + 1;
  const auto idleFrom = std::chrono::steady_clock::now();
  // Two blocks with probes but no image: the idle screen probed; and the
  // first proof (a probe whose check came late, under load, proves nothing,
  // and a later one does).
  const std::string firstProof = "QS_LAB_SOURCE_IDLE kind=exact-pixels epoch=1 sequence=1 ";
  std::size_t idleBlocks = 0;
  ASSERT_TRUE(capture.WaitErr([&](const std::string& e) {
    idleBlocks = 0;
    const auto blocks = Blocks(e);
    for (std::size_t i = idleAfter; i < blocks.size(); ++i)
      if (ValueAfter(blocks[i], "raw=") == 0 && ValueAfter(blocks[i], "probes=") > 0) ++idleBlocks;
    return idleBlocks >= 2 && e.find(firstProof) != std::string::npos;
  })) << capture.Err();
  const double idleSeconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - idleFrom).count();
  capture.Kill();
  capture.Wait();
  const auto blocks = Blocks(capture.Err());
  const std::string& last = blocks.back();
  const double estimated = ValueAfter(last, "estimated=");
  const double threshold = ValueAfter(last, "threshold=");
  // About 16.7 ms on a machine that keeps up with 60 Hz. The capture times
  // each image when it sees it, so on a machine too busy for 60 Hz (the burst
  // slowed by more than a fifth, as under a sanitizer with every core taken)
  // the intervals it sees are the client's stalls and catch-ups together with
  // its own late reads: their median may then fall on either side of the
  // client's mean pace, and only the window's 4 x median bound holds.
  if (clientCadence <= 1.2 * 16.667) {
    EXPECT_NEAR(estimated, clientCadence, 0.25 * clientCadence + 2) << last;
  } else {
    EXPECT_GT(estimated, 0) << last;
    EXPECT_LE(estimated, 4 * clientCadence + 2) << last;
  }
  EXPECT_NEAR(threshold, estimated * 1.1, 0.02) << last;
  std::uint32_t firstProbes = 0, lastProbes = 0;
  bool seenIdle = false;
  for (std::size_t i = idleAfter; i < blocks.size(); ++i) {
    const std::string& b = blocks[i];
    if (ValueAfter(b, "raw=") != 0) continue;
    // An idle interval: its probes found nothing new and sent nothing.
    EXPECT_EQ(ValueAfter(b, "submitted="), 0) << b;
    EXPECT_LE(ValueAfter(b, "probes="), 6.0) << b;  // 200 ms apart: 5 per second and one more
    const auto probes = static_cast<std::uint32_t>(ValueAfter(b, "watchdog="));
    if (!seenIdle) firstProbes = probes;
    seenIdle = true;
    lastProbes = probes;
  }
  // The probes proved the idle picture.
  EXPECT_NE(capture.Err().find(firstProof), std::string::npos) << capture.Err();
  // Load can only make probes later, never more frequent.
  EXPECT_LE(lastProbes - firstProbes, 5.0 * idleSeconds + 1) << capture.Err();
}

struct SharedSwitch {
  explicit SharedSwitch(std::string n, off_t size = 4) : name(std::move(n)) {
    fd = ::shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    if (fd >= 0 && size > 0 && ::ftruncate(fd, size) == 0)
      value = static_cast<std::uint32_t*>(
          ::mmap(nullptr, 4, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
  }
  ~SharedSwitch() {
    if (value && value != MAP_FAILED) ::munmap(value, 4);
    if (fd >= 0) ::close(fd);
    ::shm_unlink(name.c_str());
  }
  void Set(std::uint32_t v) { std::atomic_ref<std::uint32_t>(*value).store(v); }
  std::string name;
  int fd = -1;
  std::uint32_t* value = nullptr;
};

TEST_F(CaptureProgram, CursorSwitchSendsAFrameWithThePointerAndOneWithout) {
  Clear(0x808080);
  client_->Warp(400, 300);
  SharedSwitch cursor("/qs-native-capture-test-" + std::to_string(::getpid()));
  ASSERT_NE(cursor.value, nullptr);
  ASSERT_NE(cursor.value, MAP_FAILED);
  // With damage tags on: no frame with the pointer drawn, nor the first one
  // after it, carries one.
  Capture capture(display_, {"0", "3", cursor.name}, {"QS_LAB_DAMAGE_HINTS=1"});
  ASSERT_TRUE(capture.WaitFrames(1)) << capture.Err();
  cursor.Set(1);
  ASSERT_TRUE(capture.WaitFrames(2)) << capture.Err();
  cursor.Set(0);
  ASSERT_EQ(capture.Wait(), 0) << capture.Err();
  auto stream = capture.Stream();
  ASSERT_TRUE(stream) << stream.error();
  ASSERT_EQ(stream->frames.size(), 3u);
  const auto& plain = stream->frames[0].picture;
  const auto& drawn = stream->frames[1].picture;
  EXPECT_TRUE(stream->frames[2].picture == plain);
  for (const auto& frame : stream->frames) EXPECT_EQ(frame.damage, "");
  // The pointer's pixels differ near the warp position, and only there.
  int near = 0, far = 0;
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) {
      const std::size_t at = static_cast<std::size_t>(y) * kW + x;
      if (plain[at] == drawn[at]) continue;
      (std::abs(x - 400) <= 64 && std::abs(y - 300) <= 64 ? near : far)++;
    }
  EXPECT_GT(near, 0);
  EXPECT_EQ(far, 0);
}

TEST_F(CaptureProgram, TwoMonitorsOnOneScreen) {
  client_->Fill(0, 0, 640, 720, 0xff0000);
  client_->Fill(640, 0, 640, 720, 0x00ff00);
  client_->Fill(700, 100, 50, 50, 0x0000ff);
  client_->Sync();
  const auto monitors = client_->SetMonitors({{0, 0, 640, 720}, {640, 0, 640, 720}});
  ASSERT_GE(monitors.size(), 2u);
  ASSERT_EQ(monitors[1], (std::array<int, 4>{640, 0, 640, 720}));
  const auto expected = I420Of(client_->Screen(640, 0, 640, 720), 640, 720);
  Capture capture(display_, {"1", "1"});
  const int status = capture.Wait();
  client_->SetMonitors({});
  ASSERT_EQ(status, 0) << capture.Err();
  auto stream = capture.Stream();
  ASSERT_TRUE(stream) << stream.error();
  EXPECT_EQ(stream->width, 640);
  ASSERT_EQ(stream->frames.size(), 1u);
  EXPECT_TRUE(stream->frames[0].picture == expected);
  EXPECT_NE(capture.Err().find("desktop=640x720 origin=640,0 surface=640x720"), std::string::npos)
      << capture.Err();
}

TEST_F(CaptureProgram, FrameLimitThreeEndsAfterTheThirdFrameOfAMostlyStaticDesktop) {
  Capture capture(display_, {"0", "3"});
  ASSERT_TRUE(capture.WaitFrames(1));
  client_->Fill(10, 10, 20, 20, 0xffffff);
  client_->Sync();
  ASSERT_TRUE(capture.WaitFrames(2));
  client_->Fill(50, 50, 20, 20, 0xffffff);
  client_->Sync();
  EXPECT_EQ(capture.Wait(), 0) << capture.Err();
  auto stream = capture.Stream();
  ASSERT_TRUE(stream) << stream.error();
  EXPECT_EQ(stream->frames.size(), 3u);
  EXPECT_NE(capture.Err().find("QS_CAPTURE final raw=3 sent=3 "), std::string::npos)
      << capture.Err();
}

// One refused or failed run: its arguments, environment and server, and what
// it must show.
struct Refusal {
  const char* name;
  std::vector<std::string> args;
  std::vector<std::string> env;
  int status;
  std::string errHas;  // empty: nothing on standard error
  bool header;         // whether the stream's header was written
  bool animate = false;
};

TEST_F(CaptureProgram, StatusesOfRefusedAndSwitchedRuns) {
  const std::string missing = "/qs-native-capture-missing-" + std::to_string(::getpid());
  // An object too small for the switch: mapping it would let the first read
  // end the process.
  SharedSwitch empty("/qs-native-capture-empty-" + std::to_string(::getpid()), 0);
  const Refusal cases[] = {
      {"index 17", {"17"}, {}, 2, "", false},
      {"index -1", {"-1"}, {}, 2, "", false},
      {"negative limit", {"0", "-1"}, {}, 2, "", false},
      {"index past the monitors", {"1"}, {}, 5, "native capture error 0x80070057\n", false},
      {"no display", {"0"}, {"DISPLAY="}, 3, "", false},
      {"missing cursor object",
       {"0", "1", missing},
       {},
       2,
       "native cursor mapping unavailable: 2\n",
       false},
      {"cursor object smaller than 4 bytes",
       {"0", "1", empty.name},
       {},
       2,
       "native cursor mapping view unavailable: 22\n",
       false},
      {"watchdog eight zeros",
       {"0", "1"},
       {"QS_STREAM_WATCHDOG=00000000"},
       0,
       "QS_WATCHDOG enabled=1\n",
       true},
      {"watchdog 0", {"0", "1"}, {"QS_STREAM_WATCHDOG=0"}, 0, "QS_WATCHDOG enabled=0\n", true},
      {"percent 99",
       {"0", "1"},
       {"QS_STREAM_WATCHDOG_PERCENT=99"},
       0,
       "QS_WATCHDOG threshold_percent=110\n",
       true},
      {"percent 501",
       {"0", "1"},
       {"QS_STREAM_WATCHDOG_PERCENT=501"},
       0,
       "QS_WATCHDOG threshold_percent=110\n",
       true},
      {"percent 500",
       {"0", "1"},
       {"QS_STREAM_WATCHDOG_PERCENT=500"},
       0,
       "QS_WATCHDOG threshold_percent=500\n",
       true},
      {"async write with a limit",
       {"0", "5"},
       {"QS_STREAM_ASYNC_WRITE=1"},
       0,
       "QS_ASYNC_WRITE enabled=0 max_pending=1\n",
       true,
       true},
      {"async write without a limit turns tags off",
       {"0", "0", ""},
       {"QS_STREAM_ASYNC_WRITE=1", "QS_LAB_DAMAGE_HINTS=1"},
       -1,
       "QS_ASYNC_WRITE enabled=1 max_pending=1\nQS_DAMAGE_HINTS enabled=0 (DXGI to VP9)\n",
       true},
      {"the writer writes the static desktop's one frame",
       {"0"},
       {"QS_STREAM_ASYNC_WRITE=1"},
       -1,
       "QS_ASYNC_WRITE written=1 replaced=0 ",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<Animator> animator;
    if (c.animate) animator = std::make_unique<Animator>(display_);
    std::vector<std::string> env = c.env;
    std::string display = display_;
    if (!env.empty() && env[0] == "DISPLAY=") display = "", env.erase(env.begin());
    Capture capture(display, c.args, env);
    if (c.status < 0) {
      // A run without an end: its start-up lines are what counts.
      ASSERT_TRUE(capture.WaitErrHas(c.errHas)) << capture.Err();
      capture.Kill();
      capture.Wait();
      continue;
    }
    EXPECT_EQ(capture.Wait(), c.status) << capture.Err();
    if (c.errHas.empty())
      EXPECT_EQ(capture.Err(), "");
    else
      EXPECT_NE(capture.Err().find(c.errHas), std::string::npos) << capture.Err();
    if (c.header)
      EXPECT_TRUE(capture.Out().starts_with("YUV4MPEG2 W1280 H720 F60:1 Ip A0:0 C420\n"));
    else
      EXPECT_EQ(capture.Out(), "");
  }
}

TEST_F(CaptureProgram, AClosedReaderEndsTheRunWithEFail) {
  Capture capture(display_, {"0"}, {}, /*closeStdout=*/true);
  EXPECT_EQ(capture.Wait(), 5);
  EXPECT_NE(capture.Err().find("native capture error 0x80004005\n"), std::string::npos)
      << capture.Err();
}

TEST_F(CaptureProgram, ScreensThePipelineCannotTakeAreRefused) {
  for (const char* screen : {"1365x767x24", "1366x767x24", "1280x720x16"}) {
    SCOPED_TRACE(screen);
    auto server = testkit::XvfbServer::Start(screen);
    ASSERT_TRUE(server) << server.error();
    Capture capture((*server)->Display(), {"0", "1"});
    EXPECT_EQ(capture.Wait(), 5);
    EXPECT_NE(capture.Err().find("native capture error 0x80070057\n"), std::string::npos)
        << capture.Err();
    EXPECT_EQ(capture.Out(), "");
  }
}

TEST_F(CaptureProgram, ALostServerEndsTheRunWithAccessLost) {
  auto server = testkit::XvfbServer::Start("640x480x24");
  ASSERT_TRUE(server) << server.error();
  Capture capture((*server)->Display(), {"0"});
  ASSERT_TRUE(capture.WaitFrames(1)) << capture.Err();
  (*server)->Stop();
  EXPECT_EQ(capture.Wait(), 5);
  EXPECT_NE(capture.Err().find("native capture error 0x887a0026\n"), std::string::npos)
      << capture.Err();
}

// The server dies under a run whose writer still holds frames (nothing reads
// the stream, so the first frame, larger than the pipe, is still being
// written and the second waits behind it): the loop ends the ordinary way,
// with its final line, and the writer then writes both frames whole.
TEST_F(CaptureProgram, ALostServerEndsTheRunWithItsFinalLineAndTheLastFrameWhole) {
  constexpr int w = 640, h = 480;
  // No reset when the last client leaves: the drawing is done on connections
  // closed before the server goes (a client of a dead server would end this
  // process when it closes).
  auto server = testkit::XvfbServer::Start("640x480x24", {"-noreset"});
  ASSERT_TRUE(server) << server.error();
  const std::string display = (*server)->Display();
  auto draw = [&](int x, int y, int dw, int dh, std::uint32_t rgb) {
    X11Client client(display);
    client.Fill(x, y, dw, dh, rgb);
    client.Sync();
    return I420Of(client.Screen(0, 0, w, h), w, h);
  };
  const auto first = draw(0, 0, w, h, 0x204080);
  Capture capture(display, {"0"}, {"QS_STREAM_ASYNC_WRITE=1"}, false, true);
  // The first statistics block follows the first frame's submission.
  ASSERT_TRUE(capture.WaitErrHas("QS_CAPTURE_TIMING")) << capture.Err();
  const std::size_t before = Blocks(capture.Err()).size();
  const auto second = draw(100, 100, 200, 100, 0xff8800);
  // A later block that acquired an image: the change was submitted.
  ASSERT_TRUE(capture.WaitErr([&](const std::string& e) {
    const auto blocks = Blocks(e);
    for (std::size_t i = before; i < blocks.size(); ++i)
      if (ValueAfter(blocks[i], "acquired=") > 0) return true;
    return false;
  })) << capture.Err();
  (*server)->Stop();
  ASSERT_TRUE(capture.WaitErrHas("QS_CAPTURE final ")) << capture.Err();
  capture.ReadStdout();
  EXPECT_EQ(capture.Wait(), 5);
  const std::string err = capture.Err();
  EXPECT_NE(err.find(" sent=2 watchdog=0 pointer=0 result=0x887a0026\n"
                     "native capture error 0x887a0026\n"),
            std::string::npos)
      << err;
  auto stream = capture.Stream();
  ASSERT_TRUE(stream) << stream.error();
  ASSERT_EQ(stream->frames.size(), 2u);
  EXPECT_TRUE(stream->frames[0].picture == first);
  EXPECT_TRUE(stream->frames[1].picture == second);
}

// Little-endian fields of X protocol bytes (Xlib sends least significant
// byte first here).
std::size_t U16(const std::string& b, std::size_t at) {
  return static_cast<std::size_t>(static_cast<std::uint8_t>(b[at])) |
         static_cast<std::size_t>(static_cast<std::uint8_t>(b[at + 1])) << 8;
}
std::size_t U32(const std::string& b, std::size_t at) { return U16(b, at) | U16(b, at + 2) << 16; }

// The size of the first whole unit a client sent: the setup, then requests;
// 0 while it has not all arrived.
std::size_t ClientUnitSize(const std::string& pending, bool setupDone) {
  std::size_t size = 0;
  if (!setupDone) {
    if (pending.size() < 12) return 0;
    size = 12 + (U16(pending, 6) + 3) / 4 * 4 + (U16(pending, 8) + 3) / 4 * 4;
  } else {
    if (pending.size() < 4) return 0;
    size = U16(pending, 2) * 4;
    if (size == 0) {  // BIG-REQUESTS
      if (pending.size() < 8) return 0;
      size = U32(pending, 4) * 4;
    }
  }
  return pending.size() < size ? 0 : size;
}

// A connection to the X server's own socket at `path`; -1 when refused.
int ConnectToServerSocket(const std::string& path) {
  const int server = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un u{};
  u.sun_family = AF_UNIX;
  std::snprintf(u.sun_path, sizeof u.sun_path, "%s", path.c_str());
  if (::connect(server, reinterpret_cast<sockaddr*>(&u), sizeof u) != 0) {
    ::close(server);
    return -1;
  }
  return server;
}

// Stands between one client and a server: a loopback TCP display (port
// 6000 + N, N chosen by the kernel) relayed to the server's own socket. It
// reads the client's requests and, at the first MIT-SHM attach, notes whether
// the segment is already marked for removal and then drops both connections,
// as a server that dies in the attach's round trip does.
class AttachCutter {
 public:
  AttachCutter(const std::string& serverDisplay, int shmOpcode)
      : serverPath_("/tmp/.X11-unix/X" + serverDisplay.substr(1)), opcode_(shmOpcode) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listener_, 1) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0 ||
        ntohs(a.sin_port) <= 6000)
      return;
    display_ = "127.0.0.1:" + std::to_string(ntohs(a.sin_port) - 6000);
    thread_ = std::thread([this] { Run(); });
  }
  ~AttachCutter() {
    ::shutdown(listener_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(listener_);
  }
  // Empty when no port above 6000 could be had.
  const std::string& Display() const { return display_; }
  // Waits for the relay's end: the attached segment (-1: none seen) and
  // whether it was marked for removal when the attach reached the server.
  std::pair<int, bool> Seen() {
    if (thread_.joinable()) thread_.join();
    return {shmid_, markedAtAttach_};
  }

 private:
  void Run() {
    const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) return;
    const int server = ConnectToServerSocket(serverPath_);
    if (server < 0) {
      ::close(client);
      return;
    }
    std::thread replies([&] {
      char b[65536];
      ssize_t n = 0;
      while ((n = ::read(server, b, sizeof b)) > 0)
        if (::send(client, b, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) break;
      ::shutdown(client, SHUT_RDWR);
    });
    std::string pending;
    bool setupDone = false;
    char b[65536];
    ssize_t n = 0;
    while (shmid_ < 0 && (n = ::read(client, b, sizeof b)) > 0) {
      pending.append(b, static_cast<std::size_t>(n));
      // Forward whole units only.
      for (;;) {
        const std::size_t size = ClientUnitSize(pending, setupDone);
        if (size == 0) break;
        if (setupDone && static_cast<std::uint8_t>(pending[0]) == opcode_ && pending[1] == 1) {
          // ShmAttach: segment id at offset 8.
          shmid_ = static_cast<int>(U32(pending, 8));
          shmid_ds ds{};
          markedAtAttach_ = ::shmctl(shmid_, IPC_STAT, &ds) == 0 && (ds.shm_perm.mode & SHM_DEST);
          break;
        }
        if (::send(server, pending.data(), size, MSG_NOSIGNAL) != static_cast<ssize_t>(size)) break;
        pending.erase(0, size);
        setupDone = true;
      }
    }
    ::shutdown(server, SHUT_RDWR);
    ::shutdown(client, SHUT_RDWR);
    replies.join();
    ::close(client), ::close(server);
  }

  std::string serverPath_;
  int opcode_;
  int listener_ = -1;
  std::string display_;
  std::thread thread_;
  int shmid_ = -1;
  bool markedAtAttach_ = false;
};

TEST_F(CaptureProgram, AServerLostWhileTheSegmentIsAttachedLeavesNoSegment) {
  int opcode = 0, event = 0, error = 0;
  ASSERT_TRUE(XQueryExtension(client_->display(), "MIT-SHM", &opcode, &event, &error));
  AttachCutter cutter(display_, opcode);
  ASSERT_NE(cutter.Display(), "");
  Capture capture(cutter.Display(), {"0"});
  EXPECT_EQ(capture.Wait(), 5) << capture.Err();
  EXPECT_NE(capture.Err().find("native capture error 0x887a0026\n"), std::string::npos)
      << capture.Err();
  const auto [shmid, marked] = cutter.Seen();
  ASSERT_GE(shmid, 0) << capture.Err();
  // Marked before the server could attach it: the process's end removed it.
  EXPECT_TRUE(marked);
  shmid_ds ds{};
  const bool left = ::shmctl(shmid, IPC_STAT, &ds) == 0;
  EXPECT_FALSE(left);
  if (left) ::shmctl(shmid, IPC_RMID, nullptr);
}

// Stands between the capture and the server on a display of its own (an
// abstract socket ":N", which the client library tries first). At the first
// reply to a request sent after the client's first DamageSubtract it holds
// the server's bytes, runs `draw` (which draws on its own connection and
// waits until the server has done it), reads on until the DamageNotify that
// drawing raised, and passes the reply and the notify on in one piece: a
// change drawn after the subtract whose notify arrives together with a reply.
class SubtractRelay {
 public:
  SubtractRelay(const std::string& serverDisplay, int damageOpcode, int damageEvent,
                std::function<void()> draw)
      : serverPath_("/tmp/.X11-unix/X" + serverDisplay.substr(1)),
        opcode_(damageOpcode),
        event_(damageEvent),
        draw_(std::move(draw)) {
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    for (int n = 700; n < 1000 && display_.empty(); ++n) {
      sockaddr_un u{};
      u.sun_family = AF_UNIX;
      const std::string path = "/tmp/.X11-unix/X" + std::to_string(n);
      std::memcpy(u.sun_path + 1, path.data(), path.size());
      const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + path.size());
      if (::bind(listener_, reinterpret_cast<sockaddr*>(&u), len) == 0)
        display_ = ":" + std::to_string(n);
    }
    if (display_.empty() || ::listen(listener_, 1) != 0) {
      display_.clear();
      return;
    }
    thread_ = std::thread([this] { Run(); });
  }
  ~SubtractRelay() {
    ::shutdown(listener_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(listener_);
  }
  // Empty when no display number could be had.
  const std::string& Display() const { return display_; }
  // Whether the drawing was done and its notify passed on with the reply.
  bool Held() const { return held_; }

 private:
  void Run() {
    const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) return;
    const int server = ConnectToServerSocket(serverPath_);
    if (server < 0) {
      ::close(client);
      return;
    }
    std::thread replies([&] { Replies(server, client); });
    // Requests: the setup, then whole requests counted for their sequence
    // numbers.
    std::string pending;
    bool setupDone = false;
    std::size_t sequence = 0;
    char b[65536];
    ssize_t n = 0;
    while ((n = ::read(client, b, sizeof b)) > 0) {
      pending.append(b, static_cast<std::size_t>(n));
      for (;;) {
        const std::size_t size = ClientUnitSize(pending, setupDone);
        if (size == 0) break;
        if (setupDone) ++sequence;
        const bool subtract =
            setupDone && static_cast<std::uint8_t>(pending[0]) == opcode_ && pending[1] == 3;
        if (subtract && subtractSequence_ < 0) subtractSequence_ = static_cast<int>(sequence);
        if (::send(server, pending.data(), size, MSG_NOSIGNAL) != static_cast<ssize_t>(size)) break;
        pending.erase(0, size);
        setupDone = true;
      }
    }
    ::shutdown(server, SHUT_RDWR);
    ::shutdown(client, SHUT_RDWR);
    replies.join();
    ::close(client), ::close(server);
  }

  // The server's bytes: the setup reply, then 32-byte units (replies and
  // generic events with their extra length).
  void Replies(int server, int client) {
    std::string pending, out;
    bool setupDone = false, holding = false;
    char b[65536];
    ssize_t n = 0;
    while ((n = ::read(server, b, sizeof b)) > 0) {
      pending.append(b, static_cast<std::size_t>(n));
      for (;;) {
        std::size_t size = 0;
        if (!setupDone) {
          if (pending.size() < 8) break;
          size = 8 + U16(pending, 6) * 4;
        } else {
          if (pending.size() < 32) break;
          const auto type = static_cast<std::uint8_t>(pending[0]) & 0x7f;
          size = 32 + (type == 1 || type == GenericEvent ? U32(pending, 4) * 4 : 0);
        }
        if (pending.size() < size) break;
        const auto type = static_cast<std::uint8_t>(pending[0]) & 0x7f;
        const int after = subtractSequence_;
        if (setupDone && !holding && !held_ && type == 1 && after >= 0 &&
            static_cast<std::int16_t>(U16(pending, 2) - static_cast<std::size_t>(after)) > 0) {
          // The subtract is done: what is drawn now is drawn after it.
          holding = true;
          draw_();
        }
        out.append(pending, 0, size);
        pending.erase(0, size);
        if (holding && setupDone && type == event_ + XDamageNotify) holding = false, held_ = true;
        setupDone = true;
      }
      if (!holding && !out.empty()) {
        if (::send(client, out.data(), out.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(out.size()))
          break;
        out.clear();
      }
    }
    ::shutdown(client, SHUT_RDWR);
  }

  std::string serverPath_;
  int opcode_, event_;
  std::function<void()> draw_;
  int listener_ = -1;
  std::string display_;
  std::thread thread_;
  std::atomic<int> subtractSequence_{-1};
  std::atomic<bool> held_{false};
};

// A change drawn right after the start-up's subtract, whose notify arrives
// with a reply the start-up waits for, is not lost: the damage is taken
// again and a change drawn after the first frame is sent.
TEST_F(CaptureProgram, AChangeDrawnAsTheDuplicationStartsKeepsTheNotifiesComing) {
  int opcode = 0, event = 0, error = 0;
  ASSERT_TRUE(XQueryExtension(client_->display(), "DAMAGE", &opcode, &event, &error));
  X11Client drawer(display_);
  ASSERT_TRUE(drawer.ok());
  SubtractRelay relay(display_, opcode, event, [&] {
    drawer.Fill(200, 200, 80, 60, 0x40c020);
    drawer.Sync();
  });
  ASSERT_NE(relay.Display(), "");
  Capture capture(relay.Display(), {"0", "2"});
  ASSERT_TRUE(capture.WaitFrames(1)) << capture.Err();
  EXPECT_TRUE(relay.Held());
  client_->Fill(600, 300, 120, 90, 0xc04020);
  client_->Sync();
  const auto expected = I420Of(client_->Screen(0, 0, kW, kH), kW, kH);
  // Without a notify for the change the run would wait for ever: bounded
  // here so that the fault fails the test.
  std::mutex mu;
  std::condition_variable cv;
  bool ended = false;
  std::thread guard([&] {
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, std::chrono::seconds(60), [&] { return ended; })) capture.Kill();
  });
  const int status = capture.Wait();
  {
    std::lock_guard lock(mu);
    ended = true;
  }
  cv.notify_all();
  guard.join();
  EXPECT_EQ(status, 0) << capture.Err();
  auto stream = capture.Stream();
  ASSERT_TRUE(stream) << stream.error();
  ASSERT_EQ(stream->frames.size(), 2u) << capture.Err();
  EXPECT_TRUE(stream->frames[1].picture == expected);
}

// The totals of the comparison policy lines so far.
std::pair<unsigned, unsigned> PolicyTotals(const std::string& err) {
  unsigned checked = 0, skipped = 0;
  for (std::size_t at = err.find("QS_GPU_COMPARE_POLICY "); at != std::string::npos;
       at = err.find("QS_GPU_COMPARE_POLICY ", at + 1)) {
    unsigned c = 0, k = 0;
    if (std::sscanf(err.c_str() + at, "QS_GPU_COMPARE_POLICY checked=%u skipped=%u", &c, &k) == 2)
      checked += c, skipped += k;
  }
  return {checked, skipped};
}

// An environment in which EGL finds no driver at all.
const std::string kNoEGLDriver = "__EGL_VENDOR_LIBRARY_FILENAMES=/nonexistent/egl_vendor.json";

TEST_F(CaptureProgram, SwitchesSelectTheGPUObjectsAndEveryPathGivesTheSamePicture) {
  NATIVECAPTURE_REQUIRE_GPU();
  struct Case {
    const char* name;
    std::vector<std::string> env;
    const char* conversion;
    const char* compare;
  };
  const char* const cpuConversion = "QS_GPU_CONVERSION available=0 backend=CPU-I420\n";
  const char* const gpuConversion = "QS_GPU_CONVERSION available=1 backend=D3D11-compute-I420\n";
  const char* const cpuCompare = "QS_GPU_COMPARE available=0 exact=RGB adaptive=1\n";
  const char* const gpuCompare = "QS_GPU_COMPARE available=1 exact=RGB adaptive=1\n";
  // The run's default device: on a software one the comparator runs only
  // when asked for by QS_STREAM_GPU_COMPARE; a hardware one takes it unless
  // switched off.
  const auto device = GPUDevice::Open(GPUDeviceKind::kDefault);
  ASSERT_NE(device, nullptr);
  const char* const leftOn = device->Software() ? cpuCompare : gpuCompare;
  const Case cases[] = {
      {"defaults", {}, cpuConversion, leftOn},
      {"GPU compare asked for", {"QS_STREAM_GPU_COMPARE=1"}, cpuConversion, gpuCompare},
      {"compute colour", {"QS_STREAM_COMPUTE_COLOR=1"}, gpuConversion, leftOn},
      {"compute colour, GPU compare asked for",
       {"QS_STREAM_COMPUTE_COLOR=1", "QS_STREAM_GPU_COMPARE=1"},
       gpuConversion,
       gpuCompare},
      {"compute colour, CPU colour present",
       {"QS_STREAM_COMPUTE_COLOR=1", "QS_STREAM_CPU_COLOR=", "QS_STREAM_GPU_COMPARE=1"},
       cpuConversion,
       gpuCompare},
      {"compute colour 0",
       {"QS_STREAM_COMPUTE_COLOR=0", "QS_STREAM_GPU_COMPARE=1"},
       cpuConversion,
       gpuCompare},
      {"CPU compare present",
       {"QS_STREAM_CPU_COMPARE=", "QS_STREAM_GPU_COMPARE=1"},
       cpuConversion,
       cpuCompare},
      {"GPU compare 0", {"QS_STREAM_GPU_COMPARE=0"}, cpuConversion, cpuCompare},
      {"GPU compare eight zeros", {"QS_STREAM_GPU_COMPARE=00000000"}, cpuConversion, leftOn},
      {"compute colour without a GPU compare",
       {"QS_STREAM_COMPUTE_COLOR=1", "QS_STREAM_GPU_COMPARE=0"},
       gpuConversion,
       cpuCompare},
      {"no EGL driver",
       {kNoEGLDriver, "QS_STREAM_COMPUTE_COLOR=1", "QS_STREAM_GPU_COMPARE=1"},
       cpuConversion,
       cpuCompare},
  };
  for (int i = 0; i < 12; ++i)
    client_->Fill(i * 97, i * 53, 200, 150, 0x123456u * static_cast<std::uint32_t>(i + 1));
  client_->Sync();
  const auto expected = I420Of(client_->Screen(0, 0, kW, kH), kW, kH);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Capture capture(display_, {"0", "1"}, c.env);
    ASSERT_EQ(capture.Wait(), 0) << capture.Err();
    const std::string err = capture.Err();
    EXPECT_NE(err.find(std::string(c.conversion) + c.compare + "QS_BUFFER_SWAP"), std::string::npos)
        << err;
    auto stream = capture.Stream();
    ASSERT_TRUE(stream) << stream.error();
    ASSERT_EQ(stream->frames.size(), 1u);
    EXPECT_TRUE(stream->frames[0].picture == expected);
  }
}

TEST_F(CaptureProgram, ComputeColourNeedsAWidthOfAMultipleOfFour) {
  NATIVECAPTURE_REQUIRE_GPU();
  client_->Fill(0, 0, 640, 720, 0x336699);
  client_->Sync();
  // The shared server keeps the monitor for the tests that follow unless it
  // goes on every way out.
  struct Monitors {
    X11Client* client;
    ~Monitors() { client->SetMonitors({}); }
  } reset{client_};
  const auto monitors = client_->SetMonitors({{2, 0, 1278, 720}});
  ASSERT_FALSE(monitors.empty());
  ASSERT_EQ(monitors[0], (std::array<int, 4>{2, 0, 1278, 720}));
  const auto expected = I420Of(client_->Screen(2, 0, 1278, 720), 1278, 720);
  Capture capture(display_, {"0", "1"}, {"QS_STREAM_COMPUTE_COLOR=1", "QS_STREAM_GPU_COMPARE=1"});
  ASSERT_EQ(capture.Wait(), 0) << capture.Err();
  EXPECT_NE(capture.Err().find("QS_GPU_CONVERSION available=0 backend=CPU-I420\n"
                               "QS_GPU_COMPARE available=1 exact=RGB adaptive=1\n"),
            std::string::npos)
      << capture.Err();
  auto stream = capture.Stream();
  ASSERT_TRUE(stream) << stream.error();
  ASSERT_EQ(stream->frames.size(), 1u);
  EXPECT_TRUE(stream->frames[0].picture == expected);
}

// A converter announced as ready converts the desktop images itself, with or
// without the comparator: the CPU converts none of them.
TEST_F(CaptureProgram, TheAnnouncedConverterConvertsTheDesktopImages) {
  NATIVECAPTURE_REQUIRE_GPU();
  struct Case {
    const char* name;
    std::vector<std::string> env;
    bool onGPU;
  };
  const Case cases[] = {
      {"compute colour with the comparator",
       {"QS_STREAM_COMPUTE_COLOR=1", "QS_STREAM_GPU_COMPARE=1"},
       true},
      {"compute colour without the comparator",
       {"QS_STREAM_COMPUTE_COLOR=1", "QS_STREAM_CPU_COMPARE="},
       true},
      {"CPU colour", {}, false},
  };
  client_->Fill(40, 30, 300, 200, 0x8844cc);
  client_->Sync();
  const auto expected = I420Of(client_->Screen(0, 0, kW, kH), kW, kH);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Capture capture(display_, {"0"}, c.env);
    // The first statistics block covers the first frame.
    ASSERT_TRUE(capture.WaitErrHas("QS_CAPTURE_TIMING")) << capture.Err();
    capture.Kill();
    capture.Wait();
    const auto blocks = Blocks(capture.Err());
    ASSERT_FALSE(blocks.empty()) << capture.Err();
    const std::string& first = blocks.front();
    EXPECT_NE(capture.Err().find(c.onGPU ? "available=1 backend=D3D11-compute-I420\n"
                                         : "available=0 backend=CPU-I420\n"),
              std::string::npos);
    ASSERT_GE(ValueAfter(first, "write="), 0) << first;
    if (c.onGPU) {
      EXPECT_EQ(ValueAfter(first, "cpu_convert="), 0) << first;
      EXPECT_GT(ValueAfter(first, "gpu_convert="), 0) << first;
    } else {
      EXPECT_GT(ValueAfter(first, "cpu_convert="), 0) << first;
      EXPECT_EQ(ValueAfter(first, "gpu_convert="), 0) << first;
    }
    EXPECT_EQ(capture.Err().find("runtime fallback"), std::string::npos) << capture.Err();
    auto stream = capture.Stream();
    ASSERT_TRUE(stream) << stream.error();
    ASSERT_EQ(stream->frames.size(), 1u);
    EXPECT_TRUE(stream->frames[0].picture == expected);
  }
}

// Each change drawn as soon as the frame of the one before was sent: every
// change reaches the stream, in order, whether the comparator checked the
// picture or the adaptive rule let it pass as changed, and an outside reader
// takes the stream.
TEST_F(CaptureProgram, EveryChangeIsSentWhileTheGPUComparatorChecks) {
  NATIVECAPTURE_REQUIRE_GPU();
  const std::vector<std::vector<std::string>> envs = {
      {"QS_STREAM_GPU_COMPARE=1"},
      {"QS_STREAM_GPU_COMPARE=1", "QS_STREAM_COMPUTE_COLOR=1"},
      {"QS_STREAM_GPU_COMPARE=1", "QS_STREAM_COMPUTE_COLOR=1", "QS_STREAM_ASYNC_WRITE=1"}};
  for (const auto& env : envs) {
    std::string trace = "comparator";
    for (const auto& e : env) trace += " " + e;
    SCOPED_TRACE(trace);
    Clear(0x000000);
    std::vector<std::vector<std::uint8_t>> expected = {
        I420Of(client_->Screen(0, 0, kW, kH), kW, kH)};
    Capture capture(display_, {"0"}, env);
    ASSERT_TRUE(capture.WaitLastFrame(expected.back())) << capture.Err();
    constexpr int kSteps = 24;
    for (int i = 0; i < kSteps; ++i) {
      client_->Fill((i * 53) % 1200, (i * 29) % 680, 80, 40,
                    0x102030u * static_cast<std::uint32_t>(i + 1));
      expected.push_back(I420Of(client_->Screen(0, 0, kW, kH), kW, kH));
      ASSERT_TRUE(capture.WaitLastFrame(expected.back())) << "step " << i << "\n" << capture.Err();
    }
    ASSERT_TRUE(capture.WaitErr([](const std::string& e) { return PolicyTotals(e).first > 0; }))
        << capture.Err();
    capture.Kill();
    capture.Wait();
    const std::string err = capture.Err();
    EXPECT_NE(err.find("QS_GPU_COMPARE available=1 exact=RGB adaptive=1\n"), std::string::npos);
    EXPECT_EQ(err.find("runtime fallback"), std::string::npos) << err;

    auto stream = capture.Stream();
    ASSERT_TRUE(stream) << stream.error();
    // The frames are the expected pictures in order, a picture possibly twice
    // in a row (a skipped check counts an unchanged probe as changed).
    std::size_t at = 0;
    for (const auto& frame : stream->frames) {
      while (at < expected.size() && frame.picture != expected[at]) ++at;
      ASSERT_LT(at, expected.size()) << "a frame that is none of the pictures, or out of order";
    }
    EXPECT_EQ(at, expected.size() - 1);

    if (::access("/usr/bin/ffprobe", X_OK) != 0) {
      const char* why = "/usr/bin/ffprobe is missing; run scripts/setup.sh (it installs ffmpeg)";
      if (testkit::RunningInCI()) GTEST_FAIL() << why;
      GTEST_SKIP() << why;
    }
    const std::string file =
        ::testing::TempDir() + "/capture-gpu-" + std::to_string(::getpid()) + ".y4m";
    {
      std::ofstream f(file, std::ios::binary);
      f << capture.Out();
    }
    auto probe = FFprobe(file);
    std::remove(file.c_str());
    EXPECT_EQ(probe["exit"], "0");
    EXPECT_EQ(probe["pix_fmt"], "yuv420p");
    EXPECT_EQ(probe["nb_read_frames"], std::to_string(stream->frames.size()));
  }
}

TEST_F(CaptureProgram, ForcedFramesCountAsSkippedChecksOnlyWithTheGPUComparator) {
  NATIVECAPTURE_REQUIRE_GPU();
  for (bool gpu : {true, false}) {
    SCOPED_TRACE(gpu ? "GPU comparator" : "CPU comparison");
    std::vector<std::string> env = {"QS_STREAM_BENCH_FORCE_FRAMES=1", "QS_STREAM_GPU_COMPARE=1"};
    if (!gpu) env.push_back("QS_STREAM_CPU_COMPARE=1");
    Capture capture(display_, {"0"}, env);
    // Two statistics blocks after the first frame.
    ASSERT_TRUE(capture.WaitErr([](const std::string& e) {
      const auto first = e.find("QS_GPU_COMPARE_POLICY");
      return first != std::string::npos &&
             e.find("QS_GPU_COMPARE_POLICY", first + 1) != std::string::npos;
    })) << capture.Err();
    capture.Kill();
    capture.Wait();
    const auto [checked, skipped] = PolicyTotals(capture.Err());
    EXPECT_EQ(checked, 0u) << capture.Err();
    if (gpu)
      EXPECT_GE(skipped, 1u) << capture.Err();
    else
      EXPECT_EQ(skipped, 0u) << capture.Err();
  }
}

// Drawing that changes no pixel still damages the screen: each such picture
// is captured and compared, found unchanged and not sent.
TEST_F(CaptureProgram, RepaintedButUnchangedPicturesAreNotSent) {
  NATIVECAPTURE_REQUIRE_GPU();
  for (const auto& env :
       {std::vector<std::string>{"QS_STREAM_GPU_COMPARE=1"}, {"QS_STREAM_CPU_COMPARE=1"}}) {
    const bool gpu = env[0] == "QS_STREAM_GPU_COMPARE=1";
    SCOPED_TRACE(gpu ? "GPU comparator" : "CPU comparison");
    Clear(0x000000);
    client_->Fill(0, 0, 96, 48, 0x204060);
    client_->Sync();
    Capture capture(display_, {"0"}, env);
    ASSERT_TRUE(capture.WaitFrames(1)) << capture.Err();
    std::atomic<bool> stop{false};
    std::thread painter([&] {
      X11Client painting(display_);
      while (!stop) {
        painting.Fill(0, 0, 96, 48, 0x204060);
        painting.Sync();
      }
    });
    // Two statistics blocks in which pictures were acquired.
    const bool seen = capture.WaitErr([](const std::string& e) {
      int busy = 0;
      for (const auto& b : Blocks(e)) busy += ValueAfter(b, "acquired=") > 0;
      return busy >= 2;
    });
    stop = true;
    painter.join();
    capture.Kill();
    capture.Wait();
    ASSERT_TRUE(seen) << capture.Err();
    double unchanged = 0;
    for (const auto& b : Blocks(capture.Err())) unchanged += ValueAfter(b, "unchanged=");
    EXPECT_GT(unchanged, 0) << capture.Err();
    auto stream = capture.Stream();
    ASSERT_TRUE(stream) << stream.error();
    EXPECT_EQ(stream->frames.size(), 1u) << capture.Err();
    if (gpu) {
      EXPECT_GT(PolicyTotals(capture.Err()).first, 0u) << capture.Err();
    }
  }
}

}  // namespace
}  // namespace nativecapture
