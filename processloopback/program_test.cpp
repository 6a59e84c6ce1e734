// qs-wasapi-process-loopback as a process against a PulseAudio server each
// test starts for itself, with a sine played by paplay and measured by sox.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <string_view>

#include "testkit/pulse_server.h"
#include "testkit/spawned_program.h"

namespace {

using namespace std::chrono_literals;
using testkit::PulseServer;
using testkit::SpawnedProgram;

constexpr std::size_t kBlock = 3840;
constexpr double kBytesPerSecond = 192000;
constexpr double kSineVolume = 0.5;

struct Statistics {
  unsigned long long samples = 0, nonZero = 0;
  double rms = 0;
  int peak = 0;
};

std::optional<Statistics> ParseStatistics(const std::string& line) {
  static const std::regex pattern(
      R"(QS_PROCESS_TAP samples=(\d+) nonzero=(\d+) rms=(\d+\.\d\d) peak=(\d+))");
  std::smatch m;
  if (!std::regex_match(line, m, pattern)) return std::nullopt;
  return Statistics{std::stoull(m[1]), std::stoull(m[2]), std::stod(m[3]), std::stoi(m[4])};
}

std::vector<Statistics> StatisticsLines(const std::string& errors) {
  std::vector<Statistics> found;
  std::istringstream in(errors);
  for (std::string line; std::getline(in, line);)
    if (auto s = ParseStatistics(line)) found.push_back(*s);
  return found;
}

double Decibels(double a, double b) { return 20 * std::log10(a / b); }

class ProcessLoopback : public testing::Test {
 protected:
  void SetUp() override {
    if (!PulseServer::Installed()) {
      const char* ci = std::getenv("CI");
      if (ci != nullptr && std::string_view(ci) == "true") FAIL() << PulseServer::kMissing;
      GTEST_SKIP() << PulseServer::kMissing;
    }
    server_ = std::make_unique<PulseServer>();
    ASSERT_TRUE(server_->ok()) << server_->error();
  }

  std::unique_ptr<SpawnedProgram> StartTap(std::vector<std::string> args,
                                           std::vector<std::string> env = {}) {
    args.insert(args.begin(), QS_PROCESS_LOOPBACK_PROGRAM);
    if (env.empty()) env = server_->ClientEnvironment();
    return std::make_unique<SpawnedProgram>(args, env);
  }

  // A sine of 1 kHz at half scale, longer than any test plays it.
  std::string Sine() {
    const std::string path = server_->dir() + "/sine.wav";
    EXPECT_TRUE(server_->MakeSine(path, 60, 1000, kSineVolume));
    return path;
  }

