// What this package's tests share: outside programs (curl, openssl) run as
// peers, a recording sleeper and a client that holds a paired connection.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "companion/rawendpoint/server.h"
#include "testkit/npm_peer.h"
#include "testkit/peer_process.h"

namespace rawendpoint {

// Skips the test (fails it in CI) when an outside program is not installed.
#define REQUIRE_PROGRAM(path)                                                           \
  do {                                                                                  \
    if (::access((path), X_OK) != 0) {                                                  \
      std::string missing = std::string(path) + " is not installed (scripts/setup.sh)"; \
      if (::testkit::RunningInCI()) GTEST_FAIL() << missing;                            \
      GTEST_SKIP() << missing;                                                          \
    }                                                                                   \
  } while (0)

inline constexpr const char* kCurl = "/usr/bin/curl";
inline constexpr const char* kOpenSSL = "/usr/bin/openssl";
inline constexpr const char* kShell = "/bin/sh";

// curl against https://<host>:<port>/path, connecting to `address`, with
// `pin`; returns the exit status and leaves the output in `out`.
inline int Curl(const std::string& host, std::uint16_t port, const std::string& pin,
                std::string& out, const std::string& path = "/hello") {
  testkit::PeerProcess curl({kCurl, "-sS", "-k", "--http1.1", "--max-time", "20", "--pinnedpubkey",
                             pin, "--resolve", host + ":" + std::to_string(port) + ":127.0.0.1",
                             "https://" + host + ":" + std::to_string(port) + path});
  int status = curl.Wait(std::chrono::seconds(30));
  out = curl.output();
  if (out.ends_with('\n')) out.pop_back();  // the reader's line end, not curl's
  return status;
}

// Records each back-off and ends the context after `limit` of them.
class RecordingSleeper : public Sleeper {
 public:
  RecordingSleeper(base::CancelFunc cancel, std::size_t limit)
      : cancel_(std::move(cancel)), limit_(limit) {}
  base::Error Sleep(const base::Context& ctx, base::Duration d) override {
    std::lock_guard g(mu_);
    delays_.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
    if (delays_.size() >= limit_) cancel_();
    return ctx.Err();
  }
  std::vector<std::int64_t> Delays() {
    std::lock_guard g(mu_);
    return delays_;
  }

 private:
  base::CancelFunc cancel_;
  std::size_t limit_;
  std::mutex mu_;
  std::vector<std::int64_t> delays_;
};

inline Response Hello(const Request& request) {
  Response r;
  r.fields.emplace_back("Content-Type", "text/plain");
  r.body = "hello " + request.method + " " + request.target;
  return r;
}

// A connection whose writes fail: the request is read, the reply is not.
class FailingWrites : public cspcarrier::Conn {
 public:
  explicit FailingWrites(std::string input) : input_(std::move(input)) {}
  base::IOResult Read(base::MutableByteView buf) override {
    if (input_.empty()) return {0, base::ErrEOF};
    std::size_t n = std::min(buf.size(), input_.size());
    std::copy_n(input_.data(), n, reinterpret_cast<char*>(buf.data()));
    input_.erase(0, n);
    return {static_cast<std::ptrdiff_t>(n), {}};
  }
  base::IOResult Write(base::ByteView) override { return {0, kBroken}; }
  base::Error Close() override {
    ++closes;
    return {};
  }
  base::Error CloseWrite() override { return {}; }
  cspcarrier::NetAddress LocalAddr() const override { return {}; }
  cspcarrier::NetAddress RemoteAddr() const override { return {}; }
  base::Error SetDeadline(cspcarrier::Deadline) override { return {}; }
  base::Error SetReadDeadline(cspcarrier::Deadline) override { return {}; }
  base::Error SetWriteDeadline(cspcarrier::Deadline) override { return {}; }

  inline static const base::FixedError kBroken{"broken pipe"};
  int closes = 0;

 private:
  std::string input_;
};

}  // namespace rawendpoint
