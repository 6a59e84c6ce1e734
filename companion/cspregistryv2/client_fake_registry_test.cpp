// The identity operations against the fake registry over real loopback TCP on
// the system's own clocks.
#include "companion/cspregistryv2/challenge_failure.h"
#include "companion/cspregistryv2/client_operations.h"
#include "companion/cspregistryv2/client_test_fixture.h"

namespace cspregistryv2 {
namespace {

class RealClockClientTest : public ClientTest {
 protected:
  void SetUp() override {
    ClientTest::SetUp();
    registry.SetClockSkew(std::chrono::milliseconds(0));
  }
  std::shared_ptr<Client> RealClockClient() {
    ClientParts parts = Parts();
    parts.wallClock = [] { return base::SystemWallClock().Now(); };
    parts.continuous = continuous::NewSystemClock().value();
    return Client::New(std::move(parts));
  }
  const base::Context bg = base::Context::Background();
};

TEST_F(RealClockClientTest, ChallengeCommitAndLookupOverLoopbackTCP) {
  auto client = RealClockClient();
  auto owned = PrepareOwnedChallenge(*client, companion.Realm, kActionRegister,
                                     companion.PublicID, CompanionKey(), companion);
  ASSERT_TRUE(owned);
  auto challenge = ExecuteChallenge(*client, bg, *owned);
  ASSERT_TRUE(challenge) << challenge.error();
  auto claim = SignClaim(CompanionKey(), *challenge, companion);
  ASSERT_TRUE(claim);
  auto commit = PrepareCommit(*client, *claim);
  ASSERT_TRUE(commit);
  auto committed = ExecuteCommitVerified(*client, bg, *commit);
  ASSERT_TRUE(committed) << committed.error();
  EXPECT_FALSE(RequireCurrentIdentityBinding(*client, *committed, companion));

  auto lookupChallenge = ExecuteChallenge(
      *client, bg, *PrepareChallenge(*client, agent.Realm, kActionLookup, agent.PublicID));
  ASSERT_TRUE(lookupChallenge) << lookupChallenge.error();
  auto signedLookup = SignLookup(AgentKey(), *lookupChallenge, agent, companion);
  ASSERT_TRUE(signedLookup);
  auto lookup = PrepareLookup(*client, *signedLookup);
  ASSERT_TRUE(lookup);
  auto found = ExecuteLookupVerifiedPair(*client, bg, *lookup);
  ASSERT_TRUE(found) << found.error();
  EXPECT_TRUE(found->Target.Matches(companion));
  EXPECT_TRUE(found->Requester.Matches(agent));
  // The same prepared lookup again: the same bytes under a new nonce.
  ASSERT_TRUE(ExecuteLookup(*client, bg, *lookup));

  auto connections = Connections(5);
  ASSERT_EQ(connections.size(), 5u);
  EXPECT_EQ(connections[0].received.size(), owned->request->encoded.size() + 90);
  EXPECT_EQ(connections[1].received.size(), commit->request->encoded.size() + 90);
  const auto& first = connections[3];
  const auto& again = connections[4];
  EXPECT_EQ(first.operation, kOpLookup);
  EXPECT_EQ(first.received.size(), lookup->request->encoded.size() + 90);
  EXPECT_EQ(first.encodedRequest, lookup->request->encoded);
  EXPECT_EQ(again.encodedRequest, lookup->request->encoded);
  EXPECT_NE(first.nonceHex, again.nonceHex);
}

TEST_F(RealClockClientTest, StoppedRegistryFailsTheChallengeAtTheDial) {
  auto client = RealClockClient();
  registry.Stop();
  auto got = ExecuteChallenge(
      *client, bg,
      *PrepareChallenge(*client, companion.Realm, kActionRegister, companion.PublicID));
  ASSERT_FALSE(got);
  EXPECT_EQ(ChallengeFailureStage(got.error()), "dial");
}

}  // namespace
}  // namespace cspregistryv2