  // Waits for the started line, then reads standard output until `blocks`
  // blocks have come from that moment on, or, with `afterSound`, from the
  // first block that is not silent (a null sink serves a new monitor stream
  // only once it has played out what it rendered ahead, up to 2 s). The end
  // is an event (what the tap delivered), never a length of wall time, so a
  // busy machine only makes the read take longer. Gives the bytes, the
  // seconds since the tap was spawned and since the started line arrived
  // (the tap's start lies between the two), how long the tap waited for a
  // processor, and where the sound began.
  struct Read {
    std::string bytes;
    double secondsSinceSpawn = 0;    // to just after the last read
    double secondsSinceStarted = 0;  // to just before it
    double tapWaitedSeconds = 0;
    double readerWaitedSeconds = 0;  // this reading thread, since the started line
    std::size_t soundAt = std::string::npos;
  };
  Read ReadFromStart(SpawnedProgram& tap, std::chrono::steady_clock::time_point spawned,
                     std::size_t blocks, bool afterSound) {
    Read read;
    auto started = tap.ReadErrorLine(30s);
    EXPECT_EQ(started, "QS_PROCESS_TAP started rate=48000 channels=2") << tap.errors();
    if (!started) return read;
    const auto start = std::chrono::steady_clock::now();
    const double readerWaitedBefore = OwnRunQueueSeconds();
    // Only a tap that stopped delivering gets this far.
    const auto giveUp = start + 60s;
    std::size_t from = afterSound ? std::string::npos : 0;
    char chunk[65536];
    pollfd p{tap.stdoutFd(), POLLIN, 0};
    std::size_t scanned = 0;
    auto take = [&] {
      const ssize_t n = ::read(tap.stdoutFd(), chunk, sizeof chunk);
      if (n <= 0) return false;
      read.bytes.append(chunk, static_cast<std::size_t>(n));
      if (from == std::string::npos) {
        for (; scanned + kBlock <= read.bytes.size(); scanned += kBlock) {
          const std::size_t at = scanned;
          if (std::any_of(read.bytes.begin() + at, read.bytes.begin() + at + kBlock,
                          [](char b) { return b != 0; })) {
            read.soundAt = from = at;
            break;
          }
        }
      }
      return true;
    };
    auto beforeRead = start;
    for (auto now = start; now < giveUp; now = std::chrono::steady_clock::now()) {
      if (from != std::string::npos && read.bytes.size() >= from + blocks * kBlock) break;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(giveUp - now);
      if (::poll(&p, 1, static_cast<int>(left.count()) + 1) <= 0) continue;
      beforeRead = std::chrono::steady_clock::now();
      if (!take()) break;
    }
    const auto end = std::chrono::steady_clock::now();
    read.tapWaitedSeconds = RunQueueSeconds(tap.pid());
    read.readerWaitedSeconds = OwnRunQueueSeconds() - readerWaitedBefore;
    EXPECT_NE(from, std::string::npos) << "no sound";
    if (from != std::string::npos) {
      EXPECT_GE(read.bytes.size(), from + blocks * kBlock);
    }
    read.secondsSinceSpawn = std::chrono::duration<double>(end - spawned).count();
    read.secondsSinceStarted = std::chrono::duration<double>(beforeRead - start).count();
    return read;
  }

  // The time a process or thread waited on a run queue since it started, as
  // its schedstat file tells; 0 when the kernel does not keep it.
  static double RunQueueSeconds(const std::string& schedstat) {
    std::ifstream file(schedstat);
    unsigned long long ran = 0, waited = 0;
    if (!(file >> ran >> waited)) return 0;
    return static_cast<double>(waited) / 1e9;
  }
  static double RunQueueSeconds(pid_t pid) {
    return RunQueueSeconds("/proc/" + std::to_string(pid) + "/schedstat");
  }
  // The same for the calling thread.
  static double OwnRunQueueSeconds() { return RunQueueSeconds("/proc/thread-self/schedstat"); }

  // 192 000 bytes per second of run time, within 2 blocks. The tap paces on
  // its own clock and never runs ahead, so what arrived is at most what the
  // time since the spawn allows. It falls behind only while it waits for the
  // processor: up to 60 ms it catches up block by block (3 blocks more), and
  // a longer wait re-anchors its pace, which costs at most the time it
  // waited; the kernel counts that time, so a starved tap does not fail this.
  // A starved reader lets the pipe fill, and the tap's writes then wait on
  // it: the reader's own wait for a processor counts the same way.
  static void ExpectPace(const Read& read) {
    const double bytes = static_cast<double>(read.bytes.size());
    EXPECT_EQ(read.bytes.size() % kBlock, 0u);
    EXPECT_LE(bytes, kBytesPerSecond * read.secondsSinceSpawn + 2 * kBlock)
        << read.secondsSinceSpawn << " s since the spawn";
    EXPECT_GE(bytes, kBytesPerSecond * (read.secondsSinceStarted - read.tapWaitedSeconds -
                                        read.readerWaitedSeconds) -
                         (2 + 3) * kBlock)
        << read.secondsSinceStarted << " s since the started line, " << read.tapWaitedSeconds
        << " s of it the tap waiting for a processor, " << read.readerWaitedSeconds
        << " s the reader";
  }

