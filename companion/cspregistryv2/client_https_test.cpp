// The registry exchange end to end over the HTTPS carrier: the client dials
// through the fixed endpoint dialer (pinned TLS, then one POST) to the fake
// registry in its HTTPS mode; the fake's HTTP and certificate faults give the
// carrier's stage words or a refused dial.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "companion/cspcarrier/cspcarrier_testing.h"
#include "companion/cspregistryv2/client_authority.h"
#include "companion/cspregistryv2/client_testing.h"
#include "companion/cspregistryv2/time_reference_error.h"
#include "testkit/error_assert.h"

namespace cspregistryv2 {
namespace {

using testkit::RegistryFault;

std::string ReadText(const std::string& name) {
  std::ifstream in(cspcarrier::testing::DataPath(name), std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The fake serving `served` (a leaf of the test CA), pinned to `pinned`.
testkit::FakeRegistryOptions HTTPSOptions(const std::string& served = "leaf.pem",
                                          const std::string& pinned = "leaf.pem") {
  testkit::FakeRegistryOptions o;
  testkit::FakeRegistryHTTPS https;
  https.certificatePEM = ReadText(served);
  https.keyPEM = ReadText(served == "other-key.pem" ? "other-key-key.pem" : "leaf-key.pem");
  https.caDER = cspcarrier::testing::ReadFileBytes(cspcarrier::testing::DataPath("ca.der"));
  https.pinCertificatePEM = ReadText(pinned);
  o.https = std::move(https);
  return o;
}

class HTTPSExchangeTest : public ClientTest {
 protected:
  explicit HTTPSExchangeTest(testkit::FakeRegistryOptions options = HTTPSOptions())
      : ClientTest(std::move(options)) {}

  // `tlsNow` judges the certificates; the dial first moves the manual
  // continuous clock by `dialDelay`.
  std::shared_ptr<Client> NewHTTPSClient(
      cspcarrier::WallClockFunc tlsNow =
          cspcarrier::testing::FixedClock(cspcarrier::testing::kCertTime),
      base::Duration dialDelay = base::Duration::zero()) {
    auto endpoint = registry.Endpoint();
    auto dialer = fixedRegistryEndpointDialer::New(
        [endpoint](const cspconnectioninfo::IPAddress& a) {
          return endpoint.allowsResolvedAddress(a);
        },
        SystemRegistryResolver(), SystemRegistryDialer(), endpoint);
    EXPECT_TRUE(dialer.has_value()) << (dialer ? "" : dialer.error().Message());
    if (!dialer) return nullptr;
    // Certificates are judged at a fixed time inside the test CA's validity
    // (the CA starts later than the client's manual wall time).
    (*dialer)->SetTLSNow(std::move(tlsNow));
    ClientParts p = Parts();
    p.dial = [d = *dialer, dialDelay, this](const base::Context& ctx, const CheckFunc& check) {
      if (dialDelay != base::Duration::zero()) mono->Advance(dialDelay);
      return d->DialContext(ctx, check);
    };
    return Client::New(std::move(p));
  }
};

TEST_F(HTTPSExchangeTest, ExchangeRunsThroughTheDialerOverPinnedHTTPS) {
  EXPECT_EQ(registry.Endpoint().Carrier, cspconnectioninfo::kCarrierHTTPS);
  auto client = NewHTTPSClient();
  ASSERT_TRUE(client);
  auto prepared = Prepared(client);
  auto body = client->execute(base::Context::Background(), *prepared);
  ASSERT_TRUE(body) << body.error();
  EXPECT_EQ(body->Operation, kOpChallenge);
  EXPECT_EQ(body->Status, kStatusOK);

  auto seen = Connections(1);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].refusal, "");
  EXPECT_TRUE(seen[0].answered);
  EXPECT_EQ(seen[0].encodedRequest, prepared->encoded);
  EXPECT_EQ(seen[0].received.size(), prepared->encoded.size() + 90);
  const std::string& head = seen[0].httpHead;
  EXPECT_TRUE(head.starts_with("POST /registry/ HTTP/1.1\r\n")) << head;
  EXPECT_NE(
      head.find("\r\nHost: registry.test:" + std::to_string(registry.Address().port) + "\r\n"),
      std::string::npos)
      << head;
  EXPECT_EQ(head.find("Accept-Encoding"), std::string::npos);
}

TEST_F(HTTPSExchangeTest, HTTPFaultsGiveTheCarriersStageWords) {
  struct Case {
    RegistryFault fault;
    std::string_view stage;
  };
  const Case cases[] = {
      {RegistryFault::kHTTPChunked, "response_http_length"},
      {RegistryFault::kHTTPWrongLength, "response_http_length"},
      {RegistryFault::kHTTPTypeParameters, "response_http_type"},
      {RegistryFault::kHTTPIdentityEncoding, "response_http_encoding"},
      {RegistryFault::kHTTPRedirect, "response_http_status"},
      {RegistryFault::kHTTPServerError, "response_http_status"},
      {RegistryFault::kHTTPHugeHeaders, "response_http_roundtrip"},
      {RegistryFault::kNoAnswer, "response_http_roundtrip_io"},
  };
  auto client = NewHTTPSClient();
  ASSERT_TRUE(client);
  std::size_t served = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(testkit::RegistryFaultName(c.fault)));
    registry.SetFault(Fault(c.fault));
    auto body = client->execute(base::Context::Background(), *Prepared(client));
    ASSERT_FALSE(body);
    EXPECT_TRUE(IsExecutionFailure(body.error())) << body.error();
    EXPECT_EQ(Stage(body.error()), c.stage) << body.error();
    // One request per execution: a redirect is not followed.
    ASSERT_TRUE(registry.WaitForConnections(++served));
    EXPECT_EQ(registry.Connections().size(), served);
  }

