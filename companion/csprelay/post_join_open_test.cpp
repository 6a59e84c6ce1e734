// Opening post-join waiting endpoints end to end: a real verified trust and
// route set, the fake relay in post-join mode over TCP and wss, and a fake of
// the registry client's single-use authorization.
#include "companion/csprelay/post_join_open.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "base/ed25519.h"
#include "base/encoding.h"
#include "base/hash.h"
#include "companion/cspconnectioninfo/verified_trust_testing.h"
#include "companion/csprelay/errors.h"
#include "companion/csprelay/post_join_handshake.h"
#include "companion/csprelay/post_join_testing.h"
#include "companion/csprelay/stream.h"
#include "testkit/error_assert.h"

namespace csprelay {
namespace {

using namespace std::chrono_literals;
namespace carrier_testing = cspcarrier::testing;
constexpr std::string_view kPrimary = cspregistryv2::kRouteRolePrimaryLogin;
constexpr std::string_view kRetry = cspregistryv2::kRouteRoleStatus2Retry;

class PostJoinOpenTest : public PostJoinFixture {
 protected:
  std::unique_ptr<testkit::FakeRelay> Relay(testkit::FakeRelayOptions o) {
    auto relay = ASSERT_VALUE(testkit::FakeRelay::Start(std::move(o)));
    PlainScene(relay->Port());
    return relay;
  }
  base::Result<OpenedPostJoinEndpoint> Open(
      FakeAuthorizer& a, std::string_view role,
      const cspproductadmission::Admission* admission = nullptr) {
    return openPostJoinEndpointEntry(base::Context::Background(), &a, prepared,
                                     CompanionCapability(), role, scene.Trust, admission);
  }
  // Pairs the waiting endpoint with a first frame "abc" and checks it arrives.
  void PairAndRead(testkit::FakeRelay& relay, WaitingEndpoint& endpoint) {
    auto peer = relay.PairWaiting(5s, base::AsBytes(std::string_view("\0\0\0\3abc", 7)));
    ASSERT_TRUE(peer) << peer.error();
    auto stream = endpoint.AwaitPaired(base::Context::Background());
    ASSERT_TRUE(stream) << stream.error();
    std::uint8_t buf[8];
    base::IOResult r = (*stream)->Read(buf);
    ASSERT_FALSE(r.err);
    EXPECT_EQ(base::AsString(base::ByteView(buf, r.n)), "abc");
    if (*peer) {
      ASSERT_EQ((*stream)->Write(base::AsBytes("xy")).n, 2);
      std::uint8_t frame[6];
      ASSERT_FALSE((*peer)->Read(frame).err);
      EXPECT_EQ(base::ToHex(frame), "000000027879");
    }
    (*stream)->Close();
  }
};

TEST_F(PostJoinOpenTest, ThePrimaryEndpointWaitsAndPairs) {
  auto relay = Relay(PostJoinOptions());
  FakeAuthorizer a;
  Authorize(a);
  auto capability = CompanionCapability();
  auto opened = OpenPostJoinEndpointWithProductAdmission(base::Context::Background(), &a, prepared,
                                                         capability, scene.Trust, nullptr);
  ASSERT_TRUE(opened) << opened.error() << " / " << relay->WaitSessions(1, 1s).at(0).refusal;
  auto sessions = relay->WaitSessions(1, 5s);
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(opened->observation, sessions[0].observation);
  EXPECT_EQ(sessions[0].route, routes.Primary.RouteHandle);
  EXPECT_FALSE(capability->requesterBinding(base::Context::Background()));  // closed
  EXPECT_EQ(a.attempts, 1);

  PairAndRead(*relay, opened->endpoint);
  EXPECT_EQ(a.authority->transitions, 1);
  EXPECT_FALSE(opened->endpoint.Close());
}

TEST_F(PostJoinOpenTest, TheAgentArrivingAsControllerPairsTheEndpoint) {
  // The relay's endpoint task is held right after the observation until the
  // agent has its answer: the endpoint the companion now waits on must
  // already be registered for the agent to find it.
  auto holdPromise = std::make_unique<std::promise<void>>();
  std::shared_future<void> agentAnswered = holdPromise->get_future().share();
  auto o = PostJoinOptions();
  o.postJoinAfterObservation = [agentAnswered] { agentAnswered.wait(); };
  auto relay = Relay(std::move(o));
  // Declared after the relay, so that an early return breaks the promise
  // (releasing the held task) before the relay stops.
  std::promise<void> release = std::move(*holdPromise);
  FakeAuthorizer a;
  Authorize(a);
  auto opened = Open(a, kPrimary);
  ASSERT_TRUE(opened) << opened.error();

  // The agent's own registration on the primary route, written by hand.
  auto proof = trust.SignPostJoinProof(
      "agent", trust.PostJoinProofBody(
                   kAudience, "controller", kPrimary, routes.Primary.Capability, pairedAgent,
                   scene.Issuer.Companion,
                   trust.RegistryChallenge(kAudience, pairedAgent,
                                           "post_join_rendezvous_controller", nowMS + 60000),
                   {}, nowMS - 500));
  auto body =
      trust.PostJoinEndpointTicket("registry-a", proof, scene, routes, kPrimary, nowMS - 500);
  body.RequesterRole = "controller";
  cspregistryv2::PostJoinRelayRegistration r;
  r.Domain = std::string(cspregistryv2::kPostJoinRegistrationDomain);
  r.Version = 1;
  r.RequesterRole = "controller";
  r.RouteRole = std::string(kPrimary);
  r.Proof = proof;
  r.Ticket = trust.SignPostJoinTicket("registry-a", body);
  r.CapabilitySHA256 = routes.Primary.CapabilitySHA256;
  r.RetryReleaseSHA256 = base::Bytes(32, 0);
  auto registration = ASSERT_VALUE(cspregistryv2::EncodePostJoinRelayRegistration(r));
  base::Bytes prelude = base::ToBytes("QS-RELAY/2 post-join controller " +
                                      base::EncodeBase64url(routes.Primary.RouteHandle) + "\n");
  for (int shift = 24; shift >= 0; shift -= 8)
    prelude.push_back(std::uint8_t(registration.size() >> shift));
  prelude.insert(prelude.end(), registration.begin(), registration.end());

  auto agentConn = ASSERT_VALUE(cspcarrier::DialTCP(base::Context::Background(), relay->Addr()));
  const ValidityCheck valid = [] { return base::Error(); };
  ASSERT_FALSE(writeFull(*agentConn, prelude, valid));
  cspcarrier::BufferedReader reader(*agentConn, 256);
  auto challenge = ASSERT_VALUE(readChallenge(&reader, valid));
  auto input = postJoinPossessionInput(base::crypto::Sha256(prelude), challenge);
  auto signature =
      ASSERT_VALUE(base::crypto::Ed25519Sign(trust.Key("agent").privateKey.view(), input));
  ASSERT_FALSE(writeFull(*agentConn, signature, valid));
  auto answer = readBoundedLine(&reader, 3, valid);
  release.set_value();
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(base::AsString(*answer), "OK\n");

  auto stream = opened->endpoint.AwaitPaired(base::Context::Background());
  ASSERT_TRUE(stream) << stream.error();
  ASSERT_FALSE(writeFull(*agentConn, base::AsBytes(std::string_view("\0\0\0\2yo", 6)), valid));
  std::uint8_t buf[4];
  base::IOResult got = (*stream)->Read(buf);
  ASSERT_FALSE(got.err);
  EXPECT_EQ(base::AsString(base::ByteView(buf, got.n)), "yo");
  (*stream)->Close();
}

TEST_F(PostJoinOpenTest, TheRetryEndpoint) {
  auto relay = Relay(PostJoinOptions());
  FakeAuthorizer a;
  Authorize(a, kRetry);
  auto opened = OpenPostJoinRetryEndpointWithProductAdmission(
      base::Context::Background(), &a, prepared, CompanionCapability(), scene.Trust, nullptr);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(relay->WaitSessions(1, 5s).at(0).route, routes.Retry.RouteHandle);
  EXPECT_FALSE(prepared.ValidateRetryWaitingObservation(opened->observation));
  EXPECT_FALSE(opened->endpoint.Close());
}

TEST_F(PostJoinOpenTest, ATicketForTheOtherRouteIsRefusedAndSpent) {
  for (auto [ticketRole, openedRole] : {std::pair{kRetry, kPrimary}, std::pair{kPrimary, kRetry}}) {
    auto relay = Relay(PostJoinOptions());
    FakeAuthorizer a;
    Authorize(a, ticketRole);
    auto opened = Open(a, openedRole);
    ASSERT_FALSE(opened);
    EXPECT_ERROR(opened.error(), ErrChannelUnavailable);
    EXPECT_EQ(a.attempts, 1);
    EXPECT_EQ(relay->DialledBefore(), 0u);  // refused before dialling
    // The authorization is spent: a second opening is refused by the registry.
    EXPECT_FALSE(Open(a, ticketRole));
    EXPECT_EQ(a.attempts, 1);
  }
}

TEST_F(PostJoinOpenTest, ObservationsThatDoNotMatchAreRefused) {
  struct Case {
    const char* name;
    std::function<void(testkit::FakeRelayOptions&)> bend;
  };
  for (const Case& c : {
           Case{"effect generation 2 for a generation-1 ticket",
                [](auto& o) { o.postJoinEffectGeneration = 2; }},
           Case{"another route expiry", [](auto& o) { o.postJoinRouteExpiresAtMS += 1; }},
       }) {
    SCOPED_TRACE(c.name);
    auto o = PostJoinOptions();
    c.bend(o);
    auto relay = Relay(o);
    FakeAuthorizer a;
    Authorize(a);
    auto opened = Open(a, kPrimary);
    ASSERT_FALSE(opened);
    EXPECT_ERROR(opened.error(), ErrChannelUnavailable);
    auto sessions = relay->WaitSessions(1, 5s);
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_TRUE(sessions[0].registered);  // the relay answered; the companion refused
    EXPECT_EQ(a.attempts, 1);
  }
}

TEST_F(PostJoinOpenTest, AProductRoleOtherThanTheCompanionsIsRefusedBeforeAnyConnection) {
  auto relay = Relay(PostJoinOptions());
  FakeAuthorizer a;
  Authorize(a);
  for (const char* role : {"qs-link", "qs-mobile"}) {
    auto trustOfRole = cspconnectioninfo::VerifiedTrustTestPeer::WithProductRole(scene.Trust, role);
    auto opened = openPostJoinEndpointEntry(base::Context::Background(), &a, prepared,
                                            CompanionCapability(), kPrimary, trustOfRole, nullptr);
    EXPECT_FALSE(opened);
  }
  EXPECT_EQ(a.attempts, 0);  // still unclaimed
  EXPECT_EQ(relay->DialledBefore(), 0u);
  EXPECT_TRUE(Open(a, kPrimary));
}

TEST_F(PostJoinOpenTest, BoundAcknowledgementsWithProductAdmission) {
  auto o = PostJoinOptions();
  ProductMode(o);
  auto relay = Relay(o);
  auto admission = CompanionAdmission();
  FakeAuthorizer a;
  Authorize(a);
  auto opened = Open(a, kPrimary, &admission);
  ASSERT_TRUE(opened) << opened.error() << " / " << relay->WaitSessions(1, 1s).at(0).refusal;
  PairAndRead(*relay, opened->endpoint);
}

TEST_F(PostJoinOpenTest, ABoundOKForAnotherRegistrationIsRefused) {
  auto o = PostJoinOptions();
  ProductMode(o);
  auto relay = Relay(o);
  auto admission = CompanionAdmission();
  FakeAuthorizer a;
  Authorize(a);
  auto opened = Open(a, kPrimary, &admission);
  ASSERT_TRUE(opened) << opened.error();
  // The bare "OK" where a bound acknowledgement is due.
  ASSERT_TRUE(relay->PairWaiting(5s, {}, base::ToBytes("OK\n")));
  EXPECT_FALSE(opened->endpoint.AwaitPaired(base::Context::Background()));
}

TEST_F(PostJoinOpenTest, AContinuousClockJumpEndsTheOpening) {
  JumpingClock clock;
  auto o = PostJoinOptions();
  o.fault = testkit::FakeRelayFault::kDripChallenge;  // about 270 ms of challenge
  // The clock jumps (a suspend) once the opening has sent its registration.
  o.afterPrelude = [&clock] { clock.offsetNanos = std::chrono::nanoseconds(11s).count(); };
  auto relay = Relay(o);
  FakeAuthorizer a;
  Authorize(a);
  ClientConfig config{&SystemResolver(), &SystemDialer(), &clock,
                      [] { return base::SystemWallClock().Now(); }, nullptr};
  auto opened = openPostJoinWithProductAdmission(base::Context::Background(), &a, prepared,
                                                 CompanionCapability(), kPrimary, scene.Trust,
                                                 config, nullptr);
  ASSERT_FALSE(opened);
  EXPECT_ERROR(opened.error(), ErrChannelUnavailable);
  EXPECT_EQ(a.attempts, 1);
}

TEST_F(PostJoinOpenTest, OverTLSAndAWebSocket) {
  auto o = PostJoinOptions();
  RelayWSS(o);
  auto relay = ASSERT_VALUE(testkit::FakeRelay::Start(o));
  Scene(carrier_testing::LoopbackEndpoint(cspconnectioninfo::kServiceRelay,
                                          cspconnectioninfo::kCarrierWSS, relay->Port(),
                                          RelayTLSProfile()));
  FakeAuthorizer a;
  Authorize(a);
  auto opened = Open(a, kPrimary);
  ASSERT_TRUE(opened) << opened.error() << " / " << relay->WaitSessions(1, 1s).at(0).refusal;
  PairAndRead(*relay, opened->endpoint);
}

}  // namespace
}  // namespace csprelay
