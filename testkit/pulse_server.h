// A PulseAudio server private to one test or benchmark: HOME, XDG_RUNTIME_DIR
// and the configuration folder in a fresh 0700 scratch folder DIR, the native
// protocol on DIR/pulse/native (anonymous clients; PulseAudio's own default
// place, so a client whose XDG_RUNTIME_DIR is DIR finds it without
// PULSE_SERVER), one null sink "qs" at 48 000 Hz stereo as the default sink,
// no memfd transport, no system daemon and nothing from the user's session.
// Ready once its socket accepts connections. The daemon runs in a process
// group of its own, is stopped by its process id and dies with the test
// binary (testkit/server_process.h: create the server on the test's main
// thread). A machine without the programs skips the test, and fails it under
// CI=true (TESTKIT_REQUIRE_PULSE). Only tests and benchmarks include this
// header.
#pragma once

#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <sched.h>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "testkit/server_process.h"
#include "testkit/spawned_program.h"

namespace testkit {

class PulseServer {
 public:
  static constexpr const char* kDaemon = "/usr/bin/pulseaudio";
  static constexpr const char* kPlayer = "/usr/bin/paplay";
  static constexpr const char* kSox = "/usr/bin/sox";
  static constexpr const char* kMissing =
      "pulseaudio, paplay or sox missing (scripts/setup.sh installs pulseaudio, "
      "pulseaudio-utils and sox)";

  static bool Installed() {
    return ::access(kDaemon, X_OK) == 0 && ::access(kPlayer, X_OK) == 0 &&
           ::access(kSox, X_OK) == 0;
  }

