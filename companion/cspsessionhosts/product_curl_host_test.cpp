#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <regex>

#include "companion/cspcompanionrecords/product_curl_admissions_testing.h"
#include "companion/cspsessionhosts/product_curl_host_fixture_testing.h"
#include "testkit/error_assert.h"

namespace cspsessionhosts {
namespace {

using namespace std::chrono_literals;
using namespace product_curl_host_test;

// Breaks this process's listening socket on `port` under its owner, as a
// failing network stack would; false when there is none.
bool BreakListener(std::uint16_t port) {
  for (int fd = 3; fd < 4096; ++fd) {
    int listening = 0;
    socklen_t size = sizeof listening;
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) != 0 || !listening) continue;
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) continue;
    if (address.ss_family != AF_INET) continue;
    if (ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port) != port) continue;
    return ::shutdown(fd, SHUT_RDWR) == 0;
  }
  return false;
}

// Whether this machine has an IPv6 loopback address to bind to.
bool HasIPv6Loopback() {
  const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_loopback;
  const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return bound;
}

TEST_P(ProductCurlHostTest, LanRouteServesTheFrontUntilClose) {
  auto host = MustStart(Config());
  ASSERT_NE(host, nullptr);

  const std::string name = host->Identity().Host;
  EXPECT_TRUE(std::regex_match(name, std::regex("[0-9a-f]{64}\\.relay\\.invalid"))) << name;
  EXPECT_EQ(host->Binding().Route, name.substr(0, 64));
  EXPECT_EQ(host->Binding().SPKIPin, host->Identity().SPKIPin);
  EXPECT_EQ(host->Binding().EndpointID, "companion:123456789");
  EXPECT_EQ(host->Binding().Audience, "quorvel-stack-companion");
  ASSERT_EQ(host->Candidates().size(), 1u);
  const auto& lan = host->Candidates()[0];
  const std::uint16_t port = PortOf(lan);
  const std::string p = std::to_string(port);
  EXPECT_EQ(lan, (ProductCurlRouteCandidate{"lan", "https://" + name + ":" + p,
                                            name + ":" + p + ":192.168.1.20:" + p}));
  {
    std::lock_guard lock(fronts.Mu);
    ASSERT_EQ(fronts.Configs.size(), 1u);
    EXPECT_EQ(fronts.Configs[0].Binding, host->Binding());
    EXPECT_EQ(fronts.Configs[0].Manager, manager);
    EXPECT_TRUE(fronts.Configs[0].Consent);
    EXPECT_TRUE(fronts.Configs[0].Application);
  }

  // The published address is not this machine's; the client is pointed at
  // the loopback listener instead, with the TLS name and pin of the host.
  EXPECT_EQ(CurlThrough(*host, lan, port), "front");
  EXPECT_TRUE(Listening(port));

  fronts.Fronts[0]->CloseError = base::Error::Fixed("front close failed");
  base::Error first = host->Close();
  EXPECT_EQ(first.Message(), "front close failed");
  EXPECT_EQ(host->Close().Message(), first.Message());
  EXPECT_EQ(host->Wait().Message(), first.Message());
  EXPECT_TRUE(host->Done()->Notified());
  EXPECT_EQ(fronts.Fronts[0]->Closes.load(), 1);
  EXPECT_FALSE(Listening(port));
}

TEST_P(ProductCurlHostTest, AnIPv6LanHostIsBracketedInConnectTo) {
  auto host = MustStart(Config("lan", "", "fd00::20"));
  ASSERT_NE(host, nullptr);
  ASSERT_EQ(host->Candidates().size(), 1u);
  const auto& lan = host->Candidates()[0];
  const std::string p = std::to_string(PortOf(lan));
  EXPECT_EQ(lan.ConnectTo, host->Identity().Host + ":" + p + ":[fd00::20]:" + p);
  EXPECT_EQ(lan.URL, "https://" + host->Identity().Host + ":" + p);
}

