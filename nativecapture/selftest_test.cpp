// The self tests in process, and the program qs-native-capture run as a real
// process: statuses, silence, and the async-write stream read by ffprobe and by
// our own reader.
#include "nativecapture/selftest.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "nativecapture/ffprobe_testing.h"
#include "nativecapture/gpu_testing.h"
#include "nativecapture/y4m_testing.h"
#include "testkit/npm_peer.h"

extern char** environ;

namespace nativecapture {
namespace {

using testing::FFprobe;
using testing::MemoryY4MOutput;
using testing::ParseY4M;

// What a self test wrote on its diagnostics stream.
struct Diagnostics {
  Diagnostics() : stream(::open_memstream(&text, &size)) {}
  ~Diagnostics() {
    if (stream) std::fclose(stream);
    std::free(text);
  }
  std::string Read() {
    std::fflush(stream);
    return std::string(text, size);
  }
  char* text = nullptr;
  std::size_t size = 0;
  std::FILE* stream;
};

class GPUSelfTest : public testing::SoftwareGPU {};

TEST_F(GPUSelfTest, InProcessStatusesAndLines) {
  const std::tuple<const char*, int, const char*> cases[] = {
      {"--quiet-selftest", 0, ""},
      {"--damage-hint-selftest", 0, ""},
      {"--compute-color-selftest", 0, "QS_COMPUTE_COLOR_SELFTEST result=0\n"},
      {"--compare-selftest", 0, "QS_GPU_COMPARE_SELFTEST result=0\n"},
      {"--adaptive-compare-selftest", 0, ""},
      {"--async-write-selftest", 0, ""},
  };
  for (auto [option, status, lines] : cases) {
    MemoryY4MOutput out;
    Diagnostics diagnostics;
    EXPECT_EQ(RunSelfTest(option, out, SystemCounter(), diagnostics.stream), status) << option;
    EXPECT_EQ(diagnostics.Read(), lines) << option;
    if (std::string_view(option) != "--async-write-selftest") {
      EXPECT_TRUE(out.Bytes().empty()) << option;
    }
  }
}

TEST(RunSelfTest, OnlyTheExactOptionsAreSelfTests) {
  MemoryY4MOutput out;
  EXPECT_EQ(RunSelfTest("--quiet-selftest ", out, SystemCounter()), std::nullopt);
  EXPECT_EQ(RunSelfTest("--QUIET-SELFTEST", out, SystemCounter()), std::nullopt);
  EXPECT_EQ(RunSelfTest("0", out, SystemCounter()), std::nullopt);
}

TEST(RunSelfTest, AsyncWriteHeaderFailureIsStatus2) {
  // The header cannot be written: 2.
  struct NoPrint final : Y4MOutput {
    bool Print(std::string_view) override { return false; }
    std::size_t Write(std::span<const std::uint8_t> b) override { return b.size(); }
    bool Flush() override { return true; }
  } noPrint;
  EXPECT_EQ(RunSelfTest("--async-write-selftest", noPrint, SystemCounter()), 2);
}

struct Finished {
  int status = -1;
  std::string out, err;
};

std::string Slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

class Program : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string path = ::testing::TempDir() + "/nativecapture-test-XXXXXX";
    ASSERT_NE(::mkdtemp(path.data()), nullptr);
    dir_ = path;
  }
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }

  // Runs the program with `args` and extra environment entries; standard
  // output and error go to files of the test's folder. `stdoutFd`, when given,
  // is the child's standard output instead.
  Finished Start(const std::vector<std::string>& args, const std::vector<std::string>& env = {},
                 int stdoutFd = -1) {
    Finished run;
    const std::string out = dir_ + "/stdout", err = dir_ + "/stderr";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (stdoutFd >= 0)
      posix_spawn_file_actions_adddup2(&actions, stdoutFd, 1);
    else
      posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                       0600);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<std::string> argv = {QS_NATIVE_CAPTURE_PROGRAM};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargs, cenv;
    for (auto& a : argv) cargs.push_back(a.data());
    cargs.push_back(nullptr);
    std::vector<std::string> envs(env);
    for (char** e = environ; *e; ++e) envs.emplace_back(*e);
    for (auto& e : envs) cenv.push_back(e.data());
    cenv.push_back(nullptr);
    // The child starts with SIGPIPE at its default, whatever this process
    // set (an ignored signal stays ignored across exec).
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, cargs[0], &actions, &attr, cargs.data(), cenv.data());
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return run;
    int wstatus = 0;
    ::waitpid(pid, &wstatus, 0);
    run.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    run.out = stdoutFd >= 0 ? "" : Slurp(out);
    run.err = Slurp(err);
    return run;
  }

  std::string dir_;
};

