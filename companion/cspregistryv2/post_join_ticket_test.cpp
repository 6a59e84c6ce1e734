#include <gtest/gtest.h>

#include "companion/cspregistryv2/post_join_testing.h"
#include "companion/cspregistryv2/time_reference_error.h"

namespace cspregistryv2 {
namespace {

// The proof inside a prepared ticket.
PostJoinRendezvousProofBody ProofBody(const PreparedPostJoinTicket& prepared) {
  PostJoinRendezvousProof proof;
  PostJoinRendezvousProofBody body;
  EXPECT_FALSE(cspwire::UnmarshalExact(prepared.proof, proof));
  EXPECT_FALSE(cspwire::UnmarshalExact(proof.Body.view(), body));
  return body;
}

bool AllZero(base::ByteView bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

class PostJoinTicketTest : public PostJoinFixture {};

TEST_F(PostJoinTicketTest, EndpointTicketsOfBothRoutesOpenOneConnectionWithAWaitingAuthority) {
  struct Case {
    const char* name;
    decltype(&PreparePostJoinEndpointTicket) prepare;
    std::string_view route;
  };
  for (const Case& c :
       {Case{"primary", &PreparePostJoinEndpointTicket, kRouteRolePrimaryLogin},
        Case{"retry", &PreparePostJoinRetryEndpointTicket, kRouteRoleStatus2Retry}}) {
    SCOPED_TRACE(c.name);
    opened = 0;
    auto prepared = c.prepare(*client, cspregistryv2::RegistryRouteSet(routes), CompanionKey(),
                              EndpointParties());
    ASSERT_TRUE(prepared) << prepared.error();
    PostJoinRendezvousProofBody proof = ProofBody(*prepared);
    EXPECT_EQ(proof.RequesterRole, kRoleEndpoint);
    EXPECT_EQ(proof.RouteRole, c.route);
    EXPECT_FALSE(proof.RetryRelease.IsNull());
    EXPECT_TRUE(proof.RetryRelease.empty());

    PostJoinRelayAuthorization authorization = Execute(*prepared);
    PostJoinRelayAuthorization copy = authorization;
    PostJoinRelayTicketBody authorizationBody =
        clonePostJoinRelayTicketBody(authorization.material->body);
    EXPECT_EQ(authorization.material->body.RouteRole, c.route);
    EXPECT_TRUE(authorization.material->body.RetryReleaseSHA256.IsNull());

    auto ctx = Attempt();
    auto attempt =
        RunCurrentPostJoinRelayAuthorizationAttempt(*client, ctx.ctx, Opener(), authorization);
    ASSERT_TRUE(attempt) << attempt.error();
    EXPECT_TRUE(attempt->connection);
    ASSERT_TRUE(attempt->waiting.present());
    EXPECT_EQ(attempt->waiting.RouteExpiresAtMS(), prepared->projection.ExpiresAtMS);
    EXPECT_EQ(opened.load(), 1);
    EXPECT_EQ(seenProof, prepared->proof);
    EXPECT_TRUE(samePostJoinRelayTicketBody(seenBody, authorizationBody));
    // The claim wiped the shared material: every copy sees zeros.
    ASSERT_FALSE(copy.material->proof.empty());
    EXPECT_TRUE(AllZero(copy.material->proof));
    EXPECT_TRUE(AllZero(copy.material->ticket));
    EXPECT_TRUE(copy.material->body.TicketID.IsNull());
    // Spent: neither copy runs again, and the opener's check now fails.
    EXPECT_RESULT_ERROR(
        RunCurrentPostJoinRelayAuthorizationAttempt(*client, ctx.ctx, Opener(), copy),
        ErrPostJoinRelayAuthorization);
    EXPECT_EQ(opened.load(), 1);
    EXPECT_ERROR(keptFresh(), ErrPostJoinRelayAuthorization);
    ctx.cancel();
  }
}

TEST_F(PostJoinTicketTest, ControllerTicketsOpenAConnectionWithoutWaitingAuthority) {
  cspregistryv2::RegistryRouteSet registryRoutes(routes);
  cspregistryv2::RegistryStatus2Reconciliation reconciliation(Reconciliation());
  auto primary = PreparePostJoinPrimaryControllerTicket(*client, registryRoutes, AgentKey(),
                                                        ControllerParties());
  auto retry = PreparePostJoinRetryControllerTicket(*client, registryRoutes, reconciliation,
                                                    AgentKey(), ControllerParties());
  ASSERT_TRUE(primary) << primary.error();
  ASSERT_TRUE(retry) << retry.error();
  EXPECT_TRUE(ProofBody(*primary).RetryRelease.empty());
  base::Bytes release = base::ToBytes(ProofBody(*retry).RetryRelease.view());
  EXPECT_FALSE(release.empty());

  for (const PreparedPostJoinTicket* prepared : {&*primary, &*retry}) {
    PostJoinRelayAuthorization authorization = Execute(*prepared);
    const PostJoinRelayTicketBody& ticket = authorization.material->body;
    EXPECT_EQ(ticket.RequesterRole, kRoleController);
    if (prepared == &*retry)
      EXPECT_EQ(ticket.RetryReleaseSHA256, Sha(release));
    else
      EXPECT_TRUE(ticket.RetryReleaseSHA256.IsNull());
    auto ctx = Attempt();
    auto attempt =
        RunCurrentPostJoinRelayAuthorizationAttempt(*client, ctx.ctx, Opener(), authorization);
    ASSERT_TRUE(attempt) << attempt.error();
    EXPECT_TRUE(attempt->connection);
    EXPECT_FALSE(attempt->waiting.present());
    ctx.cancel();
  }
}

TEST_F(PostJoinTicketTest, PreparationRefusalsCarryTheEntryPointsTexts) {
  cspregistryv2::RegistryRouteSet registryRoutes(routes);
  auto prepare = [&](PostJoinTicketParties parties, base::ByteView key) {
    return PreparePostJoinEndpointTicket(*client, registryRoutes, key, parties);
  };
  const std::uint64_t now = kT0 + 1000;
  PostJoinTicketParties p = EndpointParties();

  // A key whose public half is another identity's.
  EXPECT_RESULT_ERROR(prepare(p, AgentKey()), ErrPostJoinEndpointPreparation);
  // The challenge's window: expired 1 ms ago, or expiring exactly now.
  p.Challenge = trust.RegistryChallenge(kAudience, companion, kActionPostJoinEndpoint, now - 1);
  EXPECT_RESULT_ERROR(prepare(p, CompanionKey()), ErrPostJoinEndpointChallenge);
  // Exactly now passes that check, though no proof can end before it.
  p.Challenge.ExpiresAtMS = now;
  EXPECT_RESULT_ERROR(prepare(p, CompanionKey()), ErrPostJoinEndpointPreparation);
  p.Challenge.ExpiresAtMS = now + 1;
  EXPECT_TRUE(prepare(p, CompanionKey()));
  // Another requester's challenge, or one for the controller's action.
  p = EndpointParties();
  p.Challenge.PublicID = agent.PublicID;
  EXPECT_RESULT_ERROR(prepare(p, CompanionKey()), ErrPostJoinEndpointPreparation);
  p = EndpointParties();
  p.Challenge.Action = std::string(kActionPostJoinController);
  EXPECT_RESULT_ERROR(prepare(p, CompanionKey()), ErrPostJoinEndpointPreparation);
  // Parties of the wrong kinds (the controller's entry point's parties).
  EXPECT_RESULT_ERROR(prepare(ControllerParties(), AgentKey()), ErrPostJoinEndpointPreparation);

  // A capability already expired, or of another audience.
  auto expired = Routes(now);
  ASSERT_TRUE(expired.present());
  EXPECT_RESULT_ERROR(
      PreparePostJoinEndpointTicket(*client, cspregistryv2::RegistryRouteSet(expired),
                                    CompanionKey(), EndpointParties()),
      ErrPostJoinEndpointPreparation);
  auto foreign = Routes(kRouteExpiresMS, [](auto& b) { b.Audience = "other.test"; });
  ASSERT_TRUE(foreign.present());
  EXPECT_RESULT_ERROR(
      PreparePostJoinEndpointTicket(*client, cspregistryv2::RegistryRouteSet(foreign),
                                    CompanionKey(), EndpointParties()),
      ErrPostJoinEndpointPreparation);

  // Each entry point names itself.
  EXPECT_RESULT_ERROR(
      PreparePostJoinRetryEndpointTicket(*client, registryRoutes, AgentKey(), EndpointParties()),
      ErrPostJoinRetryEndpointPreparation);
  EXPECT_RESULT_ERROR(PreparePostJoinPrimaryControllerTicket(*client, registryRoutes,
                                                             CompanionKey(), ControllerParties()),
                      ErrPostJoinPrimaryControllerPreparation);
  cspregistryv2::RegistryStatus2Reconciliation reconciliation(Reconciliation());
  EXPECT_RESULT_ERROR(PreparePostJoinRetryControllerTicket(*client, registryRoutes, reconciliation,
                                                           CompanionKey(), ControllerParties()),
                      ErrPostJoinRetryControllerPreparation);
  // A reconciliation of another route set never lends its release.
  cspregistryv2::RegistryStatus2Reconciliation empty{csppostjoin::PreparedStatus2Reconciliation()};
  EXPECT_RESULT_ERROR(PreparePostJoinRetryControllerTicket(*client, registryRoutes, empty,
                                                           AgentKey(), ControllerParties()),
                      ErrPostJoinRetryControllerPreparation);
}

TEST_F(PostJoinTicketTest, TheProofEndsAtTheFirstOfThirtySecondsChallengeAndCapability) {
  const std::uint64_t issued = kT0 + 1000;
  struct Case {
    const char* name;
    std::uint64_t challengeExpires;
    std::uint64_t capabilityExpires;
    std::uint64_t want;
  };
  const Case cases[] = {
      {"thirty seconds", issued + 300000, issued + 100000, issued + 30000},
      {"challenge", issued + 20000, issued + 100000, issued + 20000},
      {"capability", issued + 300000, issued + 10000, issued + 10000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto set = Routes(c.capabilityExpires);
    ASSERT_TRUE(set.present());
    PostJoinTicketParties p = EndpointParties();
    p.Challenge.ExpiresAtMS = c.challengeExpires;
    auto prepared = PreparePostJoinEndpointTicket(*client, cspregistryv2::RegistryRouteSet(set),
                                                  CompanionKey(), p);
    ASSERT_TRUE(prepared) << prepared.error();
    PostJoinRendezvousProofBody body = ProofBody(*prepared);
    EXPECT_EQ(body.IssuedAtMS, issued);
    EXPECT_EQ(body.ExpiresAtMS, c.want);
  }
}

TEST_F(PostJoinTicketTest, ARequestClockFailureIsATimeReferenceErrorWithoutItsStage) {
  base::Error redacted = redactedPostJoinPreparationError(
      base::Wrap(base::Error::Typed(std::make_shared<TimeReferenceError>(
                     std::string(kTimeKindNetwork), "connect")),
                 "outer"),
      ErrPostJoinEndpointPreparation);
  const auto* time = base::As<TimeReferenceError>(redacted);
  ASSERT_NE(time, nullptr);
  EXPECT_EQ(time->Kind(), kTimeKindNetwork);
  EXPECT_EQ(time->NetworkStage(), "");
  EXPECT_ERROR(
      redactedPostJoinPreparationError(base::Error::New("other"), ErrPostJoinEndpointPreparation),
      ErrPostJoinEndpointPreparation);

  ClientParts parts = Parts();
  parts.authority = authority;
  parts.requestClock = [] { return base::WallTime(); };
  auto stopped = Client::New(std::move(parts));
  auto prepared = PreparePostJoinEndpointTicket(*stopped, cspregistryv2::RegistryRouteSet(routes),
                                                CompanionKey(), EndpointParties());
  ASSERT_FALSE(prepared);
  const auto* err = base::As<TimeReferenceError>(prepared.error());
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Kind(), kTimeKindFreshness);
  EXPECT_EQ(err->NetworkStage(), "");
}

}  // namespace
}  // namespace cspregistryv2