// The developer page listens on "0.0.0.0:0" whatever the public host: a
// client of the published address reaches the listener in its family.
TEST_P(ProductCurlHostTest, ThePublishedLanAddressIsReachedInItsFamily) {
  struct Case {
    const char* listen;
    const char* publicHost;
    const char* connectHost;  // this machine's stand-in for the public host
    bool ipv6;
  };
  const Case cases[] = {
      {"0.0.0.0:0", "192.168.1.20", "127.0.0.1", false},
      {"0.0.0.0:0", "fd00::20", "[::1]", true},
      {"[::]:0", "fd00::20", "[::1]", true},
      {"[::]:0", "192.168.1.20", "127.0.0.1", false},
      {"0.0.0.0:0", "::ffff:192.168.1.20", "[::ffff:127.0.0.1]", true},
      // No listen host is every address.
      {":0", "192.168.1.20", "127.0.0.1", false},
      {":0", "fd00::20", "[::1]", true},
  };
  const bool ipv6 = HasIPv6Loopback();
  gui.SetAutoAnswer(true);
  for (const auto& c : cases) {
    if (c.ipv6 && !ipv6) continue;
    SCOPED_TRACE(std::string(c.listen) + " for " + c.publicHost);
    auto config =
        NewMaintenanceProductCurlConfig(builders, Now(), Now() + 1h, "lan", gui.Consent(), c.listen,
                                        c.publicHost, "", "", gui.Cooperative(), callers.Factory());
    ASSERT_TRUE(config) << testkit::ErrorOf(config);
    auto host = MustStart(*config);
    ASSERT_NE(host, nullptr);
    auto publication = host->Issue(base::Context::Background());
    ASSERT_TRUE(publication) << testkit::ErrorOf(publication);
    publication->WipeSecret();
    ASSERT_EQ(publication->Candidates.size(), 1u);
    const auto& lan = publication->Candidates[0];
    const std::uint16_t port = PortOf(lan);
    const std::string hostPart = std::string(c.publicHost).find(':') == std::string::npos
                                     ? std::string(c.publicHost)
                                     : "[" + std::string(c.publicHost) + "]";
    EXPECT_EQ(lan.ConnectTo, host->Identity().Host + ":" + std::to_string(port) + ":" + hostPart +
                                 ":" + std::to_string(port));
    EXPECT_EQ(CurlThrough(*host, lan, port, c.connectHost), "front");
    EXPECT_FALSE(host->Close());
  }
  if (!ipv6) GTEST_SKIP() << "no IPv6 loopback on this machine: the IPv6 cases did not run";
}

// The configuration leaves the listen host alone; a name there is not
// resolved, so the start fails before any route runs.
TEST_P(ProductCurlHostTest, AListenHostThatIsANameFailsTheStartAndLeavesNothingRunning) {
  cspcompanionrecords::testing_util::ProductAdmissions admissions;
  GiveRelease(admissions);
  struct Case {
    const char* mode;
    const char* listen;
    const char* publicHost;
    const char* relay;
    const char* name;
  };
  const Case cases[] = {
      {"lan", "localhost:0", "192.168.1.20", "", "localhost"},
      {"auto", "[printer.lan]:0", "fd00::20", "127.0.0.1:1", "printer.lan"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.listen);
    auto config = NewMaintenanceProductCurlConfig(builders, Now(), Now() + 1h, c.mode,
                                                  gui.Consent(), c.listen, c.publicHost, c.relay,
                                                  "", gui.Cooperative(), callers.Factory());
    ASSERT_TRUE(config) << testkit::ErrorOf(config);
    const auto before = ListeningPorts();
    auto host = Start(*config);
    ASSERT_FALSE(host);
    EXPECT_TRUE(base::Is(host.error(), ErrCurlLANAddress)) << host.error();
    EXPECT_EQ(host.error().Message(),
              "LAN listen host \"" + std::string(c.name) +
                  "\" is not a numeric address: " + std::string(ErrCurlLANAddress.Message()));
    EXPECT_TRUE(NothingRegistered());
    EXPECT_EQ(ListeningPorts(), before);
    std::lock_guard lock(fronts.Mu);
    ASSERT_FALSE(fronts.Fronts.empty());
    EXPECT_EQ(fronts.Fronts.back()->Closes.load(), 1) << "the front is closed again";
  }
}

