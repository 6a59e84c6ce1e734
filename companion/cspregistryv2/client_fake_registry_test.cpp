// The client against the fake registry over real loopback TCP.
#include <future>

#include "companion/cspcarrier/tcp.h"
#include "companion/cspregistryv2/challenge_failure.h"
#include "companion/cspregistryv2/client_operations.h"
#include "companion/cspregistryv2/client_test_fixture.h"
#include "testkit/fake_registry.h"

namespace cspregistryv2 {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testkit::RegistryFault;

testkit::FaultPlan Fault(RegistryFault fault) {
  testkit::FaultPlan plan;
  plan.fault = fault;
  return plan;
}

std::uint64_t NowMS() {
  return static_cast<std::uint64_t>(*base::SystemWallClock().Now().UnixMillis());
}

class FakeRegistryClientTest : public testing::Test {
 protected:
  FakeRegistryClientTest()
      : companion(trust.Identity("companion", "companion", "test.realm", 123456789,
                                 "Workstation", 1, NowMS() - 3600000)),
        agent(trust.Identity("agent", "agent", "test.realm", 987654321, "Support Phone", 1,
                             NowMS() - 86400000)) {}

  void SetUp() override {
    ASSERT_FALSE(registry.Start());
    registryTrust = std::make_shared<fakeTrust>(registry.Bundle());
  }

  ClientParts Parts() {
    ClientParts p;
    p.trust = registryTrust;
    p.dial = [address = registry.Address()](const base::Context& ctx, const CheckFunc& check)
        -> base::Result<std::unique_ptr<cspcarrier::Conn>> {
      if (check()) return base::Fail(base::Error::New("dial check failed"));
      return cspcarrier::DialTCP(ctx, address);
    };
    p.transport = RegistryTransport::ForEndpoint(registry.Endpoint());
    p.random = &base::SystemRandom();
    p.wallClock = [] { return base::SystemWallClock().Now(); };
    p.continuous = mono;
    return p;
  }

  PreparedLookup Lookup(const Client& client) {
    auto prepared = PrepareChallenge(client, agent.Realm, kActionLookup, agent.PublicID);
    EXPECT_TRUE(prepared);
    auto challenge = ExecuteChallenge(client, bg, *prepared);
    EXPECT_TRUE(challenge) << challenge.error();
    auto lookup = SignLookup(trust.Key("agent").privateKey.view(), *challenge, agent, companion);
    EXPECT_TRUE(lookup);
    return PrepareLookup(client, *lookup).value();
  }
  std::shared_ptr<preparedRequest> PreparedChallengeRequest(const Client& client) {
    return PrepareChallenge(client, companion.Realm, kActionRegister, companion.PublicID)
        .value()
        .request;
  }

