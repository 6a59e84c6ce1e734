// Helpers of this package's tests: test data files, the node test peers and
// a plain TCP client.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "testkit/npm_peer.h"
#include "testkit/peer_process.h"

namespace accountsignin::testing {

inline std::string TestDataPath(const std::string& name) {
  return std::string(QS_SOURCE_ROOT) + "/companion/accountsignin/testdata/" + name;
}

inline std::string ReadTestFile(const std::string& name) {
  std::ifstream in(TestDataPath(name), std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// "name value..." lines of a test data file, by name.
inline std::map<std::string, std::vector<std::string>> ReadNamedLines(const std::string& name) {
  std::map<std::string, std::vector<std::string>> out;
  std::istringstream in(ReadTestFile(name));
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string key, word;
    words >> key;
    while (words >> word) out[key].push_back(word);
  }
  return out;
}

inline std::string ToolDir(const std::string& tool) {
  return std::string(QS_SOURCE_ROOT) + "/tools/" + tool;
}

// The local OpenID Connect issuer (tools/account-issuer) for one test suite:
// Start in SetUpTestSuite, Stop in TearDownTestSuite. Start does nothing when
// the npm peer cannot run (the fixture's SetUp skips through
// TESTKIT_REQUIRE_NPM_PEER); port() stays empty when the issuer did not come
// to listen, with its output() saying why.
class IssuerPeer {
 public:
  void Start() {
    if (testkit::MissingNpmPeer(ToolDir("account-issuer"), "oidc-provider")) return;
    process_ = std::make_unique<testkit::PeerProcess>(
        std::vector<std::string>{"/usr/bin/env", "node", ToolDir("account-issuer") + "/issuer.mjs",
                                 TestDataPath("issuer.pem"), TestDataPath("issuer.key")});
    auto line = process_->WaitFor("LISTENING", std::chrono::seconds(60));
    if (line) port_ = line->substr(line->rfind(' ') + 1);
  }
  void Stop() {
    process_.reset();
    port_.clear();
  }
  const std::string& port() const { return port_; }
  // The issuer identifier of the test realm.
  std::string Issuer() const { return "https://127.0.0.1:" + port_ + "/realms/telvora-stage"; }
  std::string output() const { return process_ ? process_->output() : std::string(); }

 private:
  std::unique_ptr<testkit::PeerProcess> process_;
  std::string port_;
};

// A fixture whose suite shares one issuer: each test is skipped (failed in
// CI) when the npm peer cannot run, and fails when the issuer did not come to
// listen. A fixture's own SetUp calls this one first and returns when it
// skipped or failed.
class IssuerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { issuer_.Start(); }
  static void TearDownTestSuite() { issuer_.Stop(); }
  void SetUp() override {
    TESTKIT_REQUIRE_NPM_PEER("account-issuer", "oidc-provider");
    ASSERT_FALSE(issuer_.port().empty()) << issuer_.output();
  }
  static std::string Issuer() { return issuer_.Issuer(); }

  static inline IssuerPeer issuer_;
};

// A plain TCP client of a loopback server ("127.0.0.1:port").
class PlainClient {
 public:
  explicit PlainClient(const std::string& hostPort) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(std::uint16_t(std::stoi(hostPort.substr(hostPort.find(':') + 1))));
    ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    connected_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
  }
  ~PlainClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  PlainClient(const PlainClient&) = delete;
  PlainClient& operator=(const PlainClient&) = delete;

  bool connected() const { return connected_; }
  // Sends without minding a peer that has gone.
  void Send(const std::string& bytes) {
    (void)::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  }
  // One answer whose body has a Content-Length; the connection stays open.
  std::string ReadOneAnswer() {
    std::string all;
    char c;
    while (!all.ends_with("\r\n\r\n") && ::recv(fd_, &c, 1, 0) == 1) all.push_back(c);
    const std::size_t at = all.find("Content-Length: ");
    std::size_t length = at == std::string::npos ? 0 : std::stoul(all.substr(at + 16));
    for (std::size_t i = 0; i < length && ::recv(fd_, &c, 1, 0) == 1; ++i) all.push_back(c);
    return all;
  }
  // Everything until the peer closes (or resets) the connection.
  std::string ReadToEnd() {
    std::string all;
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd_, buf, sizeof buf, 0)) > 0;) all.append(buf, std::size_t(n));
    return all;
  }
  // Open, and nothing more to read: the server still holds it.
  bool StillHeld() {
    char c;
    return ::recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT) < 0 &&
           (errno == EAGAIN || errno == EWOULDBLOCK);
  }
  // Tells the server this side is done, and waits until it has closed too.
  void Finish() {
    ::shutdown(fd_, SHUT_WR);
    (void)ReadToEnd();
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

// Runs node with `args` and returns its output lines (until it exits).
inline std::vector<std::string> RunNode(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"/usr/bin/env", "node"};
  argv.insert(argv.end(), args.begin(), args.end());
  testkit::PeerProcess node(argv);
  std::vector<std::string> lines;
  while (auto line = node.ReadLine(std::chrono::seconds(60))) lines.push_back(*line);
  return lines;
}

}  // namespace accountsignin::testing
