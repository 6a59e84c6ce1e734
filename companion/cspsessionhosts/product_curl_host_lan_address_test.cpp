#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "companion/cspcompanionrecords/product_curl_admissions_testing.h"
#include "companion/cspsessionhosts/product_curl_host_fixture_testing.h"
#include "testkit/error_assert.h"

namespace cspsessionhosts {
namespace {

using namespace std::chrono_literals;
using namespace product_curl_host_test;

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

}  // namespace
}  // namespace cspsessionhosts