  // Slow headers within the client's limit still make a good answer.
  testkit::FaultPlan slow = Fault(RegistryFault::kHTTPSlowHeaders);
  slow.delay = std::chrono::milliseconds(300);
  registry.SetFault(slow);
  auto body = client->execute(base::Context::Background(), *Prepared(client));
  EXPECT_TRUE(body) << body.error();
}

// A certificate the endpoint's profile refuses ends the dial in the TLS
// handshake: the fake never sees a request.
struct CertificateCase {
  const char* name;
  const char* served;
  const char* pinned;
};

class HTTPSCertificateTest : public HTTPSExchangeTest,
                             public ::testing::WithParamInterface<CertificateCase> {
 protected:
  HTTPSCertificateTest() : HTTPSExchangeTest(HTTPSOptions(GetParam().served, GetParam().pinned)) {}
};

TEST_P(HTTPSCertificateTest, DialIsRefusedBeforeAnyRequest) {
  auto client = NewHTTPSClient();
  ASSERT_TRUE(client);
  auto body = client->execute(base::Context::Background(), *Prepared(client));
  ASSERT_FALSE(body);
  EXPECT_TRUE(IsExecutionFailure(body.error())) << body.error();
  auto seen = Connections(1);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0].httpHead.empty());
  EXPECT_TRUE(seen[0].encodedRequest.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Faults, HTTPSCertificateTest,
    ::testing::Values(CertificateCase{"WrongName", "wrong-name.pem", "wrong-name.pem"},
                      // valid only in 2001: expired at the time the client judges
                      CertificateCase{"Expired", "expired.pem", "expired.pem"},
                      CertificateCase{"WrongSPKI", "other-key.pem", "leaf.pem"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(HTTPSExchangeTest, TimeSynchronisationOverHTTPSIsAsWideAsTheRoundTrip) {
  auto client = NewHTTPSClient(cspcarrier::testing::FixedClock(cspcarrier::testing::kCertTime),
                               std::chrono::milliseconds(250));
  ASSERT_TRUE(client);
  base::Error err = client->synchronizeRegistryTime(base::Context::Background());
  ASSERT_FALSE(err) << err.Message();
  auto ref = client->registryTimeReference();
  auto b = ASSERT_VALUE(ref->sampleBounds(kTimeBoundsMaxAge));
  // The round trip and the millisecond the registry's time was given in.
  EXPECT_EQ(b.upperNS - b.lowerNS, 250'000'000 + 999'999);
  EXPECT_EQ(Connections(1)[0].operation, kOpTimeReference);
}

TEST_F(HTTPSExchangeTest, ZeroTLSClockFailsTheTimeQueryAtTheDial) {
  auto client = NewHTTPSClient([] { return base::WallTime(); });
  ASSERT_TRUE(client);
  base::Error err = client->synchronizeRegistryTime(base::Context::Background());
  auto* t = base::As<TimeReferenceError>(err);
  ASSERT_TRUE(t) << err.Message();
  EXPECT_EQ(t->Kind(), "network");
  EXPECT_EQ(t->NetworkStage(), "dial");
}

}  // namespace
}  // namespace cspregistryv2
