#include <cstdint>
#include <mutex>
#include <regex>
#include <string>

#include "base/error.h"
#include "companion/cspsessionhosts/product_curl_host_fixture_testing.h"

namespace cspsessionhosts {
namespace {

using namespace product_curl_host_test;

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

INSTANTIATE_TEST_SUITE_P(Runtimes, ProductCurlHostTest, testing_util::kBothRuntimes,
                         testing_util::RuntimeParamName);

}  // namespace
}  // namespace cspsessionhosts
