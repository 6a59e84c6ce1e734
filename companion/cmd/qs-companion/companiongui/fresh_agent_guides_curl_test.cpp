// The curl guide followed as an agent follows it: its macOS/Linux lines run
// by bash with the system's curl against the product curl host on its LAN
// route (redeem, approved by the local GUI; discovery; the shell call, which
// the native caller answers by running the command).
//
// The LAN route publishes a routable-looking address (192.168.1.20) that is
// not this machine's; only the connect-to target of candidate 1's assignment
// is rewritten to 127.0.0.1, as a LAN peer would reach it.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <regex>
#include <sstream>

#include "companion/cmd/qs-companion/companiongui/fresh_agent_guides.h"
#include "companion/cspsessionhosts/product_curl_endpoint_catalog.h"
#include "companion/cspsessionhosts/product_curl_host.h"
#include "companion/cspsessionhosts/product_curl_host_testing.h"
#include "companion/cspsessionhosts/product_curl_package_testing.h"
#include "testkit/error_assert.h"
#include "testkit/fake_endpoint_readiness.h"
#include "testkit/fake_product_host.h"
#include "testkit/fake_product_runtime.h"
#include "testkit/pinned_curl.h"
#include "testkit/spawned_program.h"

namespace companiongui {
namespace {

using namespace std::chrono_literals;

// The text of the one string member `name` of a JSON text.
std::string member(const std::string& json, const std::string& name) {
  std::smatch m;
  if (!std::regex_search(json, m, std::regex("\"" + name + "\":\"((?:[^\"\\\\]|\\\\.)*)\"")))
    return {};
  return m[1];
}

// Runs a shell command as the native side of companion_exec_run would.
std::string runShell(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[256];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  ::pclose(p);
  return out;
}

std::string jsonEscaped(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else {
      out += c;
    }
  }
  return out;
}

class FreshAgentCurlGuideTest : public cspsessionhosts::testing_util::ProductCurlHostFixture {
 protected:
  void SetUp() override {
    if (::access(testkit::kCurlProgram, X_OK) != 0 || ::access("/bin/bash", X_OK) != 0)
      GTEST_SKIP() << "curl or bash is not installed";
    ASSERT_NO_FATAL_FAILURE(StartRuntime());
    if (fake)
      fake->EndpointAPI = cspsessionhosts::productCurlEndpointCatalog(
          ASSERT_VALUE(cspendpointapi::New(store, readiness)));
    gui.SetAutoAnswer(true);
    // The shell operation is answered by running its command.
    auto inner = callers.Factory();
    auto config = ASSERT_VALUE(cspsessionhosts::NewMaintenanceProductCurlConfig(
        builders, Now(), Now() + 1h, "lan", gui.Consent(), "127.0.0.1:0", "192.168.1.20", "", "",
        gui.Cooperative(), [inner](const cspsessionhosts::ProductCurlCallerConfig& c) {
          cspsessionhosts::ProductCurlCallerBuild built = inner(c);
          auto caller = std::dynamic_pointer_cast<testkit::FakeProductCurlCaller>(built.Caller);
          if (caller) {
            caller->Native.Reply =
                [](const base::Context&,
                   const testkit::NativeCallSeen& seen) -> base::Result<std::string> {
              const std::string stdout = runShell(member(seen.Arguments, "command"));
              return testkit::FakeNativeCaller::CompletedReply(
                  "{\"exit_code\":0,\"stdout\":\"" + jsonEscaped(stdout) + "\",\"stderr\":\"\"}");
            };
          }
          return built;
        }));
    cspsessionhosts::testing_util::FakePackage package;
    package.Runtime = runtime;
    package.Identity = cspsessionhosts::testing_util::CompanionIdentity();
    host = ASSERT_VALUE(cspsessionhosts::StartProductCurlHost(
        &package, builders, base::Context::Background(), std::move(config)));
  }
  void TearDown() override {
    if (IsSkipped()) return;
    gui.EndSession();
    if (host) (void)host->Close();
    host.reset();
    ReleaseRuntime();
  }

