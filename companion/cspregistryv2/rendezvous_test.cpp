// Relay registration proofs and tickets.
#include "companion/cspregistryv2/cspregistryv2_testing.h"
#include "testkit/error_assert.h"

namespace cspregistryv2 {
namespace {

class RendezvousTest : public RegistryWireTest {
 protected:
  RendezvousRegistrationBody Endpoint() {
    return trust.RendezvousBody(kRoleEndpoint, companion, companion,
                                Challenge(companion, kActionRendezvousEndpoint), kT0);
  }
  RendezvousRegistrationBody Controller() {
    return trust.RendezvousBody(kRoleController, agent, companion,
                                Challenge(agent, kActionRendezvousController), kT0);
  }
  base::Result<RelayRegistrationTicketBody> VerifyTicket(const RelayRegistrationTicketBody& body,
                                                         std::string_view signer = "registry-a") {
    return VerifyRelayTicket(trust.SignRelayTicket(signer, body), kAudience, RegistryKeyID(),
                             trust.PublicKey("registry-a"));
  }
};

TEST_F(RendezvousTest, SignAndVerifyBothRoles) {
  auto endpoint = SignRendezvousProof(CompanionKey(), Endpoint());
  ASSERT_TRUE(endpoint);
  auto verified = VerifyRendezvousProof(*endpoint, kAudience);
  ASSERT_TRUE(verified);
  EXPECT_TRUE(verified->Requester.Equal(companion));
  EXPECT_EQ(verified->Body, Endpoint());
  auto controller = SignRendezvousProof(AgentKey(), Controller());
  ASSERT_TRUE(controller);
  auto c = VerifyRendezvousProof(*controller, kAudience);
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->Requester.Equal(agent));
  EXPECT_TRUE(c->Companion.Equal(companion));
  EXPECT_RESULT_ERROR(SignRendezvousProof(CompanionKey(), Controller()), ErrRendezvousProofSigning);
}

TEST_F(RendezvousTest, ProofBodyRules) {
  std::vector<std::function<void(RendezvousRegistrationBody&)>> bends = {
      [](auto& b) { b.ExpiresAtMS = b.IssuedAtMS; },
      [](auto& b) { b.ConnectionInfoID = base::Bytes(32, 0); },
      [](auto& b) { b.RouteHandle = base::Bytes(31, 1); },
      [](auto& b) { b.RelayEndpointID = base::Bytes(33, 1); },
      [](auto& b) { b.CompanionBindingSHA256.mutable_bytes()[0] ^= 1; },
      [](auto& b) { b.Role = "observer"; },
      [](auto& b) { b.Version = 1; },
      [](auto& b) { b.RequesterBinding = base::Bytes(1025, 0xA0); },
      [](auto& b) { b.Challenge.Action = std::string(kActionRendezvousController); },
      [](auto& b) { b.Challenge.PublicID = cspidentity::PublicID(123456780); },
  };
  for (std::size_t i = 0; i < bends.size(); ++i) {
    auto b = Endpoint();
    bends[i](b);
    EXPECT_FALSE(validateRendezvousBody(b)) << i;
    EXPECT_RESULT_ERROR(SignRendezvousProof(CompanionKey(), b), ErrRendezvousProofSigning) << i;
  }
}

TEST_F(RendezvousTest, RoleRules) {
  // An endpoint proof whose requester differs in any field from the companion.
  auto renamed =
      trust.Identity("companion", "companion", "test.realm", 123456789, "Laptop", 1, kT0 - 3600000);
  auto e = trust.RendezvousBody(kRoleEndpoint, renamed, companion,
                                Challenge(renamed, kActionRendezvousEndpoint), kT0);
  EXPECT_FALSE(validateRendezvousBody(e));
  // A controller of kind "companion", or with the endpoint action.
  auto asCompanion = trust.RendezvousBody(kRoleController, companion, companion,
                                          Challenge(companion, kActionRendezvousController), kT0);
  EXPECT_FALSE(validateRendezvousBody(asCompanion));
  auto wrongAction = trust.RendezvousBody(kRoleController, agent, companion,
                                          Challenge(agent, kActionRendezvousEndpoint), kT0);
  EXPECT_FALSE(validateRendezvousBody(wrongAction));
  // A companion binding of another kind.
  auto notCompanion = trust.RendezvousBody(kRoleController, agent, agent,
                                           Challenge(agent, kActionRendezvousController), kT0);
  EXPECT_FALSE(validateRendezvousBody(notCompanion));
}

// No valid binding comes near 1024 bytes, nor a valid body near 3072, so the
// bounds show as where decoding stops: a 3072-byte body reaches the body
// decoder and fails there like a 3073-byte one fails the bound.
TEST_F(RendezvousTest, SizeBounds) {
  auto oversizedBinding = Endpoint();
  oversizedBinding.RequesterBinding = base::Bytes(1025, 0xA0);
  EXPECT_FALSE(validateRendezvousBody(oversizedBinding));
  for (std::size_t n : {3072u, 3073u}) {
    auto proof =
        trust.SignEnvelope("companion", kRendezvousProofSigningLabel, base::Bytes(n, 0xA0));
    EXPECT_RESULT_ERROR(VerifyRendezvousProof(proof, kAudience), ErrRendezvousProof) << n;
  }
  EXPECT_RESULT_ERROR(VerifyRendezvousProof(base::Bytes(4097, 0xA0), kAudience),
                      ErrRendezvousProof);
  auto proof = ASSERT_VALUE(SignRendezvousProof(CompanionKey(), Endpoint()));
  EXPECT_LE(proof.size(), 4096u);
}

TEST_F(RendezvousTest, ProofVerificationRefusals) {
  auto proof = ASSERT_VALUE(SignRendezvousProof(CompanionKey(), Endpoint()));
  EXPECT_RESULT_ERROR(VerifyRendezvousProof(proof, "registry.other"), ErrRendezvousProof);
  EXPECT_RESULT_ERROR(VerifyRendezvousProof(proof, ""), ErrRendezvousProof);
  EXPECT_RESULT_ERROR(
      VerifyRendezvousProof(trust.SignRendezvousProofAs("agent", Endpoint()), kAudience),
      ErrRendezvousProof);
  auto noZero = trust.SignEnvelope("companion", kRendezvousProofDomain,
                                   ASSERT_VALUE(cspwire::Marshal(Endpoint())));
  EXPECT_RESULT_ERROR(VerifyRendezvousProof(noZero, kAudience), ErrRendezvousProof);
  EXPECT_RESULT_ERROR(VerifyRendezvousProof({}, kAudience), ErrRendezvousProof);
}

TEST_F(RendezvousTest, TicketLifetimeAndKeys) {
  auto body = Endpoint();
  auto proof = ASSERT_VALUE(SignRendezvousProof(CompanionKey(), body));
  auto ticket = trust.RelayTicketFor("registry-a", kAudience, proof, body, kT0 + 1000);
  EXPECT_TRUE(VerifyTicket(ticket));
  auto longer = ticket;
  longer.ExpiresAtMS = longer.IssuedAtMS + 30001;
  EXPECT_RESULT_ERROR(VerifyTicket(longer), ErrRelayTicket);
  auto instant = ticket;
  instant.ExpiresAtMS = instant.IssuedAtMS;
  EXPECT_RESULT_ERROR(VerifyTicket(instant), ErrRelayTicket);
  // Signed by another valid registry key, or naming it.
  EXPECT_RESULT_ERROR(VerifyTicket(ticket, "registry-b"), ErrRelayTicket);
  auto namesB = trust.RelayTicketFor("registry-b", kAudience, proof, body, kT0 + 1000);
  EXPECT_RESULT_ERROR(VerifyTicket(namesB), ErrRelayTicket);
  EXPECT_RESULT_ERROR(
      VerifyRelayTicket(trust.SignRelayTicket("registry-a", ticket), "registry.other",
                        RegistryKeyID(), trust.PublicKey("registry-a")),
      ErrRelayTicket);
  auto zeroTicketID = ticket;
  zeroTicketID.TicketID = base::Bytes(32, 0);
  EXPECT_RESULT_ERROR(VerifyTicket(zeroTicketID), ErrRelayTicket);
}

TEST_F(RendezvousTest, TicketMatchesItsProof) {
  auto body = Endpoint();
  body.ExpiresAtMS = kT0 + 60000;
  auto proof = ASSERT_VALUE(SignRendezvousProof(CompanionKey(), body));
  auto ticket = trust.RelayTicketFor("registry-a", kAudience, proof, body, kT0 + 1000);
  EXPECT_TRUE(ticketMatchesProof(proof, ticket, body));
  auto beforeProof = ticket;
  beforeProof.IssuedAtMS = body.IssuedAtMS - 1;
  EXPECT_FALSE(ticketMatchesProof(proof, beforeProof, body));
  auto pastProof = ticket;
  pastProof.ExpiresAtMS = body.ExpiresAtMS + 1;
  pastProof.IssuedAtMS = pastProof.ExpiresAtMS - 30000;
  EXPECT_FALSE(ticketMatchesProof(proof, pastProof, body));
  auto shortChallenge = body;
  shortChallenge.Challenge.ExpiresAtMS = ticket.ExpiresAtMS - 1;
  EXPECT_FALSE(ticketMatchesProof(proof, ticket, shortChallenge));
  auto otherRoute = ticket;
  otherRoute.RouteHandle = base::Bytes(32, 0x99);
  EXPECT_FALSE(ticketMatchesProof(proof, otherRoute, body));
  auto otherProof = proof;
  otherProof.back() ^= 1;
  EXPECT_FALSE(ticketMatchesProof(otherProof, ticket, body));
  EXPECT_TRUE(sameRelayTicketBody(ticket, ticket));
  EXPECT_FALSE(sameRelayTicketBody(ticket, otherRoute));
}

}  // namespace
}  // namespace cspregistryv2
