// Our encodings, signing inputs and signatures against the known answers of
// testdata/wire_vectors.py (cbor2 and python3-cryptography, written from the
// record tables alone), committed as testdata/wire_vectors.txt.
#include "companion/cspregistryv2/cspregistryv2_testing.h"
#include "testkit/error_assert.h"

namespace cspregistryv2 {
namespace {

class WireVectorsTest : public RegistryWireTest {
 protected:
  WireVectorsTest() : v(WireVectors()) {}
  std::string HexOf(base::ByteView b) { return base::ToHex(b); }
  template <typename R>
  std::string Enc(const R& r) {
    return base::ToHex(ASSERT_VALUE(cspwire::Marshal(r)));
  }
  std::map<std::string, std::string> v;
};

TEST_F(WireVectorsTest, ChallengesClaimsAndLookups) {
  ASSERT_EQ(v.size(), 34u);
  EXPECT_EQ(Enc(ChallengeRequest{companion.Realm, "register", companion.PublicID}),
            v["challenge_request"]);
  auto reg = Challenge(companion, kActionRegister);
  EXPECT_EQ(Enc(reg), v["challenge_register"]);

  EXPECT_EQ(HexOf(ASSERT_VALUE(signMessage(kClaimSigningLabel, unsignedClaim{reg, companion, 0}))),
            v["claim_signing_input"]);
  auto claim = ASSERT_VALUE(SignClaim(CompanionKey(), reg, companion));
  EXPECT_EQ(Enc(claim), v["claim"]);
  SignedClaim decoded;
  ASSERT_FALSE(cspwire::UnmarshalExact(Hex(v["claim"]), decoded));
  EXPECT_FALSE(VerifyClaim(kAudience, decoded));

  auto lc = Challenge(companion, kActionLookup);
  EXPECT_EQ(
      HexOf(ASSERT_VALUE(signMessage(kLookupSigningLabel, unsignedLookup{lc, companion, agent}))),
      v["lookup_signing_input"]);
  EXPECT_EQ(Enc(ASSERT_VALUE(SignLookup(CompanionKey(), lc, companion, agent))), v["lookup"]);
}

TEST_F(WireVectorsTest, RequestAndSignedResponse) {
  auto claim =
      ASSERT_VALUE(SignClaim(CompanionKey(), Challenge(companion, kActionRegister), companion));
  auto request = trust.RegistryRequest(kOpCommit, kAudience, ASSERT_VALUE(cspwire::Marshal(claim)),
                                       kT0 + 1000);
  EXPECT_EQ(HexOf(ASSERT_VALUE(EncodeRequest(request))), v["commit_request"]);
  auto parsed = ParseRequest(Hex(v["commit_request"]));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*parsed, request);
  EXPECT_FALSE(ValidateOperationPayload(*parsed));

  auto signed_ = trust.SignRegistryAnswer(
      "registry-a", trust.RegistryAnswer("registry-a", request, base::Bytes{0xA0}));
  EXPECT_EQ(HexOf(signed_.Body), v["commit_response_body"]);
  EXPECT_EQ(HexOf(signed_.Signature), v["commit_response_signature"]);
  auto body = verifyResponseWithRequest(Hex(v["commit_response_body"]),
                                        Hex(v["commit_response_signature"]), RegistryKeyID(),
                                        request, trust.PublicKey("registry-a"), EncodeRequest);
  ASSERT_TRUE(body) << body.error();
  EXPECT_EQ(body->Result, base::NullableBytes({0xA0}));
  EXPECT_EQ(Enc(ServiceResponse{signed_.Body, signed_.Signature}), v["commit_response"]);
}

TEST_F(WireVectorsTest, FieldsWrittenOnlyWhenPresent) {
  auto owned = trust.RegistryRequest(kOpChallenge, kAudience,
                                     ASSERT_VALUE(cspwire::Marshal(ChallengeRequest{
                                         companion.Realm, "register", companion.PublicID})),
                                     kT0 + 1000);
  owned.OwnerBinding = ASSERT_VALUE(cspwire::Marshal(companion));
  owned.OwnerSignature = base::Bytes(64, 0x5A);
  EXPECT_EQ(HexOf(ASSERT_VALUE(EncodeRequest(owned))), v["owned_challenge_request"]);
  auto granted =
      trust.RegistryRequest(kOpRendezvousTicket, kAudience, base::Bytes{0xA0}, kT0 + 1000);
  granted.AccountGrant = "grant.text";
  granted.EndpointRelease = base::Bytes{1, 2, 3};
  EXPECT_EQ(HexOf(ASSERT_VALUE(EncodeRequest(granted))), v["granted_ticket_request"]);
  auto parsed = ParseRequest(Hex(v["granted_ticket_request"]));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*parsed, granted);
}