TEST_P(ProductCurlHostTest, EachLanStartDrawsItsOwnNameAndNeedsNoAdmission) {
  SetRelease({}, {}, base::Error::Fixed("embedded Companion package trust unavailable"));
  auto first = MustStart(Config());
  auto second = MustStart(Config());
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_NE(first->Identity().Host, second->Identity().Host);
  EXPECT_NE(first->Binding().Route, second->Binding().Route);
  EXPECT_NE(first->Identity().SPKIPin, second->Identity().SPKIPin);
}

TEST_P(ProductCurlHostTest, TheCallersContextEndsTheHost) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto host = Start(Config(), ctx);
  ASSERT_TRUE(host) << testkit::ErrorOf(host);
  const std::uint16_t port = PortOf((*host)->Candidates()[0]);
  cancel();
  EXPECT_FALSE((*host)->Done()->Wait(base::Context::Background()));
  EXPECT_FALSE((*host)->Wait());
  EXPECT_FALSE(Listening(port));
  EXPECT_RESULT_ERROR((*host)->Issue(base::Context::Background()), ErrHostClosed);
}

TEST_P(ProductCurlHostTest, ARouteThatFailsEndsTheHostWithItsError) {
  auto host = MustStart(Config());
  ASSERT_NE(host, nullptr);
  ASSERT_TRUE(BreakListener(PortOf(host->Candidates()[0])));
  EXPECT_FALSE(host->Done()->Wait(base::Context::Background()));
  base::Error err = host->Wait();
  EXPECT_TRUE(err) << "a route failure is kept";
  EXPECT_FALSE(base::Is(err, ErrRouteStopped)) << err;
  EXPECT_EQ(fronts.Fronts[0]->Closes.load(), 1);
  EXPECT_RESULT_ERROR(host->Issue(base::Context::Background()), ErrHostClosed);
}

TEST_P(ProductCurlHostTest, ClosingTheRuntimeClosesTheHost) {
  auto host = MustStart(Config());
  ASSERT_NE(host, nullptr);
  CloseRuntime();
  EXPECT_TRUE(host->Done()->Notified());
  EXPECT_EQ(fronts.Fronts[0]->Closes.load(), 1);
}

TEST_P(ProductCurlHostTest, StartRefusals) {
  auto config = Config();
  auto target = Target(config);
  target.realm = cspidentity::Realm("");
  EXPECT_RESULT_ERROR(ProductCurlHost::startProductCurlHost(base::Context::Background(), runtime,
                                                            target, config, fronts.Factory()),
                      ErrCurlTarget);
  EXPECT_RESULT_ERROR(
      ProductCurlHost::startProductCurlHost(base::Context::Background(), nullptr, Target(config),
                                            config, fronts.Factory()),
      ErrCurlTarget);
  // Not more than 5 s left.
  auto late = config.WithClock([] { return *base::SystemWallClock().Now().Add(3596s); });
  EXPECT_RESULT_ERROR(Start(late), ErrCurlDeadline);
  // A front that cannot be made leaves nothing running.
  fronts.Refusal = base::Error::Fixed("pinned Curl HTTP server configuration rejected");
  auto refused = Start(config);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "pinned Curl HTTP server configuration rejected");
  fronts.Refusal = base::Error();
  EXPECT_TRUE(NothingRegistered());
}

INSTANTIATE_TEST_SUITE_P(Runtimes, ProductCurlHostTest, testing_util::kBothRuntimes,
                         testing_util::RuntimeParamName);

}  // namespace
}  // namespace cspsessionhosts
