// A private X server for tests: Xvfb on a display number it chooses itself.
//
//   Xvfb -displayfd FD -nolisten tcp -screen 0 <screen>
//
// The number is read from FD (never a fixed one), so servers of parallel tests
// never meet. The server runs in a process group of its own, is stopped by
// its pid and dies with the test binary (testkit/server_process.h: start it
// from the test's main thread). A machine without Xvfb makes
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
#include <unistd.h>

#include <cerrno>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "testkit/npm_peer.h"
#include "testkit/server_process.h"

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
    std::vector<std::string> args = {
        kXvfb, "-displayfd", std::to_string(kChildFd), "-nolisten", "tcp", "-screen", "0", screen};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<std::string> environment;
    for (char** e = environ; *e != nullptr; ++e) environment.emplace_back(*e);
    ServerProcess::Options options;
    options.passFd = fds[1];
    options.passAs = kChildFd;
    auto server = std::unique_ptr<XvfbServer>(new XvfbServer(args, environment, options));
    ::close(fds[1]);
    if (!server->process_.started()) {
      ::close(fds[0]);
      return std::unexpected("cannot start Xvfb");
    }
    // The number and a newline, or end of file when the server gave up.
    std::string number;
    char c = 0;
    ssize_t n = 0;
    while (((n = ::read(fds[0], &c, 1)) == 1 && c != '\n') || (n < 0 && errno == EINTR)) {
      if (n == 1) number.push_back(c);
    }
    ::close(fds[0]);
    if (c != '\n' || number.empty()) return std::unexpected("Xvfb " + screen + " named no display");
    server->display_ = ":" + number;
    return server;
  }

  XvfbServer(const XvfbServer&) = delete;
  XvfbServer& operator=(const XvfbServer&) = delete;

  // ":N".
  const std::string& Display() const { return display_; }
  pid_t Pid() const { return process_.pid(); }

  // Ends the server (SIGTERM to its process group: it removes its socket and
  // lock file; its clients see the connection drop) and waits for it.
  // Idempotent; also done when the server goes.
  void Stop() { process_.Stop(); }

 private:
  XvfbServer(const std::vector<std::string>& args, const std::vector<std::string>& environment,
             const ServerProcess::Options& options)
      : process_(args, environment, options) {}
  ServerProcess process_;
  std::string display_;
};

}  // namespace testkit

// Skips the test (fails it in CI) when Xvfb cannot run here.
#define TESTKIT_REQUIRE_XVFB()                                       \
  do {                                                               \
    if (auto testkitMissing = ::testkit::MissingXvfb()) {            \
      if (::testkit::RunningInCI()) GTEST_FAIL() << *testkitMissing; \
      GTEST_SKIP() << *testkitMissing;                               \
    }                                                                \
  } while (0)