TEST_F(WireVectorsTest, TimeOperationAndSmallPayloads) {
  base::NullableBytes nonce(base::Bytes(32, 0x52));
  auto payload = cspwire::Marshal(TimeReferenceRequest{std::string(kTimeReferenceDomain), nonce});
  ASSERT_TRUE(payload) << payload.error();
  EXPECT_EQ(HexOf(*payload), v["time_request_payload"]);
  auto request = trust.RegistryRequest(kOpTimeReference, kAudience, *payload, 1);
  EXPECT_EQ(HexOf(ASSERT_VALUE(EncodeRequest(request))), v["time_request"]);
  auto result =
      cspwire::Marshal(TimeReferenceResult{std::string(kTimeReferenceDomain), nonce, kT0 + 2000});
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(HexOf(*result), v["time_result"]);
  auto answer = trust.RegistryAnswer("registry-a", request, *result);
  answer.IssuedAtMS = kT0 + 2000;
  answer.ExpiresAtMS = kT0 + 32000;
  EXPECT_EQ(Enc(answer), v["time_response_body"]);
  EXPECT_FALSE(answer.Validate(request));

  EXPECT_EQ(Enc(mediaTransportRequest{std::string(kMediaTransportRequestDomain)}),
            v["media_transport_payload"]);
  EXPECT_EQ(Enc(RelayRecommendationRequest{std::string(kRelayRecommendationRequestDomain), "test"}),
            v["relay_recommendation_payload"]);
  EXPECT_EQ(Enc(SecurityNodeTrustRequest{std::string(kSecurityNodeTrustRequestDomain), "production",
                                         base::Bytes(32, 0x45), "", 0}),
            v["node_trust_by_id"]);
  EXPECT_EQ(Enc(SecurityNodeTrustRequest{
                std::string(kSecurityNodeTrustRequestDomain), "test", {}, "relay.test", 443}),
            v["node_trust_by_address"]);
}

TEST_F(WireVectorsTest, RelayRegistrationProofAndTicket) {
  auto body = trust.RendezvousBody(kRoleEndpoint, companion, companion,
                                   Challenge(companion, kActionRendezvousEndpoint), kT0 + 1000);
  EXPECT_EQ(Enc(body), v["rendezvous_proof_body"]);
  auto proof = SignRendezvousProof(CompanionKey(), body);
  ASSERT_TRUE(proof);
  EXPECT_EQ(HexOf(*proof), v["rendezvous_proof"]);
  ASSERT_TRUE(VerifyRendezvousProof(Hex(v["rendezvous_proof"]), kAudience));

  auto ticket = trust.RelayTicketFor("registry-a", kAudience, *proof, body, kT0 + 2000);
  EXPECT_EQ(HexOf(trust.SignRelayTicket("registry-a", ticket)), v["relay_ticket"]);
  auto verified = VerifyRelayTicket(Hex(v["relay_ticket"]), kAudience, RegistryKeyID(),
                                    trust.PublicKey("registry-a"));
  ASSERT_TRUE(verified);
  EXPECT_TRUE(ticketMatchesProof(*proof, *verified, body));
}

TEST_F(WireVectorsTest, PostJoinRecords) {
  base::Bytes capability(40), release(40);
  for (int i = 0; i < 40; ++i) capability[i] = std::uint8_t(i), release[i] = std::uint8_t(100 + i);
  auto body = trust.PostJoinProofBody(
      kAudience, kRoleController, kRouteRoleStatus2Retry, capability, agent, companion,
      Challenge(agent, kActionPostJoinController), release, kT0 + 1000);
  EXPECT_EQ(Enc(body), v["post_join_proof_body"]);
  auto proof = trust.SignPostJoinProof("agent", body);
  EXPECT_EQ(HexOf(proof), v["post_join_proof"]);
  EXPECT_EQ(HexOf(trust.PostJoinRequest(proof)), v["post_join_request"]);
  auto requester = verifyPostJoinRequesterSignature(Hex(v["post_join_request"]), kAudience);
  ASSERT_TRUE(requester);
  EXPECT_TRUE(requester->Equal(agent));

  auto ticket = trust.SignPostJoinTicket(
      "registry-a", trust.PostJoinTicket("registry-a", proof, body, kT0 + 2000));
  EXPECT_EQ(HexOf(ticket), v["post_join_ticket"]);
  EXPECT_EQ(HexOf(trust.PostJoinSuccess(ticket)), v["post_join_success"]);
  ASSERT_TRUE(decodePostJoinSuccess(Hex(v["post_join_success"])));
  EXPECT_FALSE(verifyPostJoinTicketSignature(Hex(v["post_join_ticket"]), RegistryKeyID(),
                                             trust.PublicKey("registry-a")));

  auto primary = trust.PostJoinProofBody(
      kAudience, kRoleEndpoint, kRouteRolePrimaryLogin, capability, companion, agent,
      Challenge(companion, kActionPostJoinEndpoint), {}, kT0 + 1000);
  EXPECT_EQ(Enc(primary), v["post_join_primary_proof_body"]);
  auto primaryTicket = trust.PostJoinTicket(
      "registry-a", trust.SignPostJoinProof("companion", primary), primary, kT0 + 2000);
  EXPECT_EQ(Enc(primaryTicket), v["post_join_primary_ticket_body"]);
  PostJoinRelayTicketBody decodedPrimary;
  ASSERT_FALSE(cspwire::UnmarshalExact(Hex(v["post_join_primary_ticket_body"]), decodedPrimary));
  EXPECT_TRUE(decodedPrimary.RetryReleaseSHA256.IsNull());
  EXPECT_FALSE(decodedPrimary.Validate());

  PostJoinRelayRegistration reg{std::string(kPostJoinRegistrationDomain),
                                1,
                                std::string(kRoleController),
                                std::string(kRouteRoleStatus2Retry),
                                proof,
                                ticket,
                                Sha(capability),
                                Sha(release)};
  EXPECT_EQ(HexOf(ASSERT_VALUE(EncodePostJoinRelayRegistration(reg))), v["post_join_registration"]);
}

}  // namespace
}  // namespace cspregistryv2
