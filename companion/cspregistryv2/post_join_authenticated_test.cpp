// Post-join tickets on authenticated clients over a real registry trust store:
// the client authority's proof acceptance and the store's bounded attempt.
#include <gtest/gtest.h>

#include "companion/cspconnectioninfo/verified_trust_testing.h"
#include "companion/csppostjoin/csppostjoin_testing.h"
#include "companion/cspregistryv2/authenticated_client.h"
#include "companion/cspregistryv2/authenticated_testing.h"
#include "companion/cspregistryv2/post_join_prepared_routes.h"
#include "companion/cspregistryv2/post_join_testing.h"
#include "testkit/error_assert.h"

namespace cspregistryv2 {
namespace {

namespace pj = csppostjoin;

class PostJoinAuthenticatedTest : public testing::Test, protected authenticatedWorld {
 protected:
  void SetUp() override {
    ASSERT_FALSE(Start());
    connection = Issue();
    agent = Agent();
    auto snapshot = connection.Connection.IssuanceSnapshotAt(connection.Trust, AtMS(wallMS),
                                                             base::Duration(BootNow()));
    ASSERT_TRUE(snapshot) << snapshot.error();
    routes = Routes(*snapshot);
    ASSERT_TRUE(routes.present());
  }

  // The route set the companion would have produced for this connection.
  pj::PreparedRouteSet Routes(const cci::IssuanceSnapshot& s) {
    auto body = [&](std::string_view role) {
      auto b = pj::fixture::Body(role);
      b.Audience = s.Audience;
      b.ParentConnectionInfoID = s.ConnectionInfoID;
      b.ParentEnvelopeSHA256 = s.EnvelopeSHA256;
      b.AgentBindingSHA256 = base::ToBytes(pj::digestBinding(agent));
      b.CompanionBindingSHA256 = s.CompanionBindingSHA256;
      b.RegistryBundleRevision = s.BundleRevision;
      b.RegistryBundleSHA256 = s.BundleSHA256;
      b.ServiceManifestRevision = s.ManifestRevision;
      b.ServiceManifestSHA256 = s.ManifestSHA256;
      b.RelayEndpointID = s.RelayEndpointID;
      b.RegistryEndpointID = s.RegistryEndpointID;
      b.ArtifactRootEpoch = s.RootEpoch;
      b.ArtifactRootKeyID = s.RootKeyID;
      b.ArtifactUpdateSHA256 = s.ArtifactUpdateSHA256;
      b.PreferredRegistryKeyID = s.PreferredKeyID;
      b.ArtifactBuildID = s.ArtifactBuildID;
      b.ArtifactChannel = s.ArtifactChannel;
      b.IssuedAtMS = wallMS;
      b.ExpiresAtMS = std::min(wallMS + pj::kMaxCapabilityLifetimeMS, s.ExpiresAtMS);
      return b;
    };
    return SignedRoutes(body, trust.Key(producer.CompanionKey),
                        {s.ConnectionInfoID, s.RouteHandle, s.IssuedAtMS, s.ExpiresAtMS});
  }

  std::shared_ptr<Client> CompanionClient() {
    return ASSERT_VALUE(
        NewAuthenticatedConnectionClient(connection.Connection, trustStore, connection.Trust));
  }
  // The agent's client for the same connection information.
  std::shared_ptr<Client> LinkClient() {
    auto link = cci::VerifiedTrustTestPeer::WithProductRole(connection.Trust, "qs-link");
    auto client = NewAuthenticatedConnectionClient(connection.Connection, trustStore, link);
    EXPECT_TRUE(client) << client.error();
    return client.value_or(nullptr);
  }

  IdentityChallenge Challenge(const cspidentity::Binding& who, std::string_view action) {
    return trust.RegistryChallenge(registry.Audience(), who, action, wallMS + 60000);
  }

  static base::Result<PostJoinRelayAttempt> Attempt(const Client& client,
                                                    const PostJoinRelayAuthorization& a,
                                                    const PostJoinRelayOpener& opener) {
    auto ctx = base::WithTimeout(base::Context::Background(), std::chrono::seconds(5),
                                 base::SystemContinuousClock());
    auto result = RunCurrentPostJoinRelayAuthorizationAttempt(client, ctx.ctx, opener, a);
    ctx.cancel();
    return result;
  }

  // Checks the authorization still fresh, runs `during`, hands over a socket.
  PostJoinRelayOpener Opener(std::function<void()> during = {}) {
    return SocketPairOpener(&peer, [during](const PostJoinStillFresh& fresh) {
      if (base::Error err = fresh()) return err;
      if (during) during();
      return base::Error();
    });
  }

  // The companion's authorization for its primary endpoint.
  PostJoinRelayAuthorization EndpointAuthorization(const Client& client) {
    const cspidentity::Binding& companion = producer.Companion;
    auto prepared = PreparePostJoinEndpointTicket(
        client, RegistryRouteSet(routes), CompanionKey(),
        {companion, agent, Challenge(companion, kActionPostJoinEndpoint)});
    EXPECT_TRUE(prepared) << prepared.error();
    if (!prepared) return {};
    auto authorization = ExecutePostJoinTicket(client, base::Context::Background(), *prepared);
    EXPECT_TRUE(authorization) << authorization.error();
    return authorization.value_or(PostJoinRelayAuthorization());
  }

