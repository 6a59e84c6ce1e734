// The post-join endpoint over the real registry client: the companion's
// endpoint ticket is prepared and executed against the fake registry, the
// opening runs inside the client's single-use attempt, and the wait is backed
// by the client's waiting authority.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "companion/cspcarrier/cspcarrier_testing.h"
#include "companion/csppostjoin/prepared_route_set.h"
#include "companion/cspregistryv2/authenticated_client.h"
#include "companion/cspregistryv2/authenticated_testing.h"
#include "companion/cspregistryv2/post_join_prepared_routes.h"
#include "companion/cspregistryv2/post_join_ticket.h"
#include "companion/csprelay/errors.h"
#include "companion/csprelay/post_join_open.h"
#include "testkit/error_assert.h"
#include "testkit/fake_relay.h"

namespace csprelay {
namespace {

using namespace std::chrono_literals;
using testkit::FakeRegistry;

class PostJoinRegistryTest : public testing::Test, protected cspregistryv2::authenticatedWorld {
 protected:
  void SetUp() override {
    testkit::FakeRelayOptions o;
    o.postJoin = true;
    if (besideRendezvous) {
      // One relay for rendezvous and post-join registrations, told apart by
      // their preludes.
      o.postJoin = false;
      o.postJoinToo = true;
    }
    o.verifyTicket = true;
    o.ticketAudience = "registry.test";
    o.ticketKeyID = trust.RegistryKeyID(FakeRegistry::kPreferredKeyName, o.ticketAudience);
    o.ticketPublicKey = base::ToBytes(trust.PublicKey(FakeRegistry::kPreferredKeyName));
    // Routes are issued at the world's time and live 120 s.
    o.postJoinRouteExpiresAtMS = kAuthNow + 120000;
    o.postJoinWaitingAtMS = kAuthNow + 10;
    relay = ASSERT_VALUE(testkit::FakeRelay::Start(o));
    relayEndpoint = trust.SecurityNodeRelay(cspcarrier::testing::LoopbackEndpoint(
        cspconnectioninfo::kServiceRelay, "", relay->Port(), std::nullopt));
    ASSERT_FALSE(Start());
    connection = Issue();
    client = ASSERT_VALUE(cspregistryv2::NewAuthenticatedConnectionClient(
        connection.Connection, trustStore, connection.Trust));
    agent = Agent();
    auto snapshot = connection.Connection.IssuanceSnapshotAt(connection.Trust, AtMS(kAuthNow),
                                                             base::Duration(BootNow()));
    ASSERT_TRUE(snapshot) << snapshot.error();
    routes = trust.PostJoinRoutesFor(*snapshot, producer.Companion, producer.CompanionKey, agent,
                                     kAuthNow);
    ASSERT_EQ(routes.Primary.ExpiresAtMS, o.postJoinRouteExpiresAtMS);
    prepared = ASSERT_VALUE(csppostjoin::RestorePreparedRouteSet(
        routes.RouteSet, routes.EnrollmentContext, routes.PreparedBinding, routes.ArtifactAuthority,
        trust.PublicKey(producer.CompanionKey)));
  }

  cspregistryv2::PostJoinRelayAuthorization Authorization() {
    cspregistryv2::RegistryRouteSet registryRoutes(prepared);
    const cspidentity::Binding& companion = producer.Companion;
    auto ticket = ASSERT_VALUE(cspregistryv2::PreparePostJoinEndpointTicket(
        *client, registryRoutes, CompanionKey(),
        {companion, agent,
         trust.RegistryChallenge(registry.Audience(), companion,
                                 cspregistryv2::kActionPostJoinEndpoint, kAuthNow + 60000)}));
    return ASSERT_VALUE(
        cspregistryv2::ExecutePostJoinTicket(*client, base::Context::Background(), ticket));
  }

  base::Result<OpenedPostJoinEndpoint> Open(const cspregistryv2::PostJoinRelayAuthorization& a) {
    RegistryPostJoinAuthorizer registry(*client, a);
    ClientConfig config{&SystemResolver(),
                        &SystemDialer(),
                        &SystemContinuousClock(),
                        [this] { return client->TimeNow(); },
                        nullptr,
                        &worldClock};
    auto capability = ASSERT_VALUE(NewPossessionCapability(CompanionKey(), producer.Companion));
    return openPostJoinWithProductAdmission(base::Context::Background(), &registry, prepared,
                                            capability, cspregistryv2::kRouteRolePrimaryLogin,
                                            connection.Trust, config, nullptr);
  }

  // The world's wall clock, which the registry client reads too.
  class WorldClock final : public base::WallClock {
   public:
    explicit WorldClock(const std::atomic<std::uint64_t>& ms) : ms_(ms) {}
    base::WallTime Now() const override { return AtMS(ms_.load()); }

   private:
    const std::atomic<std::uint64_t>& ms_;
  };

  WorldClock worldClock{wallMS};
  std::unique_ptr<testkit::FakeRelay> relay;
  cspconnectioninfo::ProducedConnection connection;
  std::shared_ptr<cspregistryv2::Client> client;
  cspidentity::Binding agent;
  testkit::TrustFactory::PostJoinRoutes routes;
  csppostjoin::PreparedRouteSet prepared;

  // The endpoint opened under the Registry's authority waits, pairs with
  // its agent and is spent by the opening.
  void WaitsAndPairs() {
    auto authorization = Authorization();
    auto opened = Open(authorization);
    ASSERT_TRUE(opened) << opened.error() << " / " << relay->WaitSessions(1, 1s).at(0).refusal;
    EXPECT_EQ(opened->observation, relay->WaitSessions(1, 1s).at(0).observation);

    auto peer = relay->PairWaiting(5s, base::AsBytes(std::string_view("\0\0\0\2hi", 6)));
    ASSERT_TRUE(peer) << peer.error();
    auto stream = opened->endpoint.AwaitPaired(base::Context::Background());
    ASSERT_TRUE(stream) << stream.error();
    std::uint8_t buf[4];
    base::IOResult r = (*stream)->Read(buf);
    ASSERT_FALSE(r.err);
    EXPECT_EQ(base::AsString(base::ByteView(buf, r.n)), "hi");
    (*stream)->Close();

    // The authorization was spent by the opening.
    EXPECT_RESULT_ERROR(Open(authorization), ErrChannelUnavailable);
  }

  bool besideRendezvous = false;
};

TEST_F(PostJoinRegistryTest, TheEndpointWaitsUnderTheRegistrysAuthorityAndPairs) {
  WaitsAndPairs();
}

class PostJoinBesideRendezvousTest : public PostJoinRegistryTest {
 protected:
  PostJoinBesideRendezvousTest() { besideRendezvous = true; }
};

TEST_F(PostJoinBesideRendezvousTest, TheEndpointWaitsAndPairsOnARelayServingBoth) {
  WaitsAndPairs();
}

TEST_F(PostJoinRegistryTest, TheWaitEndsWhenTheRouteExpiresOnTheRegistrysClock) {
  auto opened = Open(Authorization());
  ASSERT_TRUE(opened) << opened.error();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto wait =
      std::async(std::launch::async, [&, c = ctx] { return opened->endpoint.AwaitPaired(c); });
  std::this_thread::sleep_for(50ms);
  // The registry's authority is current only before the route's expiry.
  wallMS = kAuthNow + 120000;
  ASSERT_EQ(wait.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(wait.get());
  cancel();
}

}  // namespace
}  // namespace csprelay
