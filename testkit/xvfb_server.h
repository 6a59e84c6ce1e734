// A private X server for tests: Xvfb on a display number it chooses itself.
//
//   Xvfb -displayfd FD -nolisten tcp -screen 0 <screen>
//
// The number is read from FD (never a fixed one), so servers of parallel tests
// never meet; the server is stopped by its pid. A machine without Xvfb makes
// the test skip with one message that says how to install it; in CI
// (environment CI=true) the same message fails the test.
//
//   TESTKIT_REQUIRE_XVFB();
//   auto server = testkit::XvfbServer::Start("1280x720x24");
//   ASSERT_TRUE(server) << server.error();
//   setenv for a child: "DISPLAY=" + (*server)->Display()
//
// The server resets when its last client leaves, which forgets state a client
// set (monitors, pictures): a test that relies on such state keeps a
// connection open.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "testkit/npm_peer.h"

extern char** environ;

namespace testkit {

inline constexpr const char* kXvfb = "/usr/bin/Xvfb";

// Why no Xvfb can run here; nullopt when it can.
inline std::optional<std::string> MissingXvfb() {
  if (::access(kXvfb, X_OK) == 0) return std::nullopt;
  return std::string(kXvfb) + " is missing; run scripts/setup.sh (it installs xvfb)";
}

class XvfbServer {
 public:
  // Starts a server with one screen `screen` ("WxHxD") and waits until it
  // names its display (it accepts clients from then on).
  static std::expected<std::unique_ptr<XvfbServer>, std::string> Start(
      const std::string& screen, const std::vector<std::string>& extra = {}) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected("pipe failed");
    constexpr int kChildFd = 3;
    std::vector<std::string> args = {kXvfb, "-displayfd", std::to_string(kChildFd), "-nolisten",
                                     "tcp", "-screen", "0", screen};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], kChildFd);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, kXvfb, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (rc != 0) {
      ::close(fds[0]);
      return std::unexpected("cannot start Xvfb");
    }
    auto server = std::unique_ptr<XvfbServer>(new XvfbServer(pid));
    // The number and a newline, or end of file when the server gave up.
    std::string number;
    char c = 0;
    ssize_t n = 0;
    while ((n = ::read(fds[0], &c, 1)) == 1 && c != '\n') number.push_back(c);
    ::close(fds[0]);
    if (c != '\n' || number.empty()) return std::unexpected("Xvfb " + screen + " named no display");
    server->display_ = ":" + number;
    return server;
  }

  ~XvfbServer() { Stop(); }
  XvfbServer(const XvfbServer&) = delete;
  XvfbServer& operator=(const XvfbServer&) = delete;

  // ":N".
  const std::string& Display() const { return display_; }
  pid_t Pid() const { return pid_; }

  // Ends the server (SIGTERM: it removes its socket and lock file; its
  // clients see the connection drop) and waits for it. Idempotent.
  void Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }

 private:
  explicit XvfbServer(pid_t pid) : pid_(pid) {}
  pid_t pid_;
  std::string display_;
};

}  // namespace testkit

// Skips the test (fails it in CI) when Xvfb cannot run here.
#define TESTKIT_REQUIRE_XVFB()                                      \
  do {                                                              \
    if (auto testkitMissing = ::testkit::MissingXvfb()) {           \
      if (::testkit::RunningInCI()) GTEST_FAIL() << *testkitMissing; \
      GTEST_SKIP() << *testkitMissing;                              \
    }                                                               \
  } while (0)
