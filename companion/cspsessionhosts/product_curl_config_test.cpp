#include "companion/cspsessionhosts/product_curl_config.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "testkit/error_assert.h"
#include "testkit/fake_consent_builders.h"

namespace cspsessionhosts {
namespace {

using namespace std::chrono_literals;

const cspcurl::Instant kAt{std::chrono::milliseconds(1750000000000)};

struct Transport {
  std::string mode = "lan";
  std::string listen = "0.0.0.0:0";
  std::string host = "192.168.1.20";
  std::string relay = "";
  std::string suffix = "";
};

base::Result<ProductCurlConfig> Build(const Transport& t, cspcurl::Instant expiry = kAt + 1h,
                                      bool consent = true, bool callers = true) {
  testkit::FakeConsentBuilders builders;
  LocalProductCurlConsent ask;
  if (consent)
    ask = [](const base::Context&, const ProductCurlConsentPrompt&) {
      return base::Result<bool>(true);
    };
  ProductCurlCallerFactory factory;
  if (callers) factory = [](const ProductCurlCallerConfig&) { return ProductCurlCallerBuild{}; };
  return NewMaintenanceProductCurlConfig(builders, kAt, expiry, t.mode, ask, t.listen, t.host,
                                         t.relay, t.suffix, nullptr, factory);
}

TEST(ProductCurlConfig, TransportTable) {
  struct Case {
    const char* name;
    Transport t;
    base::Error want;
  };
  const Case cases[] = {
      {"private IPv4", {}, {}},
      {"private IPv6", {.host = "fd00::20"}, {}},
      {"loopback", {.host = "127.0.0.1"}, ErrCurlLANAddress},
      {"unspecified", {.host = "0.0.0.0"}, ErrCurlLANAddress},
      {"IPv6 unspecified", {.host = "::"}, ErrCurlLANAddress},
      {"IPv6 loopback", {.host = "::1"}, ErrCurlLANAddress},
      {"mapped loopback", {.host = "::ffff:127.0.0.1"}, ErrCurlLANAddress},
      {"multicast", {.host = "224.0.0.1"}, ErrCurlLANAddress},
      {"IPv6 multicast", {.host = "ff02::1"}, ErrCurlLANAddress},
      {"host name", {.host = "printer.lan"}, ErrCurlLANAddress},
      {"mapped private", {.host = "::ffff:192.168.1.20"}, {}},
      {"mapped multicast", {.host = "::ffff:224.0.0.1"}, ErrCurlLANAddress},
      {"zone", {.host = "fe80::1%eth0"}, ErrCurlLANAddress},
      {"bracketed", {.host = "[fd00::20]"}, ErrCurlLANAddress},
      {"with port", {.host = "192.168.1.20:80"}, ErrCurlLANAddress},
      {"white space", {.host = " 192.168.1.20"}, ErrCurlLANAddress},
      {"empty host", {.host = ""}, ErrCurlLANAddress},
      {"fixed listen port", {.listen = "0.0.0.0:8080"}, ErrCurlLANAddress},
      {"listen without port", {.listen = "0.0.0.0"}, ErrCurlLANAddress},
      {"listen with empty port", {.listen = "0.0.0.0:"}, ErrCurlLANAddress},
      // The listen host is left to the LAN route's start.
      {"listen without host", {.listen = ":0"}, {}},
      {"listen without host, IPv6 host", {.listen = ":0", .host = "fd00::20"}, {}},
      {"listen on a host name", {.listen = "localhost:0"}, {}},
      {"listen on every IPv6 address", {.listen = "[::]:0"}, {}},
      {"listen on every IPv6 address, IPv6 host", {.listen = "[::]:0", .host = "fd00::20"}, {}},
      {"listen on loopback", {.listen = "127.0.0.1:0"}, {}},
      {"listen on IPv6 loopback", {.listen = "[::1]:0", .host = "fd00::20"}, {}},
      {"listen on the public host", {.listen = "192.168.1.20:0"}, {}},
      {"listen on the IPv6 public host", {.listen = "[fd00::20]:0", .host = "fd00::20"}, {}},
      {"mode", {.mode = "LAN"}, ErrCurlRouteMode},
      {"empty mode", {.mode = ""}, ErrCurlRouteMode},
      {"relay ignores LAN",
       {.mode = "relay", .listen = "x", .host = "127.0.0.1", .relay = "relay.test:443"},
       {}},
      {"lan without relay", {.mode = "lan", .relay = ""}, {}},
      {"relay without port", {.mode = "relay", .relay = "relay.test"}, ErrCurlRelayAddress},
      {"auto without port", {.mode = "auto", .relay = "relay.test"}, ErrCurlRelayAddress},
      {"auto", {.mode = "auto", .relay = "[2001:db8::1]:443"}, {}},
      {"suffix without dot", {.suffix = "relay.test"}, ErrCurlRoutingSuffix},
      {"suffix with slash", {.suffix = ".relay/test"}, ErrCurlRoutingSuffix},
      {"suffix with colon", {.suffix = ".relay:1"}, ErrCurlRoutingSuffix},
      {"suffix with space", {.suffix = ".relay test"}, ErrCurlRoutingSuffix},
      {"suffix with backslash", {.suffix = ".relay\\test"}, ErrCurlRoutingSuffix},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = Build(c.t);
    if (!c.want) {
      EXPECT_TRUE(config) << testkit::ErrorOf(config);
    } else {
      ASSERT_FALSE(config);
      EXPECT_TRUE(base::Is(config.error(), c.want)) << config.error();
      EXPECT_EQ(config.error().Message(), c.want.Message());
    }
  }
}

TEST(ProductCurlConfig, ListenAddressFollowsThePublicHostsFamily) {
  struct Case {
    const char* listen;
    const char* publicHost;
    const char* want;  // the address listened on, or the error's message
    bool fails;
  };
  const std::string refused(ErrCurlLANAddress.Message());
  const Case cases[] = {
      {"0.0.0.0:0", "192.168.1.20", "0.0.0.0", false},
      {"0.0.0.0:0", "fd00::20", "::", false},
      {"0.0.0.0:0", "::ffff:192.168.1.20", "0.0.0.0", false},  // reached over IPv4
      {"[::]:0", "fd00::20", "::", false},
      {"[::]:0", "192.168.1.20", "0.0.0.0", false},
      // No host is every address, as an unspecified one.
      {":0", "192.168.1.20", "0.0.0.0", false},
      {":0", "fd00::20", "::", false},
      {":0", "::ffff:192.168.1.20", "0.0.0.0", false},
      {"[]:0", "fd00::20", "::", false},
      // A given address is listened on as it is.
      {"127.0.0.1:0", "fd00::20", "127.0.0.1", false},
      {"[fd00::20]:0", "fd00::20", "fd00::20", false},
      // A name is not resolved.
      {"localhost:0", "192.168.1.20",
       "LAN listen host \"localhost\" is not a numeric address: routable numeric Curl LAN address "
       "required",
       true},
      {"[printer.lan]:0", "fd00::20",
       "LAN listen host \"printer.lan\" is not a numeric address: routable numeric Curl LAN "
       "address required",
       true},
      {" 0.0.0.0:0", "192.168.1.20",
       "LAN listen host \" 0.0.0.0\" is not a numeric address: routable numeric Curl LAN address "
       "required",
       true},
      {"0.0.0.0:8080", "192.168.1.20", refused.c_str(), true},
      {"0.0.0.0", "192.168.1.20", refused.c_str(), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.listen) + " for " + c.publicHost);
    auto got = productCurlListenAddress(c.listen, c.publicHost);
    if (c.fails) {
      ASSERT_FALSE(got) << cspconnectioninfo::FormatIPAddress(*got);
      EXPECT_TRUE(base::Is(got.error(), ErrCurlLANAddress)) << got.error();
      EXPECT_EQ(got.error().Message(), c.want);
    } else {
      ASSERT_TRUE(got) << testkit::ErrorOf(got);
      EXPECT_EQ(cspconnectioninfo::FormatIPAddress(*got), c.want);
    }
  }
}

TEST(ProductCurlConfig, ExpiryBounds) {
  struct Case {
    const char* name;
    cspcurl::Instant expiry;
    bool ok;
  };
  const Case cases[] = {
      {"5 s", kAt + 5s, false},    {"5 s and 1 ms", kAt + 5001ms, true},
      {"8 h", kAt + 8h, true},     {"8 h and 1 ms", kAt + 8h + 1ms, false},
      {"before", kAt - 1h, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = Build({}, c.expiry);
    if (c.ok) {
      EXPECT_TRUE(config) << testkit::ErrorOf(config);
    } else {
      ASSERT_FALSE(config);
      EXPECT_TRUE(base::Is(config.error(), ErrMaintenanceCurlPolicy)) << config.error();
    }
  }
}

TEST(ProductCurlConfig, RequiredCallbacks) {
  for (auto [consent, callers] : {std::pair{false, true}, std::pair{true, false}}) {
    auto config = Build({}, kAt + 1h, consent, callers);
    ASSERT_FALSE(config);
    EXPECT_TRUE(base::Is(config.error(), ErrMaintenanceCurlPolicy)) << config.error();
  }
}

TEST(ProductCurlConfig, BuiltValues) {
  Transport t;
  t.suffix = ".Relay.EXAMPLE";
  auto config = Build(t, kAt + 1h + 700us);
  ASSERT_TRUE(config) << testkit::ErrorOf(config);
  EXPECT_EQ(config->sniSuffix(), ".relay.example");
  EXPECT_EQ(config->mode(), "lan");
  EXPECT_EQ(config->lanListen(), "0.0.0.0:0");
  EXPECT_EQ(config->lanPublicHost(), "192.168.1.20");
  // Truncated to the millisecond, as the descriptor's expiry is.
  EXPECT_EQ(config->expiresAt(), base::WallTime::FromUnixMillis(1750000000000 + 3600000));
  EXPECT_EQ(config->consent().EffectiveCapabilities.size(), 19u);
  EXPECT_EQ(config->consent().AuthorizationExpiry, config->expiresAt());
  EXPECT_TRUE(config->confirmConsent());
  EXPECT_FALSE(config->confirmCooperative());
  EXPECT_TRUE(config->callers());
  EXPECT_FALSE(config->authorizationStateChanged());
  ASSERT_TRUE(config->now());
  EXPECT_FALSE(config->now()().IsZero());
  ASSERT_NE(config->lifetime(), nullptr);
  auto remaining = config->lifetime()->RemainingChecked();
  ASSERT_TRUE(remaining) << testkit::ErrorOf(remaining);
  EXPECT_LE(*remaining, base::Duration(1h));
  EXPECT_GT(*remaining, base::Duration(59min));

  auto empty = Build({});
  ASSERT_TRUE(empty) << testkit::ErrorOf(empty);
  EXPECT_EQ(empty->sniSuffix(), ".relay.invalid");
}

TEST(ProductCurlConfig, SplitHostPort) {
  struct Case {
    const char* in;
    std::optional<std::pair<std::string, std::string>> want;
  };
  const Case cases[] = {
      {"0.0.0.0:0", std::pair{"0.0.0.0", "0"}},
      {"[::]:0", std::pair{"::", "0"}},
      {"relay.test:", std::pair{"relay.test", ""}},
      {":443", std::pair{"", "443"}},
      {"relay.test", std::nullopt},
      {"::1:443", std::nullopt},
      {"[::1]443", std::nullopt},
      {"[::1", std::nullopt},
      {"x[y]:1", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = splitHostPort(c.in);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(got->Host, c.want->first);
      EXPECT_EQ(got->Port, c.want->second);
    }
  }
}

}  // namespace
}  // namespace cspsessionhosts