  std::shared_ptr<testkit::FakeEndpointReadiness> readiness =
      std::make_shared<testkit::FakeEndpointReadiness>();
  std::shared_ptr<cspsessionhosts::ProductCurlHost> host;
};

TEST_P(FreshAgentCurlGuideTest, TheGuidesShellLinesReachTheShellThroughStockCurl) {
  auto publication = ASSERT_VALUE(host->Issue(base::Context::Background()));
  auto built = productCurlFreshAgentGuide(publication);
  publication.WipeSecret();
  ASSERT_TRUE(built) << testkit::ErrorOf(built);
  const std::string guide(base::AsString(built->view()));

  // The agent's reading: the descriptor line, candidate 1's assignment and
  // every macOS/Linux command line in order.
  std::istringstream lines(guide);
  std::string line, descriptor, assignment;
  std::vector<std::string> commands;
  bool inDescriptor = false;
  while (std::getline(lines, line)) {
    if (line == "DESCRIPTOR_BEGIN") {
      inDescriptor = true;
    } else if (line == "DESCRIPTOR_END") {
      inDescriptor = false;
    } else if (inDescriptor) {
      descriptor = line;
    } else if (assignment.empty() && line.starts_with("- macOS/Linux: ")) {
      assignment = line.substr(15);
    } else if (line.starts_with("macOS/Linux: ")) {
      commands.push_back(line.substr(13));
    }
  }
  ASSERT_FALSE(descriptor.empty());
  ASSERT_EQ(commands.size(), 7u) << guide;
  const std::string published = "192.168.1.20:";
  const std::size_t at = assignment.find(published);
  ASSERT_NE(at, std::string::npos) << assignment;
  assignment.replace(at, published.size() - 1, "127.0.0.1");

  // Steps 1 to 4 (not the clean-up): the workspace, the descriptor saved as
  // the agent saves it, candidate 1, redeem, the check, discovery into a
  // file, the request and the call, whose answer is the script's output.
  std::string script = "set -e\n" + commands[0] +
                       "\nprintf '%s' \"$QS_DESCRIPTOR_TEXT\" >descriptor.json\n" + assignment +
                       "\n" + commands[1] + "\n" + commands[2] + "\n" + commands[3] +
                       " >discovery.json\ngrep -q '\"type\":\"companion\"' discovery.json\n" +
                       commands[4] + "\n" + commands[5] + "\n";
  testkit::SpawnedProgram bash({"/bin/bash", "-c", script},
                               {"QS_DESCRIPTOR_TEXT=" + descriptor, "PATH=/usr/bin:/bin"});
  ASSERT_TRUE(bash.started());
  std::string answer;
  char buf[4096];
  for (ssize_t n; (n = ::read(bash.stdoutFd(), buf, sizeof buf)) > 0;)
    answer.append(buf, static_cast<std::size_t>(n));
  ASSERT_EQ(bash.Wait(60s), 0) << bash.errors() << answer;

  EXPECT_NE(answer.find("\"state\":\"completed\""), std::string::npos) << answer;
  EXPECT_EQ(member(answer, "stdout"), "QS_FRESH_AGENT_SHELL_OK\\n") << answer;
  EXPECT_NE(answer.find("\"request_id\":\"shell-"), std::string::npos) << answer;
  auto prompts = gui.Prompts();
  ASSERT_EQ(prompts.size(), 1u);
  EXPECT_TRUE(std::regex_match(prompts[0].ControllerName, std::regex("Curl Agent [0-9]{9}")));
}

INSTANTIATE_TEST_SUITE_P(Runtimes, FreshAgentCurlGuideTest,
                         cspsessionhosts::testing_util::kBothRuntimes,
                         cspsessionhosts::testing_util::RuntimeParamName);

}  // namespace
}  // namespace companiongui
