// Helpers of this package's tests: test data files and the node test peers.
#pragma once

#include <gtest/gtest.h>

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
    process_ = std::make_unique<testkit::PeerProcess>(std::vector<std::string>{
        "/usr/bin/env", "node", ToolDir("account-issuer") + "/issuer.mjs",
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