  const base::Context bg = base::Context::Background();
  testkit::TrustFactory trust;
  cspidentity::Binding companion;
  cspidentity::Binding agent;
  testkit::FakeRegistry registry;
  std::shared_ptr<fakeTrust> registryTrust;
  std::shared_ptr<continuous::ManualClock> mono =
      std::make_shared<continuous::ManualClock>(5'000'000'000);
};

TEST_F(FakeRegistryClientTest, ChallengeCommitAndLookupOverLoopbackTCP) {
  auto client = Client::New(Parts());
  auto owned = PrepareOwnedChallenge(*client, companion.Realm, kActionRegister,
                                     companion.PublicID, trust.Key("companion").privateKey.view(),
                                     companion);
  ASSERT_TRUE(owned);
  auto challenge = ExecuteChallenge(*client, bg, *owned);
  ASSERT_TRUE(challenge) << challenge.error();
  auto claim = SignClaim(trust.Key("companion").privateKey.view(), *challenge, companion);
  ASSERT_TRUE(claim);
  auto commit = PrepareCommit(*client, *claim);
  ASSERT_TRUE(commit);
  auto committed = ExecuteCommitVerified(*client, bg, *commit);
  ASSERT_TRUE(committed) << committed.error();
  EXPECT_FALSE(RequireCurrentIdentityBinding(*client, *committed, companion));

  auto lookup = Lookup(*client);
  auto found = ExecuteLookupVerifiedPair(*client, bg, lookup);
  ASSERT_TRUE(found) << found.error();
  EXPECT_TRUE(found->Target.Matches(companion));
  // The same prepared lookup again: the same bytes under a new nonce.
  ASSERT_TRUE(ExecuteLookup(*client, bg, lookup));

  ASSERT_TRUE(registry.WaitForConnections(5));
  auto connections = registry.Connections();
  ASSERT_EQ(connections.size(), 5u);
  EXPECT_EQ(connections[0].received.size(), owned->request->encoded.size() + 90);
  EXPECT_EQ(connections[1].received.size(), commit->request->encoded.size() + 90);
  const auto& first = connections[3];
  const auto& again = connections[4];
  EXPECT_EQ(first.operation, kOpLookup);
  EXPECT_EQ(first.received.size(), lookup.request->encoded.size() + 90);
  EXPECT_EQ(first.encodedRequest, lookup.request->encoded);
  EXPECT_EQ(again.encodedRequest, lookup.request->encoded);
  EXPECT_NE(first.nonceHex, again.nonceHex);
}

TEST_F(FakeRegistryClientTest, FaultsOfTheFake) {
  struct Case {
    RegistryFault fault;
    enum { kStructure, kResponseStage, kEmptyStage } want;
  };
  for (const Case& c : std::vector<Case>{
           {RegistryFault::kLengthZero, Case::kStructure},
           {RegistryFault::kLengthOverBlock, Case::kStructure},
           {RegistryFault::kTrailingByte, Case::kResponseStage},
           {RegistryFault::kShortBlock, Case::kResponseStage},
           {RegistryFault::kNoAnswer, Case::kResponseStage},
           {RegistryFault::kNonCanonicalBody, Case::kEmptyStage},
           {RegistryFault::kWrongKeyID, Case::kEmptyStage},
           {RegistryFault::kNonPreferredSigner, Case::kEmptyStage},
           {RegistryFault::kWrongRequestDigest, Case::kEmptyStage},
           {RegistryFault::kIssuedBeforeRequest, Case::kEmptyStage},
           {RegistryFault::kExpiresAfterRequest, Case::kEmptyStage},
           {RegistryFault::kEmptyOKResult, Case::kEmptyStage},
           {RegistryFault::kOverLimitResult, Case::kEmptyStage},
           {RegistryFault::kBadSignature, Case::kEmptyStage},
       }) {
    registry.SetFault(Fault(c.fault));
    auto client = Client::New(Parts());
    auto got = client->execute(bg, *PreparedChallengeRequest(*client));
    const auto name = testkit::RegistryFaultName(c.fault);
    ASSERT_FALSE(got) << name;
    if (c.want == Case::kStructure) {
      EXPECT_ERROR(got.error(), ErrResponseStructure) << name;
    } else {
      EXPECT_NE(base::As<registryExecutionFailure>(got.error()), nullptr) << name;
      EXPECT_EQ(RegistryExecutionFailureStage(got.error()),
                c.want == Case::kResponseStage ? "response" : "")
          << name;
    }
  }
}

TEST_F(FakeRegistryClientTest, UnavailableLookupIsRejectedAndChallengeStagesAreReported) {
  auto client = Client::New(Parts());
  auto lookup = Lookup(*client);
  registry.SetFault(Fault(RegistryFault::kUnavailable));
  EXPECT_RESULT_ERROR(ExecuteLookup(*client, bg, lookup), ErrLookupRejected);

  auto stageOf = [&] {
    auto prepared = PrepareChallenge(*client, companion.Realm, kActionRegister, companion.PublicID);
    auto got = ExecuteChallenge(*client, bg, *prepared);
    return got ? std::string("no failure") : ChallengeFailureStage(got.error());
  };
  EXPECT_EQ(stageOf(), "signed_status");
  registry.SetFault(Fault(RegistryFault::kTrailingByte));
  EXPECT_EQ(stageOf(), "response");
  registry.SetFault(Fault(RegistryFault::kBadSignature));
  EXPECT_EQ(stageOf(), "transport");
  registry.SetFault(testkit::FaultPlan());
  EXPECT_EQ(stageOf(), "no failure");
  registry.Stop();
  EXPECT_EQ(stageOf(), "dial");
}

TEST_F(FakeRegistryClientTest, StalledFakeIsCutOffByTheInjectedContinuousClock) {
  registry.SetFault(Fault(RegistryFault::kStall));
  auto client = Client::New(Parts());
  auto prepared = PreparedChallengeRequest(*client);
  auto pending = std::async(std::launch::async, [&] { return client->execute(bg, *prepared); });
  ASSERT_TRUE(registry.WaitForRequests(1));
  mono->Advance(seconds(10));
  EXPECT_EQ(pending.wait_for(milliseconds(50)), std::future_status::timeout);
  mono->Advance(milliseconds(10));  // the watcher's next look closes the window
  auto got = pending.get();
  ASSERT_FALSE(got);
  EXPECT_EQ(RegistryExecutionFailureStage(got.error()), "response");
  ASSERT_TRUE(registry.WaitForConnections(1));
  EXPECT_TRUE(registry.Connections()[0].clientClosed);
}

TEST_F(FakeRegistryClientTest, MissingEndOfStreamIsCutOffByTheCallersDeadline) {
  registry.SetFault(Fault(RegistryFault::kNoFIN));
  auto client = Client::New(Parts());
  auto prepared = PreparedChallengeRequest(*client);
  auto [ctx, cancel] =
      base::WithTimeout(bg, milliseconds(300), base::SystemContinuousClock());
  auto got = client->execute(ctx, *prepared);
  cancel();
  ASSERT_FALSE(got);
  EXPECT_EQ(RegistryExecutionFailureStage(got.error()), "response");
}

TEST_F(FakeRegistryClientTest, RefusingWriteGateLeavesTheFakeAConnectionWithoutBytes) {
  ClientParts parts = Parts();
  parts.authority = std::make_shared<acceptingAuthority>(registry.Bundle());
  auto client = Client::New(std::move(parts));
  auto challenge = trust.RegistryChallenge(registry.Audience(), companion,
                                           kActionRendezvousEndpoint, NowMS() + 300000);
  auto proof = trust.SignRendezvousProofAs(
      "companion", trust.RendezvousBody(kRoleEndpoint, companion, companion, challenge, NowMS()));
  auto release = trust.SignRelease("maker", trust.ReleaseBody("maker", "qs-companion", 1));
  auto prepared = client->prepareWithAccount(kOpRendezvousTicket, proof, "grant.text", release);
  ASSERT_TRUE(prepared) << prepared.error();
  // Without a gate nothing is even dialled.
  EXPECT_RESULT_ERROR(client->execute(bg, **prepared), ErrAccountAdmissionChanged);
  (*prepared)->accountWriteGate = std::make_shared<scriptedGate>(scriptedGate::Mode::kRefuse);
  EXPECT_RESULT_ERROR(client->execute(bg, **prepared), ErrAccountAdmissionChanged);
  ASSERT_TRUE(registry.WaitForConnections(1));
  auto connections = registry.Connections();
  ASSERT_EQ(connections.size(), 1u);
  EXPECT_TRUE(connections[0].received.empty());
}

}  // namespace
}  // namespace cspregistryv2