  cci::ProducedConnection connection;
  cspidentity::Binding agent;
  pj::PreparedRouteSet routes;
  std::unique_ptr<cspcarrier::Conn> peer;
};

TEST_F(PostJoinAuthenticatedTest, TheCompanionsEndpointTicketBacksItsWait) {
  auto client = CompanionClient();
  RegistryRouteSet registryRoutes(routes);
  const cspidentity::Binding& companion = producer.Companion;
  auto attempt = Attempt(*client, EndpointAuthorization(*client), Opener());
  ASSERT_TRUE(attempt) << attempt.error();
  ASSERT_TRUE(attempt->waiting.present());
  EXPECT_FALSE(RequireCurrentPostJoinWaitingAuthority(*client, attempt->waiting));
  EXPECT_FALSE(RunCurrentPostJoinWaitingTransition(*client, base::Context::Background(),
                                                   attempt->waiting, [] { return base::Error(); }));

  // Once the connection information has ended, the wait is backed no longer.
  wallMS = connection.Trust.ConnectionExpiresAtMS();
  EXPECT_ERROR(RequireCurrentPostJoinWaitingAuthority(*client, attempt->waiting),
               ErrPostJoinWaitingAuthority);

  // The agent's primary request is no endpoint request for the companion.
  wallMS = kAuthNow;
  EXPECT_RESULT_ERROR(PreparePostJoinPrimaryControllerTicket(
                          *client, registryRoutes, trust.Key("agent-a").privateKey.view(),
                          {agent, companion, Challenge(agent, kActionPostJoinController)}),
                      ErrPostJoinPrimaryControllerPreparation);
}

TEST_F(PostJoinAuthenticatedTest, ALinkClientAcceptsTheAgentsControllerRequests) {
  auto link = LinkClient();
  ASSERT_TRUE(link);
  RegistryRouteSet registryRoutes(routes);
  RegistryStatus2Reconciliation reconciliation(
      SignedReconciliation(routes, trust.Key(producer.CompanionKey)));
  const cspidentity::Binding& companion = producer.Companion;
  const PostJoinTicketParties parties{agent, companion,
                                      Challenge(agent, kActionPostJoinController)};
  base::ByteView agentKey = trust.Key("agent-a").privateKey.view();

  auto primary = PreparePostJoinPrimaryControllerTicket(*link, registryRoutes, agentKey, parties);
  ASSERT_TRUE(primary) << primary.error();
  auto retry = PreparePostJoinRetryControllerTicket(*link, registryRoutes, reconciliation, agentKey,
                                                    parties);
  ASSERT_TRUE(retry) << retry.error();
  for (const PreparedPostJoinTicket* prepared : {&*primary, &*retry}) {
    auto authorization = ExecutePostJoinTicket(*link, base::Context::Background(), *prepared);
    ASSERT_TRUE(authorization) << authorization.error();
    auto attempt = Attempt(*link, *authorization, Opener());
    ASSERT_TRUE(attempt) << attempt.error();
    EXPECT_FALSE(attempt->waiting.present());
  }

  // The companion's own request is not the link's to make.
  EXPECT_RESULT_ERROR(PreparePostJoinEndpointTicket(
                          *link, registryRoutes, CompanionKey(),
                          {companion, agent, Challenge(companion, kActionPostJoinEndpoint)}),
                      ErrPostJoinEndpointPreparation);

  // A retry request without a valid release never gets that far: the
  // reconciliation of another route set has none to lend.
  RegistryStatus2Reconciliation none{pj::PreparedStatus2Reconciliation()};
  EXPECT_RESULT_ERROR(
      PreparePostJoinRetryControllerTicket(*link, registryRoutes, none, agentKey, parties),
      ErrPostJoinRetryControllerPreparation);
}

TEST_F(PostJoinAuthenticatedTest, AnAuthorityThatLapsesWhileTheOpenerRunsSpendsTheAuthorization) {
  auto client = CompanionClient();
  auto authorization = EndpointAuthorization(*client);

  // The store finds its authority no longer current once the step returns.
  const std::uint64_t lapsed = connection.Trust.ConnectionExpiresAtMS() + 1;
  EXPECT_RESULT_ERROR(Attempt(*client, authorization, Opener([&] { wallMS = lapsed; })),
                      ErrPostJoinRelayAuthorization);
  ASSERT_TRUE(peer);
  std::uint8_t b;
  EXPECT_EQ(peer->Read(base::MutableByteView(&b, 1)).n, 0);  // closed on our side
  wallMS = kAuthNow + 100;
  EXPECT_RESULT_ERROR(Attempt(*client, authorization, Opener()), ErrPostJoinRelayAuthorization);
}

}  // namespace
}  // namespace cspregistryv2