  // The last statistics line after the reader closes: the program ends with 3.
  Statistics CloseAndExpectEnd(SpawnedProgram& tap) {
    tap.CloseStdout();
    EXPECT_EQ(tap.Wait(30s), 3) << tap.errors();
    const auto lines = StatisticsLines(tap.errors());
    EXPECT_FALSE(lines.empty()) << tap.errors();
    const std::string& errors = tap.errors();
    const auto lastLine = errors.substr(errors.rfind('\n', errors.size() - 2) + 1);
    EXPECT_TRUE(ParseStatistics(lastLine.substr(0, lastLine.size() - 1))) << errors;
    return lines.empty() ? Statistics{} : lines.back();
  }

  std::unique_ptr<PulseServer> server_;
};

TEST_F(ProcessLoopback, PlayedSineComesOutPacedWithItsLevel) {
  const std::string sine = Sine();
  auto player = server_->Play(sine);
  ASSERT_TRUE(player->started());
  const auto spawned = std::chrono::steady_clock::now();
  auto tap = StartTap({});
  // 3 s of sound.
  const Read read = ReadFromStart(*tap, spawned, 150, true);
  ExpectPace(read);

  // From the first sound on, sox measures what came out against the source.
  ASSERT_NE(read.soundAt, std::string::npos) << "no sound";
  const std::size_t first = read.soundAt;
  const std::string captured = server_->dir() + "/captured.raw";
  std::ofstream(captured, std::ios::binary)
      .write(read.bytes.data() + first, read.bytes.size() - first);
  const double sourceRMS = server_->SoxRMS({}, sine);
  const double capturedRMS = server_->SoxRMS(
      {"-t", "raw", "-r", "48000", "-e", "signed", "-b", "16", "-c", "2"}, captured);
  ASSERT_GT(sourceRMS, 0.3);
  ASSERT_GT(capturedRMS, 0);
  EXPECT_NEAR(Decibels(capturedRMS, sourceRMS), 0, 1);

  const Statistics last = CloseAndExpectEnd(*tap);
  EXPECT_GT(last.nonZero, 0u);
  EXPECT_NEAR(Decibels(last.rms, sourceRMS * 32768), 0, 1);
  EXPECT_NEAR(last.peak, kSineVolume * 32768, 0.05 * 32768);
}

TEST_F(ProcessLoopback, WithoutPlaybackSilentBlocksKeepThePaceAndCountNothing) {
  const auto spawned = std::chrono::steady_clock::now();
  auto tap = StartTap({});
  // 5.5 s of blocks: past the first statistics line, and long past the null
  // sink's first (silent) fragments for the new monitor stream.
  const Read read = ReadFromStart(*tap, spawned, 275, false);
  ExpectPace(read);
  EXPECT_TRUE(std::all_of(read.bytes.begin(), read.bytes.end(), [](char b) { return b == 0; }));
  CloseAndExpectEnd(*tap);
  // The line at 5 s and the last one (CloseAndExpectEnd checks there is one).
  for (const Statistics& s : StatisticsLines(tap->errors())) {
    EXPECT_EQ(s.samples, 0u) << tap->errors();
    EXPECT_EQ(s.peak, 0);
  }
}

TEST_F(ProcessLoopback, LevelProbeTellsWhetherAudioPlayed) {
  // Silent first: on a server that has never played, the sink cannot still
  // be running for a player that is just going away.
  for (const bool playing : {false, true}) {
    SCOPED_TRACE(playing ? "playing" : "silent");
    std::unique_ptr<SpawnedProgram> player;
    if (playing) {
      player = server_->Play(Sine());
      ASSERT_TRUE(player->started());
    }
    const auto start = std::chrono::steady_clock::now();
    auto tap = StartTap({"--level-probe"});
    std::string out;
    char chunk[4096];
    for (ssize_t n; (n = ::read(tap->stdoutFd(), chunk, sizeof chunk)) > 0;)
      out.append(chunk, static_cast<std::size_t>(n));
    EXPECT_EQ(tap->Wait(60s), playing ? 0 : 3) << tap->errors();
    EXPECT_GE(std::chrono::steady_clock::now() - start, 7s);
    EXPECT_TRUE(out.empty());
    const auto lines = StatisticsLines(tap->errors());
    ASSERT_EQ(lines.size(), 2u) << tap->errors();
    if (playing) {
      EXPECT_GT(lines[1].nonZero, 0u);
    } else {
      EXPECT_EQ(lines[0].samples + lines[1].samples, 0u);
    }
  }
}

TEST_F(ProcessLoopback, SecondArgumentAfterLevelProbeGivesNormalMode) {
  auto tap = StartTap({"--level-probe", "x"});
  const Read read = ReadFromStart(*tap, std::chrono::steady_clock::now(), 1, false);
  EXPECT_GE(read.bytes.size(), kBlock);
  CloseAndExpectEnd(*tap);
}

// A Unix socket that accepts and never answers.
class SilentListener {
 public:
  explicit SilentListener(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    ok_ = ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
          ::listen(fd_, 4) == 0;
  }
  ~SilentListener() {
    for (int fd : accepted_) ::close(fd);
    ::close(fd_);
  }
  bool ok() const { return ok_; }
  // Takes the next connection and holds it open, unanswered, or with
  // `hangUp` closes it at once.
  bool Accept(std::chrono::milliseconds timeout, bool hangUp = false) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
    const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return false;
    if (hangUp) {
      ::close(fd);
    } else {
      accepted_.push_back(fd);
    }
    return true;
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
  std::vector<int> accepted_;
};

TEST_F(ProcessLoopback, ServerFaultsEndSetUpWithStatusTwo) {
  {
    SCOPED_TRACE("no socket");
    auto tap = StartTap({}, server_->ClientEnvironment("unix:" + server_->dir() + "/missing"));
    EXPECT_EQ(tap->Wait(30s), 2);
    EXPECT_THAT(tap->errors(),
                testing::MatchesRegex("QS_PROCESS_TAP activation(-start)?=0x80004005\n"));
  }
  {
    SCOPED_TRACE("silent server");
    const std::string path = server_->dir() + "/silent";
    SilentListener listener(path);
    ASSERT_TRUE(listener.ok());
    const auto start = std::chrono::steady_clock::now();
    auto tap = StartTap({}, server_->ClientEnvironment("unix:" + path));
    EXPECT_TRUE(listener.Accept(30s));
    EXPECT_EQ(tap->Wait(60s), 2);
    EXPECT_EQ(tap->errors(), "QS_PROCESS_TAP activation-timeout\n");
    EXPECT_GE(std::chrono::steady_clock::now() - start, 5s);
  }
  {
    SCOPED_TRACE("server hangs up");
    const std::string path = server_->dir() + "/hangup";
    SilentListener listener(path);
    ASSERT_TRUE(listener.ok());
    auto tap = StartTap({}, server_->ClientEnvironment("unix:" + path));
    EXPECT_TRUE(listener.Accept(30s, true));
    EXPECT_EQ(tap->Wait(60s), 2);
    EXPECT_EQ(tap->errors(), "QS_PROCESS_TAP activation=0x80004005\n");
  }
  {
    SCOPED_TRACE("no sink to monitor");
    SpawnedProgram unload({"/usr/bin/pactl", "unload-module", "module-null-sink"},
                          server_->ClientEnvironment(), testkit::ProgramOutput::Discard());
    ASSERT_EQ(unload.Wait(30s), 0) << unload.errors();
    auto tap = StartTap({});
    EXPECT_EQ(tap->Wait(60s), 2);
    EXPECT_EQ(tap->errors(), "QS_PROCESS_TAP activation=0x80004005\n");
  }
}

}  // namespace