// Every switch the capture program knows, set so that each would change a run.
const std::vector<std::string> kSwitches = {
    "QS_STREAM_DUPLICATE_OUTPUT1=1",  "QS_STREAM_CPU_COLOR=1",         "QS_STREAM_COMPUTE_COLOR=1",
    "QS_STREAM_BENCH_FORCE_FRAMES=1", "QS_STREAM_CPU_COMPARE=1",       "QS_STREAM_BUFFER_SWAP=1",
    "QS_STREAM_ASYNC_WRITE=1",        "QS_STREAM_SOURCE_IDLE_HINTS=1", "QS_LAB_SOURCE_IDLE_HINTS=1",
    "QS_LAB_DAMAGE_HINTS=1",          "QS_STREAM_GPU_COMPARE=0",       "QS_STREAM_WATCHDOG=0",
    "QS_STREAM_WATCHDOG_PERCENT=200",
};

// An environment in which EGL finds no driver at all.
const std::string kNoEGLDriver = "__EGL_VENDOR_LIBRARY_FILENAMES=/nonexistent/egl_vendor.json";

TEST_F(Program, SelfTestStatusesIgnoreLaterArgumentsAndSwitches) {
  NATIVECAPTURE_REQUIRE_GPU();
  const std::tuple<const char*, int, const char*> cases[] = {
      {"--quiet-selftest", 0, ""},
      {"--damage-hint-selftest", 0, ""},
      {"--compute-color-selftest", 0, "QS_COMPUTE_COLOR_SELFTEST result=0\n"},
      {"--compare-selftest", 0, "QS_GPU_COMPARE_SELFTEST result=0\n"},
      {"--adaptive-compare-selftest", 0, ""},
  };
  for (auto [option, status, lines] : cases) {
    for (const auto& env : {std::vector<std::string>{}, kSwitches}) {
      Finished run = Start({option, "3", "0", "cursor-mapping"}, env);
      EXPECT_EQ(run.status, status) << option;
      EXPECT_EQ(run.out, "") << option;
      EXPECT_EQ(run.err, lines) << option;
    }
  }
}

TEST_F(Program, WithoutAGPUDeviceTheGPUSelfTestsEndSilently) {
  const std::pair<const char*, int> cases[] = {
      {"--compute-color-selftest", 11}, {"--compare-selftest", 10}, {"--quiet-selftest", 0}};
  for (auto [option, status] : cases) {
    Finished run = Start({option}, {kNoEGLDriver});
    EXPECT_EQ(run.status, status) << option;
    EXPECT_EQ(run.out, "") << option;
    EXPECT_EQ(run.err, "") << option;
  }
}

TEST_F(Program, AnythingElseIsACaptureRunThatNeedsADisplay) {
  // An empty DISPLAY names no display: status 3, nothing on either stream.
  for (const auto& args : {std::vector<std::string>{}, {"0"}, {"--quiet-selftest2"}, {"-h"}}) {
    Finished run = Start(args, {"DISPLAY="});
    EXPECT_EQ(run.status, 3);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "");
  }
}

TEST_F(Program, AsyncWriteStreamReadByFFprobeAndOurReader) {
  for (const auto& env : {std::vector<std::string>{}, kSwitches}) {
    Finished run = Start({"--async-write-selftest", "extra"}, env);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");

    auto stream =
        ParseY4M(std::span(reinterpret_cast<const std::uint8_t*>(run.out.data()), run.out.size()));
    ASSERT_TRUE(stream) << stream.error();
    EXPECT_EQ(stream->width, 4);
    EXPECT_EQ(stream->height, 4);
    ASSERT_FALSE(stream->frames.empty());
    std::int64_t last = -1;
    for (const auto& f : stream->frames) {
      EXPECT_GT(f.ptsUs, last);
      last = f.ptsUs;
      EXPECT_EQ(f.damage, "");
      EXPECT_EQ(f.picture,
                std::vector<std::uint8_t>(24, static_cast<std::uint8_t>(f.ptsUs / 1'000)));
    }
    EXPECT_EQ(last, 99'000);  // the last frame, value 99
  }

  if (::access("/usr/bin/ffprobe", X_OK) != 0) {
    const char* why = "/usr/bin/ffprobe is missing; run scripts/setup.sh (it installs ffmpeg)";
    if (testkit::RunningInCI()) GTEST_FAIL() << why;
    GTEST_SKIP() << why;
  }
  const std::string file = dir_ + "/stdout";
  auto probe = FFprobe(file);
  EXPECT_EQ(probe["exit"], "0");
  EXPECT_EQ(probe["width"], "4");
  EXPECT_EQ(probe["height"], "4");
  EXPECT_EQ(probe["pix_fmt"], "yuv420p");
  EXPECT_GE(std::atoi(probe["nb_read_frames"].c_str()), 1) << probe["nb_read_frames"];
}

TEST_F(Program, AClosedReaderFailsTheHeaderWithoutKillingTheProgram) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  Finished run = Start({"--async-write-selftest"}, {}, fds[1]);
  ::close(fds[1]);
  EXPECT_EQ(run.status, 2);  // not 128 + SIGPIPE
}

}  // namespace
}  // namespace nativecapture