  // Starts the server and waits (at most 30 s) until its socket accepts a
  // connection or it ends. ok() tells which; error() says why not, with the
  // server's log.
  PulseServer() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/qs-pulse-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
      error_ = "mkdtemp failed";
      return;
    }
    dir_ = pattern;
    ::chmod(dir_.c_str(), 0700);
    std::filesystem::create_directories(dir_ + "/config");
    ::mkdir((dir_ + "/pulse").c_str(), 0700);
    Start();
  }
  ~PulseServer() {
    daemon_.reset();
    std::error_code ignored;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
  }
  PulseServer(const PulseServer&) = delete;
  PulseServer& operator=(const PulseServer&) = delete;

  bool ok() const { return ready_; }
  const std::string& error() const { return error_; }
  const std::string& dir() const { return dir_; }
  // The daemon's process id, 0 when it did not start.
  pid_t Pid() const { return daemon_ ? daemon_->pid() : 0; }
  std::string socket() const { return dir_ + "/pulse/native"; }
  std::string address() const { return "unix:" + socket(); }

  // The environment of a client of this server (or of `server`, to point a
  // client elsewhere): the scratch folder as its home and runtime folder.
  std::vector<std::string> ClientEnvironment(const std::string& server) const {
    return {"PATH=/usr/local/bin:/usr/bin:/bin",
            "LANG=C.UTF-8",
            "HOME=" + dir_,
            "XDG_RUNTIME_DIR=" + dir_,
            "XDG_CONFIG_HOME=" + dir_ + "/config",
            "PULSE_SERVER=" + server};
  }
  std::vector<std::string> ClientEnvironment() const { return ClientEnvironment(address()); }

  // Writes a 16-bit stereo 48 000 Hz WAV file of a sine of `hertz` at
  // `volume` (1 is full scale) lasting `seconds`, with sox.
  bool MakeSine(const std::string& path, int seconds, int hertz, double volume) const {
    SpawnedProgram sox(
        {kSox, "-n", "-r", "48000", "-c", "2", "-b", "16", path, "synth", std::to_string(seconds),
         "sine", std::to_string(hertz), "vol", std::to_string(volume)},
        ClientEnvironment(), ProgramOutput::Discard(), ProgramOutput::Discard());
    return sox.Wait(std::chrono::seconds(60)) == 0;
  }

  // Plays `path` into the server with paplay; stopped when the result goes.
  std::unique_ptr<SpawnedProgram> Play(const std::string& path) const {
    return std::make_unique<SpawnedProgram>(std::vector<std::string>{kPlayer, path},
                                            ClientEnvironment(), ProgramOutput::Discard(),
                                            ProgramOutput::Discard());
  }

  // The "RMS amplitude" that `sox ... -n stat` reports for `input` (read with
  // the sox options `format` before it), or a negative value.
  double SoxRMS(const std::vector<std::string>& format, const std::string& input) const {
    std::vector<std::string> argv{kSox};
    argv.insert(argv.end(), format.begin(), format.end());
    argv.insert(argv.end(), {input, "-n", "stat"});
    SpawnedProgram sox(argv, ClientEnvironment(), ProgramOutput::Discard());
    double rms = -1;
    while (auto line = sox.ReadErrorLine(std::chrono::seconds(60))) {
      if (line->rfind("RMS     amplitude:", 0) == 0) rms = std::atof(line->c_str() + 18);
    }
    return sox.Wait(std::chrono::seconds(60)) == 0 ? rms : -1;
  }

 private:
  void Start() {
    const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (watch < 0 ||
        ::inotify_add_watch(watch, (dir_ + "/pulse").c_str(), IN_CREATE | IN_MOVED_TO) < 0) {
      if (watch >= 0) ::close(watch);
      error_ = "inotify failed";
      return;
    }
    std::vector<std::string> env = ClientEnvironment();
    env.pop_back();  // no PULSE_SERVER for the server itself
    ServerProcess::Options log;
    log.output = dir_ + "/pulseaudio.log";
    daemon_ = std::make_unique<ServerProcess>(
        std::vector<std::string>{
            kDaemon, "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
            "--enable-memfd=no", "-L",
            "module-native-protocol-unix socket=" + socket() + " auth-anonymous=1", "-L",
            "module-null-sink sink_name=qs rate=48000 channels=2"},
        env, log);
    if (!daemon_->started()) {
      ::close(watch);
      error_ = "pulseaudio did not start";
      return;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!ready_ && std::chrono::steady_clock::now() < deadline) {
      struct stat st{};
      if (::stat(socket().c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
        // The socket is bound just before it listens: a refusal in between
        // is retried, anything else is the answer.
        const int answer = TryConnect();
        if (answer == 0) {
          ready_ = true;
          break;
        }
        if (answer == ECONNREFUSED) {
          ::sched_yield();
          continue;
        }
        error_ = "connecting to pulseaudio failed";
        break;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd p[2] = {{watch, POLLIN, 0}, {daemon_->exitFd(), POLLIN, 0}};
      if (::poll(p, 2, static_cast<int>(std::max<std::int64_t>(1, left.count()))) < 0) break;
      if (p[1].revents != 0) {
        error_ = "pulseaudio ended";
        break;
      }
      char events[4096];
      while (::read(watch, events, sizeof events) > 0) {
      }
    }
    ::close(watch);
    if (!ready_) {
      if (error_.empty()) error_ = "pulseaudio did not come up";
      std::ifstream log(dir_ + "/pulseaudio.log");
      std::stringstream text;
      text << log.rdbuf();
      error_ += ":\n" + text.str();
    }
  }

  // 0 when a connection to the socket succeeded, else its errno.
  int TryConnect() const {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = socket();
    if (path.size() >= sizeof address.sun_path) {
      ::close(fd);
      return ENAMETOOLONG;
    }
    path.copy(address.sun_path, path.size());
    const int result =
        ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 ? 0 : errno;
    ::close(fd);
    return result;
  }

  std::string dir_;
  std::string error_;
  bool ready_ = false;
  std::unique_ptr<ServerProcess> daemon_;
};

}  // namespace testkit

// Skips the test (fails it under CI=true) when the audio programs are missing.
#define TESTKIT_REQUIRE_PULSE()                                          \
  do {                                                                   \
    if (!::testkit::PulseServer::Installed()) {                          \
      const char* testkitCI = std::getenv("CI");                         \
      if (testkitCI != nullptr && std::string_view(testkitCI) == "true") \
        GTEST_FAIL() << ::testkit::PulseServer::kMissing;                \
      GTEST_SKIP() << ::testkit::PulseServer::kMissing;                  \
    }                                                                    \
  } while (0)
