#include "companion/cspsessionhosts/product_curl_publication.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "base/encoding.h"
#include "base/hash.h"
#include "companion/cspsessionhosts/product_curl_testing.h"
#include "testkit/error_assert.h"

namespace cspsessionhosts {
namespace {

using namespace std::chrono_literals;

std::string Sequence(std::uint8_t from, std::size_t n) {
  base::Bytes b;
  for (std::size_t i = 0; i < n; ++i) b.push_back(static_cast<std::uint8_t>(from + i));
  return base::EncodeBase64url(b);
}

// The publication testdata/publication.py writes.
ProductCurlPublication Sample() {
  std::string hex;
  for (int i = 0; i < 32; ++i) hex += "ab";
  const std::string host = hex + ".relay.invalid";
  const auto spki = base::crypto::Sha256(base::AsBytes("spki"));
  const std::string pin = "sha256//" + base::EncodeBase64(base::ByteView(spki));

  ProductCurlPublication p;
  p.Version = 1;
  p.Profile = "raw_tls_pinned_v1";
  p.RouteMode = "auto";
  p.EndpointHost = host;
  p.SPKIPin = pin;
  p.ExpiresAt = base::WallTime::FromUnixMillis(1750003600120);
  p.FallbackBeforeRequestOnly = true;
  p.Candidates = {productCurlCandidate("lan", host, productCurlLANAddress("fd00::20", "43123")),
                  productCurlCandidate("relay", host, "relay.example:443")};
  auto& d = p.Descriptor;
  d.Version = 1;
  d.Profile = "raw_tls_pinned_v1";
  d.Secret = Sequence(1, 32);
  d.AttachmentID = Sequence(0x21, 32);
  d.IdentityKind = "descriptor_bearer";
  d.EndpointID = "companion:123456789";
  d.SPKIPin = pin;
  d.Audience = "quorvel-stack-companion";
  d.Route = hex;
  d.RequestedCapabilities = testing_util::MaintenanceList();
  d.CapabilityCeiling = testing_util::MaintenanceList();
  d.IssuedAtMS = 1750003000000;
  d.RedeemByMS = 1750003300000;
  d.AbsoluteExpiresAtMS = 1750003600120;
  d.BootGeneration = Sequence(0x40, 16);
  return p;
}

std::string Expected() {
  std::ifstream in(std::string(QS_SOURCE_ROOT) +
                   "/companion/cspsessionhosts/testdata/publication.json");
  std::string line;
  std::getline(in, line);
  return line;
}

TEST(ProductCurlPublication, CopyTextKnownAnswer) {
  const std::string want = Expected();
  ASSERT_FALSE(want.empty());
  auto text = Sample().CopyText();
  ASSERT_TRUE(text) << testkit::ErrorOf(text);
  EXPECT_EQ(std::string(base::AsString(text->view())), want);
  EXPECT_TRUE(
      want.starts_with(R"({"version":1,"profile":"raw_tls_pinned_v1","route_mode":"auto",)"));
  EXPECT_NE(want.find(R"("connect_to":")" + Sample().EndpointHost + R"(:43123:[fd00::20]:43123")"),
            std::string::npos);
}

TEST(ProductCurlPublication, IncompletePublicationsHaveNoText) {
  using P = ProductCurlPublication;
  struct Case {
    const char* name;
    std::function<void(P&)> change;
    base::Error want;
  };
  const Case cases[] = {
      {"no secret", [](P& p) { p.Descriptor.Secret.clear(); }, ErrPublicationUnavailable},
      {"wiped secret", [](P& p) { p.WipeSecret(); }, ErrPublicationUnavailable},
      {"no candidates", [](P& p) { p.Candidates.clear(); }, ErrPublicationUnavailable},
      {"version 0", [](P& p) { p.Version = 0; }, ErrPublicationUnavailable},
      {"version 2", [](P& p) { p.Version = 2; }, ErrPublicationUnavailable},
      {"profile", [](P& p) { p.Profile = "raw_tls_v1"; }, ErrPublicationUnavailable},
      {"no expiry", [](P& p) { p.ExpiresAt = base::WallTime(); }, base::ErrZeroWallTime},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    P p = Sample();
    c.change(p);
    EXPECT_RESULT_ERROR(p.CopyText(), c.want);
  }
}

TEST(ProductCurlPublication, Candidates) {
  struct Case {
    const char* transport;
    std::string host, address;
    ProductCurlRouteCandidate want;
  };
  const Case cases[] = {
      {"lan",
       "h.relay.invalid",
       productCurlLANAddress("192.168.1.20", "40000"),
       {"lan", "https://h.relay.invalid:40000", "h.relay.invalid:40000:192.168.1.20:40000"}},
      {"lan",
       "h.relay.invalid",
       productCurlLANAddress("fe80::1:2", "40000"),
       {"lan", "https://h.relay.invalid:40000", "h.relay.invalid:40000:[fe80::1:2]:40000"}},
      {"relay",
       "h.relay.invalid",
       "relay.example:443",
       {"relay", "https://h.relay.invalid:443", "h.relay.invalid:443:relay.example:443"}},
      {"relay",
       "h.relay.invalid",
       "relay.example",
       {"relay", "https://h.relay.invalid:", "h.relay.invalid::relay.example"}},
      {"lan", "::1", "[::1]:5", {"lan", "https://[::1]:5", "[::1]:5:[::1]:5"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(productCurlCandidate(c.transport, c.host, c.address), c.want);
  }
}

TEST(ProductCurlPublication, RedeemBy) {
  const base::WallTime now = base::WallTime::FromUnixMillis(1750000000000);
  auto after = [&](std::chrono::milliseconds d) { return *now.Add(d); };
  struct Case {
    const char* name;
    base::WallTime now, expiresAt;
    std::optional<base::WallTime> want;
  };
  const Case cases[] = {
      {"10 minutes left", now, after(10min), after(300s)},
      {"300 s and 1 ms left", now, after(300001ms), after(300s)},
      {"300 s left", now, after(300s), after(299999ms)},
      {"2 minutes left", now, after(2min), after(2min - 1ms)},
      {"2 ms left", now, after(2ms), after(1ms)},
      {"1 ms left", now, after(1ms), std::nullopt},
      {"expired", now, now, std::nullopt},
      {"no time", base::WallTime(), after(10min), std::nullopt},
      {"no expiry", now, base::WallTime(), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = productCurlRedeemBy(c.now, c.expiresAt);
    if (c.want) {
      ASSERT_TRUE(got) << testkit::ErrorOf(got);
      EXPECT_EQ(*got, *c.want);
    } else {
      EXPECT_RESULT_ERROR(got, ErrPublicationExpired);
    }
  }
}

TEST(ProductCurlPublication, OwnerRemaining) {
  const base::WallTime now = base::WallTime::FromUnixMillis(1750000000000);
  EXPECT_EQ(productCurlOwnerRemaining(*now.Add(1500ms), now), 1500ms);
  EXPECT_EQ(productCurlOwnerRemaining(*now.Add(-1ms), now), 0ms);
  EXPECT_EQ(productCurlOwnerRemaining(base::WallTime(), now), 0ms);
  EXPECT_EQ(productCurlOwnerRemaining(now, base::WallTime()), 0ms);
}

}  // namespace
}  // namespace cspsessionhosts
