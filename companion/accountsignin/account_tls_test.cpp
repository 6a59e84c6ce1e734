// The account clock's time decides certificate validity: a real TLS server
// (openssl s_server) with a certificate valid only in a future window.
#include <gtest/gtest.h>

#include "companion/accountsignin/account_clock.h"
#include "companion/accountsignin/accountsignin_testing.h"
#include "companion/accountsignin/http_transport.h"
#include "companion/cspcarrier/tls_conn.h"
#include "testkit/error_assert.h"

namespace accountsignin {
namespace {

base::WallTime At(std::int64_t s) { return base::WallTime::FromUnixMillis(s * 1000); }
constexpr std::int64_t k2040June = 2222208000;  // 2040-06-01T00:00:00Z

class StaticSource : public accountTimeSource {
 public:
  explicit StaticSource(std::optional<accountTimeBounds> b) : bounds(b) {}
  base::Result<accountTimeBounds> Bounds() override {
    if (!bounds) return base::Fail(base::Error::Fixed("no bounds"));
    return *bounds;
  }
  base::Error Refresh(const base::Context&) override { return base::Error(); }
  bool HasAuthenticatedReference() override { return true; }
  std::optional<accountTimeBounds> bounds;
};

class FutureCertificateServer : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<testkit::PeerProcess>(std::vector<std::string>{
        "/usr/bin/openssl", "s_server", "-cert", testing::TestDataPath("future.pem"), "-key",
        testing::TestDataPath("future.key"), "-accept", "127.0.0.1:0", "-www", "-naccept", "8"});
    auto line = server_->WaitFor("ACCEPT", std::chrono::seconds(30));
    ASSERT_TRUE(line.has_value()) << server_->output();
    url_ = "https://127.0.0.1:" + line->substr(line->rfind(':') + 1) + "/";
  }

  base::Result<HTTPResponse> Get(accountClock& clock, const std::string& host = "127.0.0.1") {
    HTTPSSettings settings;
    settings.systemRoots = false;
    std::string der = testing::ReadTestFile("ca.der");
    settings.rootsDER.push_back(base::Bytes(der.begin(), der.end()));
    settings.configureTLS = [&clock](cspcarrier::TLSClientConfig& c) {
      applyAccountTLSTime(c, [&clock] { return clock.now(); });
    };
    HTTPSTransport transport(settings);
    HTTPRequest request;
    request.method = "GET";
    request.url = url_;
    request.url.replace(8, 9, host);
    return transport.RoundTrip(base::Context::Background(), std::move(request));
  }

  std::unique_ptr<testkit::PeerProcess> server_;
  std::string url_;
};

TEST_F(FutureCertificateServer, FailsUnderDeviceTimeAndPassesInsideTheWindow) {
  accountClock device(nullptr, [] { return base::SystemWallClock().Now(); });
  auto early = Get(device);
  ASSERT_FALSE(early);
  EXPECT_TRUE(base::Is(early.error(), cspcarrier::ErrTLSCertificate)) << early.error();

  accountClock inside(
      std::make_shared<StaticSource>(accountTimeBounds{At(k2040June - 1), At(k2040June)}),
      [] { return base::SystemWallClock().Now(); });
  auto ok = Get(inside);
  ASSERT_TRUE(ok) << testkit::ErrorOf(ok);
  EXPECT_EQ(ok->status, 200u);
  auto byName = Get(inside, "localhost");  // resolved, and the name checked
  ASSERT_TRUE(byName) << testkit::ErrorOf(byName);
  EXPECT_EQ(byName->status, 200u);

  // Bound, then no bounds: no time, so the check runs at Unix 1 and fails.
  auto lost = std::make_shared<StaticSource>(std::nullopt);
  accountClock none(lost, [] { return At(k2040June); });
  EXPECT_TRUE(none.now().IsZero());
  auto refused = Get(none);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::Is(refused.error(), cspcarrier::ErrTLSCertificate)) << refused.error();
}

// Time that disappears during the handshake fails the connection check with
// the time error, although the chain was checked at a valid time.
TEST_F(FutureCertificateServer, TheConnectionCheckFailsWithTimeWhenTheClockLosesItsTime) {
  auto source = std::make_shared<StaticSource>(accountTimeBounds{At(k2040June - 1), At(k2040June)});
  accountClock clock(source, [] { return base::SystemWallClock().Now(); });
  HTTPSSettings settings;
  settings.systemRoots = false;
  std::string der = testing::ReadTestFile("ca.der");
  settings.rootsDER.push_back(base::Bytes(der.begin(), der.end()));
  settings.configureTLS = [&](cspcarrier::TLSClientConfig& c) {
    applyAccountTLSTime(c, [&clock] { return clock.now(); });
    c.verifyTime = [source, check = c.verifyTime] {
      base::WallTime t = check();
      source->bounds.reset();  // the time is lost once the chain has been judged
      return t;
    };
  };
  HTTPSTransport transport(settings);
  HTTPRequest request;
  request.method = "GET";
  request.url = url_;
  auto got = transport.RoundTrip(base::Context::Background(), std::move(request));
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), ErrTimeUnavailable)) << got.error();
}

}  // namespace
}  // namespace accountsignin
