// Challenges, claims and lookups: shapes, issue window, signing refusals and
// verification.
#include "companion/cspregistryv2/cspregistryv2_testing.h"
#include "testkit/error_assert.h"

namespace cspregistryv2 {
namespace {

using IdentityTest = RegistryWireTest;

TEST_F(IdentityTest, ChallengeIssueWindow) {
  auto c = Challenge(companion, kActionRegister);
  std::uint64_t issued = c.ExpiresAtMS - 300000;
  EXPECT_FALSE(c.ValidateAtIssue(issued));
  EXPECT_FALSE(c.ValidateAtIssue(c.ExpiresAtMS));
  EXPECT_ERROR(c.ValidateAtIssue(issued - 1), ErrIdentityChallenge);
  EXPECT_ERROR(c.ValidateAtIssue(c.ExpiresAtMS + 1), ErrIdentityChallenge);
  EXPECT_ERROR(c.ValidateAtIssue(kMaxUnixMS + 1), ErrIdentityChallenge);
}

TEST_F(IdentityTest, ChallengeShape) {
  std::vector<std::function<void(IdentityChallenge&)>> bends = {
      [](auto& c) { c.Domain = "QS public identity challenge v1"; },
      [](auto& c) { c.Audience = ""; },
      [](auto& c) { c.Realm = cspidentity::Realm("bad\x01realm"); },
      [](auto& c) { c.Action = "rendezvous"; },
      [](auto& c) { c.PublicID = cspidentity::PublicID(99999999); },
      [](auto& c) { c.PublicID = cspidentity::PublicID(1000000000); },
      [](auto& c) { c.Nonce = base::Bytes(32, 0); },
      [](auto& c) { c.Nonce = base::Bytes(31, 1); },
      [](auto& c) { c.ExpiresAtMS = kMaxUnixMS + 1; },
  };
  for (std::size_t i = 0; i < bends.size(); ++i) {
    auto c = Challenge(companion, kActionLookup);
    bends[i](c);
    EXPECT_ERROR(c.validateShape(), ErrIdentityChallenge) << i;
  }
  for (std::uint32_t id : {100000000u, 999999999u}) {
    auto c = Challenge(companion, kActionLookup);
    c.PublicID = cspidentity::PublicID(id);
    EXPECT_FALSE(c.validateShape());
  }
}

TEST_F(IdentityTest, ChallengeRequestRules) {
  for (auto action :
       {kActionRegister, kActionLookup, kActionRendezvousEndpoint, kActionRendezvousController,
        kActionPostJoinEndpoint, kActionPostJoinController})
    EXPECT_FALSE(
        (ChallengeRequest{companion.Realm, std::string(action), companion.PublicID}.Validate()));
  EXPECT_FALSE(
      (ChallengeRequest{companion.Realm, "register", cspidentity::PublicID(100000000)}.Validate()));
  for (auto r : {ChallengeRequest{companion.Realm, "Register", companion.PublicID},
                 ChallengeRequest{cspidentity::Realm(""), "register", companion.PublicID},
                 ChallengeRequest{companion.Realm, "register", cspidentity::PublicID(99999999)},
                 ChallengeRequest{companion.Realm, "register", cspidentity::PublicID(1000000000)}})
    EXPECT_ERROR(r.Validate(), ErrChallengeRequest);
}

TEST_F(IdentityTest, ClaimSigningRefusals) {
  auto reg = Challenge(companion, kActionRegister);
  EXPECT_TRUE(SignClaim(CompanionKey(), reg, companion));
  auto gen2 = trust.Identity("companion", "companion", "test.realm", 123456789, "Workstation", 2,
                             kT0 - 3600000);
  auto otherRealm = reg;
  otherRealm.Realm = cspidentity::Realm("other.realm");
  auto otherID = reg;
  otherID.PublicID = cspidentity::PublicID(123456780);
  EXPECT_RESULT_ERROR(SignClaim(CompanionKey(), Challenge(companion, kActionLookup), companion),
                      ErrClaimSigning);
  EXPECT_RESULT_ERROR(SignClaim(CompanionKey(), reg, gen2), ErrClaimSigning);
  EXPECT_RESULT_ERROR(SignClaim(CompanionKey(), otherRealm, companion), ErrClaimSigning);
  EXPECT_RESULT_ERROR(SignClaim(CompanionKey(), otherID, companion), ErrClaimSigning);
  EXPECT_RESULT_ERROR(SignClaim(AgentKey(), reg, companion), ErrClaimSigning);
  EXPECT_RESULT_ERROR(SignClaim(CompanionKey().first(32), reg, companion), ErrClaimSigning);
}

// A private key whose public half names the binding but whose seed is another
// party's: comparing only the last 32 bytes would sign with a mismatched
// half, which can leak the seed.
TEST_F(IdentityTest, SignersCheckTheSeedNotOnlyThePublicHalf) {
  base::Bytes forged(AgentKey().begin(), AgentKey().begin() + 32);
  forged.insert(forged.end(), companion.IdentityKey.begin(), companion.IdentityKey.end());
  EXPECT_FALSE(privateKeyDerives(forged, companion.IdentityKey));
  EXPECT_TRUE(privateKeyDerives(CompanionKey(), companion.IdentityKey));
  EXPECT_RESULT_ERROR(SignClaim(forged, Challenge(companion, kActionRegister), companion),
                      ErrClaimSigning);
  EXPECT_RESULT_ERROR(SignLookup(forged, Challenge(companion, kActionLookup), companion, agent),
                      ErrLookupSigning);
  auto body = trust.RendezvousBody(kRoleEndpoint, companion, companion,
                                   Challenge(companion, kActionRendezvousEndpoint), kT0);
  EXPECT_RESULT_ERROR(SignRendezvousProof(forged, body), ErrRendezvousProofSigning);
}

TEST_F(IdentityTest, ClaimVerification) {
  auto reg = Challenge(companion, kActionRegister);
  auto claim = ASSERT_VALUE(SignClaim(CompanionKey(), reg, companion));
  EXPECT_FALSE(VerifyClaim(kAudience, claim));
  EXPECT_ERROR(VerifyClaim("registry.other", claim), ErrClaim);
  EXPECT_ERROR(VerifyClaim("", claim), ErrClaim);
  auto previous = trust.SignClaimAs("companion", reg, companion, 5);
  EXPECT_ERROR(VerifyClaim(kAudience, previous), ErrClaim);
  auto shortSig = claim;
  shortSig.Signature = base::Bytes(63, 1);
  EXPECT_ERROR(VerifyClaim(kAudience, shortSig), ErrClaim);
  auto wrongSigner = trust.SignClaimAs("agent", reg, companion);
  EXPECT_ERROR(VerifyClaim(kAudience, wrongSigner), ErrClaimSignature);
  // The zero byte belongs to the label.
  auto encoded = ASSERT_VALUE(cspwire::Marshal(unsignedClaim{reg, companion, 0}));
  auto noZero = claim;
  noZero.Signature = trust.Sign("companion", "QS public identity ownership proof v1", encoded);
  EXPECT_ERROR(VerifyClaim(kAudience, noZero), ErrClaimSignature);
  auto input = ASSERT_VALUE(signMessage(kClaimSigningLabel, unsignedClaim{reg, companion, 0}));
  EXPECT_EQ(input.size(), 38 + encoded.size());
  EXPECT_EQ(base::AsString(base::ByteView(input).first(38)), kClaimSigningLabel);
}

TEST_F(IdentityTest, Lookups) {
  auto lc = Challenge(companion, kActionLookup);
  auto lookup = ASSERT_VALUE(SignLookup(CompanionKey(), lc, companion, agent));
  EXPECT_FALSE(VerifyLookup(kAudience, lookup));
  auto elsewhere =
      trust.Identity("agent", "agent", "other.realm", 987654321, "Support Phone", 1, kT0 - kDay);
  EXPECT_RESULT_ERROR(SignLookup(CompanionKey(), lc, companion, elsewhere), ErrLookupSigning);
  EXPECT_RESULT_ERROR(
      SignLookup(CompanionKey(), Challenge(companion, kActionRegister), companion, agent),
      ErrLookupSigning);
  EXPECT_RESULT_ERROR(SignLookup(CompanionKey(), Challenge(agent, kActionLookup), companion, agent),
                      ErrLookupSigning);
  auto changed = lookup;
  changed.Target.DisplayName = "Other Phone";
  EXPECT_ERROR(VerifyLookup(kAudience, changed), ErrLookupSignature);
  EXPECT_ERROR(VerifyLookup("registry.other", lookup), ErrLookup);
  auto crossRealm = trust.SignLookupAs("companion", lc, companion, elsewhere);
  EXPECT_ERROR(VerifyLookup(kAudience, crossRealm), ErrLookup);
  EXPECT_EQ(testing::PrintToString(lookup), "Registry lookup [redacted]");
}

}  // namespace
}  // namespace cspregistryv2
