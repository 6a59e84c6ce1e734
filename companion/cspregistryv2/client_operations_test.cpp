// Identity challenges, commits and lookups, verified bindings and join
// binding resolution, against the fake registry.
#include "companion/cspregistryv2/client_operations.h"

#include "base/ed25519.h"
#include "base/testing/scripted_random.h"
#include "companion/cspidentity/join_lookup.h"
#include "companion/cspregistryv2/challenge_failure.h"
#include "companion/cspregistryv2/client_testing.h"
#include "testkit/error_assert.h"

namespace cspregistryv2 {
namespace {

using std::chrono::seconds;

class OperationsTest : public ClientTest {
 protected:
  const base::Context bg = base::Context::Background();

  IdentityChallenge Challenged(const Client& client, const cspidentity::Binding& who,
                               std::string_view action) {
    auto prepared = ASSERT_VALUE(PrepareChallenge(client, who.Realm, action, who.PublicID));
    return ASSERT_VALUE(ExecuteChallenge(client, bg, prepared));
  }
  PreparedLookup Lookup(const Client& client) {
    auto challenge = Challenged(client, agent, kActionLookup);
    auto lookup = ASSERT_VALUE(SignLookup(AgentKey(), challenge, agent, companion));
    return ASSERT_VALUE(PrepareLookup(client, lookup));
  }
  std::string ChallengeStage(const Client& client) {
    auto prepared = ASSERT_VALUE(
        PrepareChallenge(client, companion.Realm, kActionRegister, companion.PublicID));
    auto got = ExecuteChallenge(client, bg, prepared);
    return got ? "no failure" : ChallengeFailureStage(got.error());
  }
};

TEST_F(OperationsTest, OwnedChallengeIsSignedOverTheWholeRequest) {
  auto client = NewClient();
  auto owned = PrepareOwnedChallenge(*client, companion.Realm, kActionRegister, companion.PublicID,
                                     CompanionKey(), companion);
  ASSERT_TRUE(owned) << owned.error();
  // The owner signs the whole request as it stands before the signature.
  ServiceRequest unsignedRequest = owned->request->request;
  unsignedRequest.OwnerSignature = base::NullableBytes();
  base::Bytes input(kOwnershipSigningLabel.begin(), kOwnershipSigningLabel.end());
  base::Bytes body = ASSERT_VALUE(cspwire::Marshal(unsignedRequest));
  input.insert(input.end(), body.begin(), body.end());
  EXPECT_EQ(input.size(), 50 + body.size());
  EXPECT_TRUE(base::crypto::Ed25519Verify(companion.IdentityKey, input,
                                          owned->request->request.OwnerSignature));
  EXPECT_EQ(owned->request->encoded, ASSERT_VALUE(EncodeRequest(owned->request->request)));
}

TEST_F(OperationsTest, ChallengeCommitAndLookupOverLoopbackTCPOnTheSystemClocks) {
  registry.SetClockSkew(std::chrono::milliseconds(0));
  ClientParts parts = Parts();
  parts.wallClock = [] { return base::SystemWallClock().Now(); };
  parts.continuous = ASSERT_VALUE(continuous::NewSystemClock());
  auto client = Client::New(std::move(parts));

  auto owned = PrepareOwnedChallenge(*client, companion.Realm, kActionRegister, companion.PublicID,
                                     CompanionKey(), companion);
  ASSERT_TRUE(owned);
  auto challenge = ExecuteChallenge(*client, bg, *owned);
  ASSERT_TRUE(challenge) << challenge.error();
  EXPECT_EQ(challenge->Action, kActionRegister);
  auto claim = SignClaim(CompanionKey(), *challenge, companion);
  ASSERT_TRUE(claim);
  auto commit = PrepareCommit(*client, *claim);
  ASSERT_TRUE(commit);
  auto committed = ExecuteCommitVerified(*client, bg, *commit);
  ASSERT_TRUE(committed) << committed.error();
  EXPECT_TRUE(committed->Matches(companion));
  EXPECT_EQ(committed->verifiedOperation, kOpCommit);
  EXPECT_FALSE(RequireCurrentIdentityBinding(*client, *committed, companion));

  auto lookup = Lookup(*client);
  auto pair = ExecuteLookupVerifiedPair(*client, bg, lookup);
  ASSERT_TRUE(pair) << pair.error();
  EXPECT_TRUE(pair->Requester.Matches(agent));
  EXPECT_TRUE(pair->Target.Matches(companion));
  EXPECT_EQ(pair->Requester.verifiedRequestSHA256, pair->Target.verifiedRequestSHA256);
  EXPECT_EQ(pair->Requester.verifiedRequestID, pair->Target.verifiedRequestID);
  // The same prepared lookup again: the same bytes under a new nonce.
  ASSERT_TRUE(ExecuteLookup(*client, bg, lookup));

  // Connections are listed as they finish, which need not be the order sent.
  auto connections = Connections(5);
  ASSERT_EQ(connections.size(), 5u);
  std::vector<const testkit::RegistryConnection*> lookups;
  bool sawOwned = false, sawCommit = false;
  for (const auto& c : connections) {
    EXPECT_EQ(c.received.size(), c.encodedRequest.size() + 90);
    sawOwned |= c.encodedRequest == owned->request->encoded;
    sawCommit |= c.encodedRequest == commit->request->encoded;
    if (c.operation == kOpLookup) lookups.push_back(&c);
  }
  EXPECT_TRUE(sawOwned);
  EXPECT_TRUE(sawCommit);
  ASSERT_EQ(lookups.size(), 2u);
  EXPECT_EQ(lookups[0]->encodedRequest, lookup.request->encoded);
  EXPECT_EQ(lookups[1]->encodedRequest, lookup.request->encoded);
  EXPECT_NE(lookups[0]->nonceHex, lookups[1]->nonceHex);
}

TEST_F(OperationsTest, StoppedRegistryFailsTheChallengeAtTheDial) {
  auto client = NewClient();
  registry.Stop();
  EXPECT_EQ(ChallengeStage(*client), "dial");
}

TEST_F(OperationsTest, OwnedChallengeRefusesAForeignOwner) {
  auto client = NewClient();
  auto otherRealm = companion;
  otherRealm.Realm = agent.Realm;
  EXPECT_EQ(testkit::ErrorOf(PrepareOwnedChallenge(*client, companion.Realm, kActionRegister,
                                                   agent.PublicID, CompanionKey(), companion))
                .Message(),
            "public identity challenge ownership unavailable");
  auto wrongKey = PrepareOwnedChallenge(*client, companion.Realm, kActionRegister,
                                        companion.PublicID, AgentKey(), companion);
  ASSERT_FALSE(wrongKey);
  EXPECT_EQ(ChallengeFailureStage(wrongKey.error()), "prepare");
  EXPECT_EQ(wrongKey.error().Message(), "public identity challenge ownership unavailable");
}

TEST_F(OperationsTest, ChallengeStages) {
  auto client = NewClient();
  Answer(kOpChallenge, {});  // "unavailable"
  EXPECT_EQ(ChallengeStage(*client), "signed_status");

  auto answerWith = [this](std::function<void(IdentityChallenge&)> bendChallenge) {
    registry.SetHandler(kOpChallenge, [this, bendChallenge](const testkit::RegistryCall& call) {
      IdentityChallenge c = trust.RegistryChallenge(call.request.Audience, companion,
                                                    kActionRegister, call.issuedAtMS + 300000);
      bendChallenge(c);
      // On the registry's thread: a failed encoding is reported, and not answered.
      auto encoded = cspwire::Marshal(c);
      EXPECT_TRUE(encoded) << encoded.error();
      return encoded ? testkit::RegistryAnswer{*encoded} : testkit::RegistryAnswer::Unavailable();
    });
  };
  answerWith([](IdentityChallenge& c) { c.Audience = "other.test"; });
  EXPECT_EQ(ChallengeStage(*client), "result");
  answerWith([](IdentityChallenge& c) { c.ExpiresAtMS++; });
  EXPECT_EQ(ChallengeStage(*client), "result");
  answerWith([](IdentityChallenge& c) { c.Action = kActionLookup; });
  EXPECT_EQ(ChallengeStage(*client), "result");
  answerWith([](IdentityChallenge&) {});
  EXPECT_EQ(ChallengeStage(*client), "no failure");

  // Verification failures carry no network stage.
  registry.SetFault(Fault(testkit::RegistryFault::kNonPreferredSigner));
  EXPECT_EQ(ChallengeStage(*client), "transport");
  registry.SetFault(Fault(testkit::RegistryFault::kTrailingByte));
  EXPECT_EQ(ChallengeStage(*client), "response");
  registry.SetFault(testkit::FaultPlan());

  auto prepared = PrepareChallenge(*client, companion.Realm, kActionRegister, companion.PublicID);
  ASSERT_TRUE(prepared) << prepared.error();
  prepared->challenge.Action = kActionLookup;  // no longer what the request carries
  auto mismatched = ExecuteChallenge(*client, bg, *prepared);
  ASSERT_FALSE(mismatched);
  EXPECT_EQ(ChallengeFailureStage(mismatched.error()), "prepare");
}

TEST_F(OperationsTest, CommitAnsweredWithAnotherBindingIsUnavailable) {
  auto client = NewClient();
  auto claim =
      SignClaim(CompanionKey(), Challenged(*client, companion, kActionRegister), companion);
  ASSERT_TRUE(claim) << claim.error();
  auto commit = PrepareCommit(*client, *claim);
  ASSERT_TRUE(commit) << commit.error();
  auto other = companion;
  other.RegisteredAtMS++;
  Answer(kOpCommit, ASSERT_VALUE(cspwire::Marshal(other)));
  EXPECT_RESULT_ERROR(ExecuteCommit(*client, bg, *commit), ErrCommitUnavailable);
}

TEST_F(OperationsTest, SignedRefusalOfALookupIsToldApartFromAFailure) {
  auto client = NewClient();
  auto lookup = Lookup(*client);
  registry.SetFault(Fault(testkit::RegistryFault::kUnavailable));
  EXPECT_RESULT_ERROR(ExecuteLookup(*client, bg, lookup), ErrLookupRejected);
  registry.SetFault(Fault(testkit::RegistryFault::kNonPreferredSigner));
  EXPECT_RESULT_ERROR(ExecuteLookup(*client, bg, lookup), ErrLookupUnavailable);
}

TEST_F(OperationsTest, VerifiedBindingLastsUntilItsRequestsDeadline) {
  auto client = NewClient();
  auto verified = ExecuteLookupVerified(*client, bg, Lookup(*client));
  ASSERT_TRUE(verified) << verified.error();
  const VerifiedIdentityBinding& v = *verified;
  base::WallTime now = v.verifiedReceiptWallHighWater;
  const std::int64_t deadline = v.verifiedContinuousDeadline;
  EXPECT_FALSE(RequireFreshIdentityBindingAt(*client, now, deadline, v, companion));
  EXPECT_ERROR(RequireFreshIdentityBindingAt(*client, now, deadline + 1, v, companion),
               ErrVerifiedBindingUnavailable);
  EXPECT_ERROR(RequireFreshIdentityBindingAt(*client, now, v.verifiedReceiptContinuousHighWater - 1,
                                             v, companion),
               ErrVerifiedBindingUnavailable);
  base::WallTime back = ASSERT_VALUE(now.Add(std::chrono::milliseconds(-120000)));
  EXPECT_FALSE(RequireFreshIdentityBindingAt(*client, back, deadline, v, companion));
  EXPECT_ERROR(
      RequireFreshIdentityBindingAt(*client, ASSERT_VALUE(back.Add(std::chrono::milliseconds(-1))),
                                    deadline, v, companion),
      ErrVerifiedBindingUnavailable);
  auto other = companion;
  other.Generation = 2;
  EXPECT_FALSE(v.Matches(other));
  EXPECT_FALSE(VerifiedIdentityBinding{}.Matches(companion));
  EXPECT_ERROR(RequireFreshIdentityBindingAt(*NewClient(), now, deadline, v, companion),
               ErrVerifiedBindingUnavailable);

  EXPECT_FALSE(RequireCurrentIdentityBinding(*client, v, companion));
  mono->SetFailing(true);
  EXPECT_ERROR(RequireCurrentIdentityBinding(*client, v, companion), ErrVerifiedBindingUnavailable);
  mono->SetFailing(false);
  registryTrust->Set(trust.RegistryBundle(
      kAudience, 6, {trust.RegistryKey("registry-a", kAudience, kT0 - kDay, kT0 + 500)}));
  EXPECT_FALSE(RequireFreshIdentityBindingAt(*client, now, deadline, v, companion));
  EXPECT_ERROR(RequireCurrentIdentityBinding(*client, v, companion), ErrVerifiedBindingUnavailable);
}

TEST_F(OperationsTest, JoinBindingResolutionTakesResultsUpTo4096Bytes) {
  auto intent = trust.JoinIntentEnvelope("agent", trust.JoinIntent(agent, companion, kT0));
  auto built = cspidentity::BuildIntentJoinBindingLookup(CompanionKey(), intent, kAudience,
                                                         seconds(30), companion,
                                                         registry.PreferredKeyID(), At(kT0 + 1000));
  ASSERT_TRUE(built) << built.error();
  auto client = NewClient();
  for (std::size_t size : {4096, 4097, 0}) {
    Answer(kOpJoinLookup, base::Bytes(size, 0x4A));
    auto got = client->ResolveJoinBinding(bg, built->Request);
    if (size == 4096) {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(got->size(), 4096u);
    } else {
      ASSERT_FALSE(got) << size;
      EXPECT_TRUE(IsExecutionFailure(got.error())) << size;
      EXPECT_EQ(Stage(got.error()), "") << size;
    }
  }
  EXPECT_RESULT_ERROR(client->ResolveJoinBinding(bg, base::Bytes{1, 2, 3}), ErrRequestUnavailable);
}

}  // namespace
}  // namespace cspregistryv2

namespace cspregistryv2 {
namespace {

TEST_F(OperationsTest, OwnerSignedChallengeAndItsFramingMatchKnownAnswers) {
  auto v = WireVectors();
  base::ScriptedRandom random;
  random.Push(base::Bytes(32, 0x52));  // the request id
  base::Bytes nonce(32);
  for (std::size_t i = 0; i < 32; ++i) nonce[i] = static_cast<std::uint8_t>(i);
  random.Push(nonce);
  ClientParts parts = Parts();
  parts.random = &random;
  auto client = Client::New(std::move(parts));
  auto owned = PrepareOwnedChallenge(*client, companion.Realm, kActionRegister, companion.PublicID,
                                     CompanionKey(), companion);
  ASSERT_TRUE(owned);
  EXPECT_EQ(base::ToHex(owned->request->encoded), v["owner_signed_challenge_request"]);
  ASSERT_TRUE(client->execute(bg, *owned->request));
  auto seen = Connections(1);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(base::ToHex(seen[0].received), v["framed_owner_signed_challenge"]);
}

}  // namespace
}  // namespace cspregistryv2
