#include "companion/rawendpoint/identity.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/testing/manual_clock.h"
#include "companion/rawendpoint/raw_endpoint_testing.h"
#include "testkit/error_assert.h"

namespace rawendpoint {
namespace {

constexpr std::int64_t kNow = 1767225600000;

TEST(Identity, HostAndExpiryBounds) {
  base::ManualWallClock clock(base::WallTime::FromUnixMillis(kNow));
  auto at = [](std::int64_t ms) { return base::WallTime::FromUnixMillis(kNow + ms); };
  const std::int64_t day = 24 * 3600 * 1000;

  auto id = NewIdentity("Host.Example.", at(day), clock);
  ASSERT_TRUE(id);
  EXPECT_EQ(id->Host, "host.example");
  EXPECT_EQ(id->ExpiresAt, at(day));
  EXPECT_TRUE(id->SPKIPin.starts_with("sha256//"));
  EXPECT_EQ(id->SPKIPin.size(), 8u + 44u);
  EXPECT_EQ(ASSERT_VALUE(NewIdentity("a..", at(1000), clock)).Host, "a.");
  // A long DNS name is a valid host, also for the common name.
  std::string longHost = std::string(63, 'a') + "." + std::string(63, 'b') + ".example";
  auto longId = NewIdentity(longHost, at(1000), clock);
  ASSERT_TRUE(longId) << longId.error().Message();
  EXPECT_EQ(longId->Host, longHost);

  for (std::string bad : {"", ".", "a b", "a/b", "a\\b", "a:1", "[::1]"})
    EXPECT_RESULT_ERROR(NewIdentity(bad, at(1000), clock), ErrIdentityBound) << bad;
  for (std::int64_t ms : {day + 1000, std::int64_t(0), std::int64_t(-1000)})
    EXPECT_RESULT_ERROR(NewIdentity("host", at(ms), clock), ErrIdentityBound) << ms;
  EXPECT_RESULT_ERROR(NewIdentity("host", base::WallTime(), clock), ErrIdentityBound);
  // Two identities never share a key.
  EXPECT_NE(ASSERT_VALUE(NewIdentity("host", at(1000), clock)).SPKIPin, id->SPKIPin);
}

// The pin is what the openssl command line computes from the certificate,
// and the certificate carries what a pinning client relies on.
TEST(Identity, PinMatchesOpenSSLAndCertificateFields) {
  REQUIRE_PROGRAM(kOpenSSL);
  auto now = base::SystemWallClock().Now();
  auto id = NewIdentity("Raw.Test", ASSERT_VALUE(now.Add(std::chrono::hours(1))));
  ASSERT_TRUE(id);
  auto dir =
      std::filesystem::temp_directory_path() / ("raw-identity-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::string der = (dir / "cert.der").string();
  std::ofstream(der, std::ios::binary)
      .write(reinterpret_cast<const char*>(id->Certificate.DER.data()),
             std::streamsize(id->Certificate.DER.size()));
  std::string pipeline = std::string(kOpenSSL) + " x509 -inform der -in " + der +
                         " -pubkey -noout | " + kOpenSSL + " pkey -pubin -outform der | " +
                         kOpenSSL + " dgst -sha256 -binary | base64";
  testkit::PeerProcess pin({kShell, "-c", pipeline});
  ASSERT_EQ(pin.Wait(std::chrono::seconds(20)), 0) << pin.output();
  EXPECT_EQ("sha256//" + pin.output(), id->SPKIPin + "\n");

  testkit::PeerProcess text({kOpenSSL, "x509", "-inform", "der", "-in", der, "-noout", "-text"});
  ASSERT_EQ(text.Wait(std::chrono::seconds(20)), 0);
  std::string out = text.output();
  for (std::string want :
       {"Subject: CN = raw.test", "Issuer: CN = raw.test", "DNS:raw.test", "ASN1 OID: prime256v1",
        "ecdsa-with-SHA256", "CA:FALSE", "Digital Signature", "TLS Web Server Authentication"})
    EXPECT_NE(out.find(want), std::string::npos) << want << "\n" << out;
  std::filesystem::remove_all(dir);
}

TEST(Identity, RawRepliesWithoutAndWithProduct) {
  struct Case {
    std::string line;
    bool accepted;
  };
  for (const Case& c : std::vector<Case>{{"OK\n", true},
                                         {"OK AQ\n", true},
                                         {"OK AQID\n", true},
                                         {"OK AQ==\n", false},  // padded
                                         {"OK AR\n", false},    // not canonical
                                         {"OK A\n", false},
                                         {"OK \n", false},
                                         {"OK AQ \n", false},
                                         {"OK AQ\r\n", false},
                                         {"OK\r\n", false},
                                         {"ok\n", false},
                                         {"ERR no\n", false},
                                         {"OK " + std::string(12284, 'A') + "\n", true},
                                         {"OK " + std::string(12288, 'A') + "\n", false}})
    EXPECT_EQ(!judgeRawReply(c.line, nullptr), c.accepted) << c.line.substr(0, 20);
}

}  // namespace
}  // namespace rawendpoint
