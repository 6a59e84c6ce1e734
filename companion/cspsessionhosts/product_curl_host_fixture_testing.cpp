#include "companion/cspsessionhosts/product_curl_host_fixture_testing.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>

#include "companion/attachsupervisor/attachment_overview.h"
#include "companion/cspcompanionruntime/runtime.h"
#include "testkit/error_assert.h"
#include "testkit/pinned_curl.h"

namespace cspsessionhosts {
namespace product_curl_host_test {

using namespace std::chrono_literals;

bool Listening(std::uint16_t port) {
  char hex[8];
  std::snprintf(hex, sizeof hex, ":%04X", port);
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      fields >> slot >> local >> remote >> state;
      if (local.ends_with(hex) && state == "0A") return true;
    }
  }
  return false;
}

std::set<std::uint16_t> ListeningPorts() {
  std::set<std::uint16_t> ports;
  for (int fd = 3; fd < 4096; ++fd) {
    int listening = 0;
    socklen_t size = sizeof listening;
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) != 0 || !listening) continue;
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) continue;
    if (address.ss_family == AF_INET)
      ports.insert(ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port));
    else if (address.ss_family == AF_INET6)
      ports.insert(ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port));
  }
  return ports;
}

std::uint16_t PortOf(const ProductCurlRouteCandidate& c) {
  return static_cast<std::uint16_t>(std::stoi(c.URL.substr(c.URL.rfind(':') + 1)));
}

std::string CurlThrough(const ProductCurlHost& host, const ProductCurlRouteCandidate& c,
                        std::uint16_t connectPort, const std::string& connectHost) {
  const std::string p = std::to_string(PortOf(c));
  testkit::PinnedCurl curl{
      host.Identity().SPKIPin,
      host.Identity().Host + ":" + p + ":" + connectHost + ":" + std::to_string(connectPort)};
  testkit::CurlReply r = curl.Run({c.URL + "/v1/discovery"});
  EXPECT_EQ(r.exit, 0) << r.body;
  if (r.body.ends_with('\n')) r.body.pop_back();  // the reader's line end, not curl's
  return r.body;
}

void ProductCurlHostTest::SetUp() { ASSERT_NO_FATAL_FAILURE(StartRuntime()); }

void ProductCurlHostTest::TearDown() {
  gui.EndSession();
  for (auto& h : hosts) (void)h->Close();
  hosts.clear();
  // As the runtime does when it closes: its owned list lets go of the hosts.
  CloseRuntime();
  {
    std::lock_guard lock(fronts.Mu);
    fronts.Configs.clear();
    fronts.Fronts.clear();
  }
  ReleaseRuntime();
}

ProductCurlConfig ProductCurlHostTest::Config(std::string mode, std::string relay,
                                              std::string lanHost) {
  auto c = NewMaintenanceProductCurlConfig(builders, Now(), Now() + 1h, mode, gui.Consent(),
                                           "127.0.0.1:0", lanHost, relay, "", gui.Cooperative(),
                                           callers.Factory());
  EXPECT_TRUE(c) << testkit::ErrorOf(c);
  return c ? *c : ProductCurlConfig();
}

productCurlTarget ProductCurlHostTest::Target(const ProductCurlConfig& config) const {
  cspsupervisor::ConsentRequest consent = config.consent();
  consent.CompanionName = "Workstation";
  return {"companion",
          "companion:123456789",
          "quorvel-stack-companion",
          cspidentity::Realm("example.test"),
          consent,
          config.consent().EffectiveCapabilities,
          productCurlNativeCategories};
}

base::Result<std::shared_ptr<ProductCurlHost>> ProductCurlHostTest::Start(
    const ProductCurlConfig& config, const base::Context& ctx) {
  auto host =
      ProductCurlHost::startProductCurlHost(ctx, runtime, Target(config), config, fronts.Factory());
  if (host) hosts.push_back(*host);
  return host;
}

std::shared_ptr<ProductCurlHost> ProductCurlHostTest::MustStart(const ProductCurlConfig& config) {
  auto host = Start(config);
  EXPECT_TRUE(host) << testkit::ErrorOf(host);
  return host ? *host : nullptr;
}

void ProductCurlHostTest::AttachFirstController(ProductCurlHost& host) {
  if (fake) {
    std::lock_guard lock(fake->Mu);
    fake->Overview = {true,
                      2,
                      {attachsupervisor::AttachmentOverview{}},
                      true,
                      "cooperative_same_user_not_isolated"};
    return;
  }
  gui.SetAutoAnswer(true);
  auto first = host.Issue(base::Context::Background());
  gui.SetAutoAnswer(std::nullopt);
  ASSERT_TRUE(first) << testkit::ErrorOf(first);
  EXPECT_TRUE(gui.CooperativePrompts().empty());
  const auto overview = runtime->CooperativeAdmissionOverview();
  ASSERT_EQ(overview.ActiveAttachments.size(), 1u);
  ASSERT_TRUE(overview.SecondControllerWarningRequired);
  EXPECT_EQ(overview.WarningCode, "cooperative_same_user_not_isolated");
}

}  // namespace product_curl_host_test
}  // namespace cspsessionhosts
