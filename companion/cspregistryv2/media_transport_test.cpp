// Media relay credentials: the service description's check, the inner TLS
// session's exporter against openssl s_server, and the whole exchange against
// the fake registry's media mode (pinned HTTPS, WebSocket "/media/", inner
// TLS 1.3) with the service's faults.
#include <gtest/gtest.h>

#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <cctype>
#include <fstream>
#include <map>
#include <sstream>

#include "base/timer_testing.h"
#include "companion/cspcarrier/cspcarrier_testing.h"
#include "companion/cspcarrier/tcp.h"
#include "companion/cspregistryv2/client_authority.h"
#include "companion/cspregistryv2/client_testing.h"
#include "companion/cspregistryv2/media_client.h"
#include "companion/cspregistryv2/media_transport.h"
#include "companion/cspregistryv2/media_transport_description.h"
#include "companion/cspregistryv2/request_records.h"
#include "companion/turnaccess/turnaccess.h"
#include "companion/turnaccess/turnaccess_testing.h"
#include "testkit/blocking_call.h"
#include "testkit/error_assert.h"
#include "testkit/gated_conn.h"
#include "testkit/npm_peer.h"
#include "testkit/peer_process.h"

namespace cspregistryv2 {
namespace {

using testkit::MediaFault;

const std::string kData = std::string(QS_SOURCE_ROOT) + "/companion/cspregistryv2/testdata/";
// Inside the validity of the certificates in testdata.
const base::WallTime kCertNow = base::WallTime::FromUnixMillis(1893456000000);  // 2030

base::Bytes ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return base::Bytes(std::istreambuf_iterator<char>(in), {});
}

std::string ReadText(const std::string& name) {
  std::ifstream in(cspcarrier::testing::DataPath(name), std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

MediaTransportDescription Described(base::Bytes certificate = ReadBytes(kData + "media.der")) {
  return {std::string(kMediaTransportDomain), "media.registry.test", "qs-media-access/1",
          base::NullableBytes(std::move(certificate)), ""};
}

// The exchange's records against testdata/route_vectors.py, which builds
// them from the record tables alone.
TEST(MediaTransportDescription, KnownAnswers) {
  std::map<std::string, std::string> v;
  {
    std::ifstream in(kData + "route_vectors.txt");
    std::string name, hex;
    while (in >> name >> hex) v[name] = hex;
  }
  ASSERT_EQ(v.count("media_session_reply"), 1u);
  EXPECT_EQ(base::ToHex(ASSERT_VALUE(cspwire::Marshal(
                mediaTransportRequest{std::string(kMediaTransportRequestDomain)}))),
            v["media_transport_request"]);
  MediaTransportDescription described = Described();
  described.RecommendedNode = "turn-1.eu";
  EXPECT_EQ(base::ToHex(ASSERT_VALUE(cspwire::Marshal(described))),
            v["media_transport_description"]);
  MediaTransportDescription decoded;
  ASSERT_FALSE(cspwire::UnmarshalExact(Hex(v["media_transport_description"]), decoded));
  EXPECT_FALSE(decoded.ValidateAt(kCertNow));

  // A reply our reader accepts for the fixture's grant, and writes back the same.
  mediaSessionReply reply;
  ASSERT_FALSE(cspwire::UnmarshalExact(Hex(v["media_session_reply"]), reply));
  turnaccess::fixture::Media m;
  EXPECT_FALSE(reply.Credential.ValidateFor(m.grant, turnaccess::fixture::kNow));
  EXPECT_EQ(base::ToHex(ASSERT_VALUE(cspwire::Marshal(reply))), v["media_session_reply"]);
  const std::string_view request = "media session request";
  auto digest = base::crypto::Sha256(base::AsBytes(request));
  EXPECT_TRUE(std::ranges::equal(reply.RequestDigest.view(), digest));
}

TEST(MediaTransportDescription, Check) {
  EXPECT_FALSE(Described().ValidateAt(kCertNow));
  MediaTransportDescription node = Described();
  node.RecommendedNode = "turn-1.eu_a";
  EXPECT_FALSE(node.ValidateAt(kCertNow));
  node.RecommendedNode = std::string(64, 'a');
  EXPECT_FALSE(node.ValidateAt(kCertNow));

  struct Case {
    const char* name;
    std::function<void(MediaTransportDescription&)> change;
    base::WallTime at = kCertNow;
  };
  const Case refused[] = {
      {"label", [](auto& d) { d.Domain = "QS Registry Media TLS transport v2"; }},
      {"ALPN", [](auto& d) { d.ALPN = "qs-media-access/2"; }},
      {"TLSName with a colon", [](auto& d) { d.TLSName = "media.registry.test:443"; }},
      {"TLSName with a slash", [](auto& d) { d.TLSName = "media.registry.test/"; }},
      {"TLSName with an at sign", [](auto& d) { d.TLSName = "a@media.registry.test"; }},
      {"TLSName of 254 bytes", [](auto& d) { d.TLSName = std::string(254, 'a'); }},
      {"empty TLSName", [](auto& d) { d.TLSName = ""; }},
      {"another TLSName", [](auto& d) { d.TLSName = "other.registry.test"; }},
      {"no certificate", [](auto& d) { d.Certificate = base::NullableBytes::Empty(); }},
      {"certificate of 4097 bytes", [](auto& d) { d.Certificate = base::Bytes(4097, 0x30); }},
      {"certificate with a trailing byte",
       [](auto& d) { d.Certificate.mutable_bytes().push_back(0); }},
      {"no extended key usage",
       [](auto& d) { d.Certificate = ReadBytes(kData + "media-noeku.der"); }},
      {"client authentication only",
       [](auto& d) { d.Certificate = ReadBytes(kData + "media-client-only.der"); }},
      {"RecommendedNode starting with -", [](auto& d) { d.RecommendedNode = "-turn"; }},
      {"RecommendedNode of 65 bytes", [](auto& d) { d.RecommendedNode = std::string(65, 'a'); }},
      {"RecommendedNode upper case", [](auto& d) { d.RecommendedNode = "Turn"; }},
      {"expired", [](auto&) {}, base::WallTime::FromUnixMillis(5000000000000)},        // 2128
      {"not yet valid", [](auto&) {}, base::WallTime::FromUnixMillis(1767225600000)},  // 2026-01
      {"zero time", [](auto&) {}, base::WallTime()},
  };
  for (const auto& c : refused) {
    MediaTransportDescription d = Described();
    c.change(d);
    EXPECT_ERROR(d.ValidateAt(c.at), turnaccess::ErrConfiguration) << c.name;
    EXPECT_RESULT_ERROR(d.clientTLS([at = c.at] { return at; }), turnaccess::ErrConfiguration)
        << c.name;
  }
}

// Our inner TLS client against openssl s_server with the described
// certificate: the session binding we export is the keying material the
// server prints for the same session.
TEST(MediaTransportDescription, ExporterEqualsOpensslServer) {
  if (::access("/usr/bin/openssl", X_OK) != 0) {
    const std::string missing = "openssl is not installed (scripts/setup.sh installs it)";
    if (testkit::RunningInCI()) GTEST_FAIL() << missing;
    GTEST_SKIP() << missing;
  }
  const int port = testkit::FreeLoopbackPort();
  ASSERT_NE(port, 0);
  testkit::PeerProcess server(
      {"/usr/bin/openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-cert",
       kData + "media.pem", "-key", kData + "media-key.pem", "-tls1_3", "-alpn",
       "qs-media-access/1", "-keymatexport", "EXPORTER-QS-Media-Session-Admission-v1",
       "-keymatexportlen", "32", "-naccept", "1"});
  ASSERT_GT(server.pid(), 0);
  ASSERT_TRUE(server.WaitFor("ACCEPT", std::chrono::seconds(10))) << server.output();

  auto config = Described().clientTLS([] { return kCertNow; });
  ASSERT_TRUE(config) << config.error();
  cspcarrier::NetAddress address = cspcarrier::LoopbackAddress();
  address.port = std::uint16_t(port);
  auto tcp = cspcarrier::DialTCP(base::Context::Background(), address);
  ASSERT_TRUE(tcp) << tcp.error();
  auto tls = cspcarrier::ClientTLS(std::move(*tcp), *config);
  ASSERT_TRUE(tls) << tls.error();
  ASSERT_FALSE((*tls)->Handshake(base::Context::Background()));
  base::Result<turnaccess::Key32> binding = base::Fail(turnaccess::ErrAdmission);
  ASSERT_FALSE((*tls)->WithSSL([&](ssl_st* ssl) {
    binding = turnaccess::SessionTransportBinding(ssl);
    return base::Error();
  }));
  ASSERT_TRUE(binding) << binding.error();

  auto line = server.WaitFor("Keying material: ", std::chrono::seconds(10));
  ASSERT_TRUE(line) << server.output();
  std::string hex = line->substr(line->find(": ") + 2);
  std::transform(hex.begin(), hex.end(), hex.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  EXPECT_EQ(base::ToHex(*binding), hex);
  (*tls)->Close();
}

testkit::FakeRegistryOptions MediaOptions() {
  testkit::FakeRegistryOptions o;
  testkit::FakeRegistryHTTPS https;
  https.certificatePEM = ReadText("leaf.pem");
  https.keyPEM = ReadText("leaf-key.pem");
  https.caDER = cspcarrier::testing::ReadFileBytes(cspcarrier::testing::DataPath("ca.der"));
  o.https = std::move(https);
  o.media = testkit::FakeRegistryMedia{};
  return o;
}

class MediaExchangeTest : public ClientTest {
 protected:
  MediaExchangeTest() : ClientTest(MediaOptions()) {}

  // `wrapMedia`, when given, stands between the client and each media stream
  // dialled.
  std::shared_ptr<Client> NewMediaClient(
      std::function<std::unique_ptr<cspcarrier::Conn>(std::unique_ptr<cspcarrier::Conn>)>
          wrapMedia = {}) {
    auto endpoint = registry.Endpoint();
    auto dialer = fixedRegistryEndpointDialer::New(
        [endpoint](const cspconnectioninfo::IPAddress& a) {
          return endpoint.allowsResolvedAddress(a);
        },
        SystemRegistryResolver(), SystemRegistryDialer(), endpoint);
    EXPECT_TRUE(dialer.has_value());
    if (!dialer) return nullptr;
    // The registry's own certificates are judged inside the test CA's validity.
    (*dialer)->SetTLSNow(cspcarrier::testing::FixedClock(cspcarrier::testing::kCertTime));
    ClientParts p = Parts();
    p.dial = [d = *dialer](const base::Context& ctx, const CheckFunc& check) {
      return d->DialContext(ctx, check);
    };
    p.mediaDial = [d = *dialer, wrapMedia](const base::Context& ctx, const CheckFunc& check) {
      auto stream = d->DialMediaContext(ctx, check);
      if (stream && wrapMedia) stream = wrapMedia(std::move(*stream));
      return stream;
    };
    return Client::New(std::move(p));
  }

  // Signs the fixture's session request (the controller participates) for
  // the audience and binding given; `changeGrant` alters the grant returned.
  MediaRequestBuilder Builder(std::function<void(turnaccess::Grant&)> changeGrant = {}) {
    return [this, changeGrant](
               const base::Context&, std::string_view audience,
               const turnaccess::Key32& binding) -> base::Result<MediaSessionRequest> {
      turnaccess::fixture::Media m;
      m.body.Audience = std::string(audience);
      m.body.TransportBinding = binding;
      seenBinding = binding;
      auto permit =
          turnaccess::SignSessionPermit(m.targetKey.privateKey.view(), wall.Now(), m.body);
      if (!permit) return base::Fail(permit.error());
      auto request =
          turnaccess::SignSessionRequest(*permit, m.controllerKey.privateKey.view(), wall.Now());
      if (!request) return base::Fail(request.error());
      turnaccess::Grant grant = m.grant;
      if (changeGrant) changeGrant(grant);
      return MediaSessionRequest{std::move(*request), grant};
    };
  }

  base::Result<turnaccess::Credentials> Request(
      const base::Context& ctx = base::Context::Background(), MediaRequestBuilder builder = {}) {
    auto client = NewMediaClient();
    if (!client) return base::Fail(base::Error::New("no client"));
    return RequestMediaCredentials(*client, ctx, builder ? builder : Builder());
  }

  turnaccess::Key32 seenBinding{};
};

TEST_F(MediaExchangeTest, IssuesCredentialsForTheGrant) {
  auto credentials = Request();
  ASSERT_TRUE(credentials) << credentials.error();
  turnaccess::fixture::Media m;
  EXPECT_FALSE(credentials->ValidateFor(m.grant, wall.Now()));
  EXPECT_EQ(credentials->Password.size(), 28u);
  EXPECT_EQ(credentials->RenewAfterSeconds, m.grant.IssuedAtSeconds + 200);

  // The service saw the binding our session exported, and the request
  // verified on it.
  auto seen = Connections(2);
  auto sessions = registry.MediaSessions();
  ASSERT_EQ(sessions.size(), 1u);
  ASSERT_TRUE(sessions[0].binding);
  EXPECT_EQ(*sessions[0].binding, seenBinding);
  EXPECT_TRUE(sessions[0].requestVerified);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].operation, kOpMediaTransport);
  EXPECT_EQ(seen[1].operation, "media");
  EXPECT_TRUE(seen[1].httpHead.starts_with("GET /media/ HTTP/1.1\r\n")) << seen[1].httpHead;
  EXPECT_NE(seen[1].httpHead.find("Sec-WebSocket-Protocol: qs-media-access-v1\r\n"),
            std::string::npos)
      << seen[1].httpHead;
}

TEST_F(MediaExchangeTest, ServiceFaults) {
  struct Case {
    MediaFault fault;
    const base::Error& want;
  };
  const Case cases[] = {
      {MediaFault::kReplyLengthZero, turnaccess::ErrIssuerUnavailable},
      {MediaFault::kReplyOverLimit, turnaccess::ErrIssuerUnavailable},
      // 4096 bytes pass the framing: the padded reply is read and decoded.
      {MediaFault::kReplyAtLimit, turnaccess::ErrAdmission},
      {MediaFault::kExtraByte, turnaccess::ErrIssuerUnavailable},
      {MediaFault::kWrongDigest, turnaccess::ErrIssuerUnavailable},
      {MediaFault::kSessionRejected, turnaccess::ErrAdmission},
      {MediaFault::kOtherCode, turnaccess::ErrIssuerUnavailable},
      {MediaFault::kShortPassword, turnaccess::ErrIssuerUnavailable},
      {MediaFault::kTLS12, turnaccess::ErrIssuerUnavailable},
      {MediaFault::kOtherALPN, turnaccess::ErrIssuerUnavailable},
      {MediaFault::kOtherCertificate, turnaccess::ErrIssuerUnavailable},
  };
  for (const auto& c : cases) {
    registry.SetMediaFault(c.fault);
    auto got = Request();
    ASSERT_FALSE(got) << int(c.fault);
    EXPECT_ERROR(got.error(), c.want) << int(c.fault);
  }
}

TEST_F(MediaExchangeTest, AStreamLeftOpenEndsWithTheContext) {
  registry.SetMediaFault(MediaFault::kNoEOF);
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(1),
                                         base::SystemContinuousClock());
  auto got = Request(ctx);
  ASSERT_FALSE(got);
  EXPECT_ERROR(got.error(), turnaccess::ErrIssuerUnavailable);
}

// The context's end closes the media stream; a close may wait on its peer
// (a WebSocket close frame, a TLS closing alert), so it runs off the timer
// thread.
TEST_F(MediaExchangeTest, ContextEndClosesTheStreamOffTheTimerThread) {
  registry.SetMediaFault(MediaFault::kStall);
  std::atomic<testkit::GatedConn*> gate{nullptr};
  auto client = NewMediaClient([&gate](std::unique_ptr<cspcarrier::Conn> stream) {
    auto gated = std::make_unique<testkit::GatedConn>(std::move(stream));
    gate = gated.get();
    return std::unique_ptr<cspcarrier::Conn>(std::move(gated));
  });
  ASSERT_TRUE(client);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  testkit::BlockingCall request(
      [&, c = ctx] { return RequestMediaCredentials(*client, c, Builder()); });
  ASSERT_TRUE(registry.WaitForRequests(2));  // the registry's, then the media stream's
  ASSERT_TRUE(request.Blocks());             // waiting for the reply
  gate.load()->HoldCloses();
  cancel();
  EXPECT_TRUE(gate.load()->CloseHeld());
  const bool timerFree =
      base::timer_testing::ServesWithin(base::SharedTimers(), std::chrono::seconds(10));
  gate.load()->Open();
  EXPECT_TRUE(timerFree) << "the close held the timer thread";
  EXPECT_FALSE(request.Get());
}

TEST_F(MediaExchangeTest, RefusedSessionsWriteNothing) {
  auto otherGrant = Request(base::Context::Background(),
                            Builder([](turnaccess::Grant& g) { g.RequestID[0] ^= 1; }));
  ASSERT_FALSE(otherGrant);
  EXPECT_ERROR(otherGrant.error(), turnaccess::ErrAdmission);
  auto failing = Request(base::Context::Background(),
                         [](const base::Context&, std::string_view,
                            const turnaccess::Key32&) -> base::Result<MediaSessionRequest> {
                           return base::Fail(base::Error::New("builder failed"));
                         });
  ASSERT_FALSE(failing);
  EXPECT_ERROR(failing.error(), turnaccess::ErrAdmission);
  // A request signed for another binding does not verify on this session.
  auto elsewhere = Request(base::Context::Background(),
                           [inner = Builder()](const base::Context& ctx, std::string_view audience,
                                               const turnaccess::Key32& binding) {
                             turnaccess::Key32 other = binding;
                             other[0] ^= 1;
                             return inner(ctx, audience, other);
                           });
  ASSERT_FALSE(elsewhere);
  EXPECT_ERROR(elsewhere.error(), turnaccess::ErrAdmission);

  auto seen = Connections(6);
  EXPECT_EQ(registry.MediaSessions().size(), 3u);
  for (const auto& c : seen) {
    if (c.operation == "media") {
      EXPECT_TRUE(c.encodedRequest.empty());
    }
  }
}

// The "media_transport" answer holds until its ExpiresAtMS, exclusive, even
// while the attempt window is still open: a wall clock that reaches it while
// the session is being built fails the check after the builder, and nothing
// is written.
TEST_F(MediaExchangeTest, AnAnswerThatExpiresMidExchangeFailsTheNextCheck) {
  constexpr std::int64_t kEarlyMS = -5000;  // the answer expires 5 s before its request
  testkit::FaultPlan early = Fault(testkit::RegistryFault::kExpiresAtOffset);
  early.offsetMS = kEarlyMS;
  early.operation = std::string(kOpMediaTransport);
  registry.SetFault(early);
  auto expiringAt = [this](std::int64_t offsetMS) {
    return [this, offsetMS, inner = Builder()](const base::Context& ctx, std::string_view audience,
                                               const turnaccess::Key32& binding) {
      // The client has closed the "media_transport" connection by now, but
      // the fake may still be recording it on its own thread.
      EXPECT_TRUE(registry.WaitForConnections(1));
      std::uint64_t requestExpiresAtMS = 0;
      for (const auto& c : registry.Connections()) {
        ServiceRequest r;
        if (c.operation == kOpMediaTransport && !cspwire::UnmarshalExact(c.encodedRequest, r))
          requestExpiresAtMS = r.ExpiresAtMS;
      }
      EXPECT_NE(requestExpiresAtMS, 0u);
      wall.Set(
          base::WallTime::FromUnixMillis(std::int64_t(requestExpiresAtMS) + kEarlyMS + offsetMS));
      return inner(ctx, audience, binding);
    };
  };
  auto before = Request(base::Context::Background(), expiringAt(-1));
  EXPECT_TRUE(before) << before.error();
  // The first request's connections finish on the fake's own threads; wait
  // for them, or one may land in the second request's list.
  Connections(2);
  registry.ClearConnections();
  registry.SetFault(early);
  auto at = Request(base::Context::Background(), expiringAt(0));
  ASSERT_FALSE(at);
  EXPECT_ERROR(at.error(), turnaccess::ErrAdmission);
  for (const auto& c : Connections(2)) {
    if (c.operation == "media") {
      EXPECT_TRUE(c.encodedRequest.empty());
    }
  }
}

TEST_F(MediaExchangeTest, RegistryRefusalAndMissingParts) {
  registry.SetFault(Fault(testkit::RegistryFault::kUnavailable));
  EXPECT_RESULT_ERROR(Request(), turnaccess::ErrIssuerUnavailable);
  registry.SetFault({});
  auto client = NewMediaClient();
  EXPECT_RESULT_ERROR(RequestMediaCredentials(*client, base::Context::Background(), {}),
                      turnaccess::ErrIssuerUnavailable);
  EXPECT_RESULT_ERROR(MediaCredentialClient(nullptr).RequestMediaCredentials(
                          base::Context::Background(), Builder()),
                      ErrMediaClientUnavailable);
  EXPECT_TRUE(registry.MediaSessions().empty());
}

}  // namespace
}  // namespace cspregistryv2
