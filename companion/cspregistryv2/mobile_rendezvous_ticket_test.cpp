// Preparing and executing the Mobile relay ticket request.
#include "companion/cspregistryv2/mobile_rendezvous_ticket.h"
#include "companion/cspregistryv2/mobile_client_testing.h"
#include "testkit/error_assert.h"

namespace cspregistryv2 {
namespace {

using TicketBend = std::function<void(cspidentity::RegistryMobileRelayTicketBody&)>;

class MobileTicketClientTest : public MobileClientTest {
 protected:
  std::shared_ptr<scriptedGate> Gate(scriptedGate::Mode mode = scriptedGate::Mode::kAdmit) {
    return std::make_shared<scriptedGate>(mode);
  }
  // The registry answers with the fake's ticket for the proof, bent and
  // signed by `signer` (its key id named in the body).
  void Tickets(TicketBend bend,
               std::string_view signer = testkit::FakeRegistry::kPreferredKeyName) {
    registry.SetHandler(kOpMobileRendezvousTicket, [this, bend, signer = std::string(signer)](
                                                       const testkit::RegistryCall& c) {
      auto t = trust.MobileRelayTicketFor(signer, kAudience, c.request.Payload, c.issuedAtMS);
      bend(t);
      return testkit::RegistryAnswer{trust.SignMobileRelayTicket(signer, t)};
    });
  }
  base::Result<MobileRelayAuthorization> Obtain(
      const std::shared_ptr<MobileRendezvousClient>& party, base::ByteView key) {
    auto proof = party->CreateProof(ctx, key);
    if (!proof) return base::Fail(proof.error());
    auto prepared = party->PrepareTicket(*proof, "", {}, Gate());
    if (!prepared) return base::Fail(prepared.error());
    return party->ExecuteTicket(ctx, *prepared);
  }
};

TEST_F(MobileTicketClientTest, TicketForEachRoleInTheOrdinaryBlock) {
  for (auto [party, key] : {std::pair{Phone(), PhoneKey()}, std::pair{Controller(), AgentKey()}}) {
    registry.ClearConnections();
    auto proof = ASSERT_VALUE(party->CreateProof(ctx, key));
    auto gate = Gate();
    auto prepared = party->PrepareTicket(proof, "", {}, gate);
    ASSERT_TRUE(prepared) << prepared.error();
    auto authorization = party->ExecuteTicket(ctx, *prepared);
    ASSERT_TRUE(authorization) << authorization.error();
    EXPECT_EQ(authorization->proof, proof);
    EXPECT_EQ(authorization->use, (*prepared)->use);
    EXPECT_EQ(authorization->client, client);
    EXPECT_TRUE(mobileTicketMatchesProof(proof, authorization->body));
    EXPECT_EQ(authorization->body.Role, party->authority()->parts().role);
    ASSERT_TRUE(registry.WaitForConnections(2));
    auto ticketConnection = registry.Connections().back();
    EXPECT_EQ(ticketConnection.operation, "mobile_rendezvous_ticket");
    EXPECT_EQ(ticketConnection.sent.size(), 4u + 8192u);
    EXPECT_TRUE(gate->grant_.empty());
  }
}

TEST_F(MobileTicketClientTest, PreparationRules) {
  auto phoneParty = Phone();
  auto proof = ASSERT_VALUE(phoneParty->CreateProof(ctx, PhoneKey()));
  EXPECT_RESULT_ERROR(phoneParty->PrepareTicket(proof, "grant", {}, Gate()),
                      ErrMobileAuthorizationUnavailable);
  EXPECT_RESULT_ERROR(phoneParty->PrepareTicket(proof, "", base::ToBytes("release"), Gate()),
                      ErrMobileAuthorizationUnavailable);
  EXPECT_RESULT_ERROR(phoneParty->PrepareTicket(proof, "", {}, nullptr),
                      ErrMobileAuthorizationUnavailable);
  auto granted = phoneParty->PrepareTicket(proof, "grant", base::ToBytes("release"), Gate());
  ASSERT_TRUE(granted) << granted.error();
  EXPECT_EQ((*granted)->request->request.AccountGrant, "grant");
  auto plain = phoneParty->PrepareTicket(proof, "", {}, Gate());
  ASSERT_TRUE(plain);
  EXPECT_TRUE((*plain)->request->request.AccountGrant.empty());
  EXPECT_NE((*plain)->use, (*granted)->use);
  // Another party's proof is not this party's to send.
  EXPECT_RESULT_ERROR(Controller()->PrepareTicket(proof, "", {}, Gate()),
                      ErrMobileRequestAuthority);
  EXPECT_EQ(testing::PrintToString(**plain), "Telvora Mobile Registry request [redacted]");
}

TEST_F(MobileTicketClientTest, ExecutionRules) {
  auto phoneParty = Phone();
  auto proof = ASSERT_VALUE(phoneParty->CreateProof(ctx, PhoneKey()));
  // A ticket prepared by another party object, even for the same admission.
  auto twin = Phone();
  auto foreign = ASSERT_VALUE(twin->PrepareTicket(proof, "", {}, Gate()));
  EXPECT_RESULT_ERROR(phoneParty->ExecuteTicket(ctx, foreign), ErrMobileAuthorizationUnavailable);
  EXPECT_RESULT_ERROR(phoneParty->ExecuteTicket(ctx, nullptr), ErrMobileAuthorizationUnavailable);
  // A refusing gate stops the write; its error comes back unchanged and the
  // prepared ticket may be executed again.
  auto refusing =
      ASSERT_VALUE(phoneParty->PrepareTicket(proof, "", {}, Gate(scriptedGate::Mode::kRefuse)));
  auto refused = phoneParty->ExecuteTicket(ctx, refusing);
  ASSERT_FALSE(refused);
  EXPECT_FALSE(base::Is(refused.error(), ErrMobileAuthorizationUnavailable));
  auto again = ASSERT_VALUE(phoneParty->PrepareTicket(proof, "", {}, Gate()));
  registry.SetFault(Fault(testkit::RegistryFault::kUnavailable));
  EXPECT_RESULT_ERROR(phoneParty->ExecuteTicket(ctx, again), ErrMobileAuthorizationUnavailable);
  registry.SetFault({});
  auto authorization = phoneParty->ExecuteTicket(ctx, again);
  ASSERT_TRUE(authorization) << authorization.error();
  EXPECT_EQ(testing::PrintToString(*authorization),
            "Telvora Vazeva Rudaz authorization [redacted]");
}

TEST_F(MobileTicketClientTest, TicketsThatDoNotAnswerTheProof) {
  const std::uint64_t wallMS = kRegistryMS + kUncertaintyMS;
  struct Case {
    const char* name;
    TicketBend bend;
    std::string_view signer;
    bool accepted;
  };
  auto expiresAt = [](std::uint64_t ms) { return [ms](auto& t) { t.ExpiresAtMS = ms; }; };
  const std::string_view preferred = testkit::FakeRegistry::kPreferredKeyName;
  const Case cases[] = {
      {"expires 1 ms after the wall time", expiresAt(wallMS + 1), preferred, true},
      {"expires at the wall time", expiresAt(wallMS), preferred, false},
      {"expires after the proof",
       [](auto& t) {
         t.ExpiresAtMS = kRegistryMS + 300001;
         t.IssuedAtMS = t.ExpiresAtMS - 30000;
       },
       preferred, false},
      {"target digest of another encoding",
       [this](auto& t) {
         t.TargetBindingSHA256 =
             Sha(ASSERT_VALUE(cspwire::Marshal(std::vector<cspidentity::Binding>{phone})));
       },
       preferred, false},
      {"signed by the other registry key", [](auto&) {}, testkit::FakeRegistry::kOtherKeyName,
       false},
  };
  auto phoneParty = Phone();
  for (const auto& c : cases) {
    Tickets(c.bend, c.signer);
    auto authorization = Obtain(phoneParty, PhoneKey());
    if (c.accepted)
      EXPECT_TRUE(authorization) << c.name << ": " << authorization.error();
    else
      EXPECT_RESULT_ERROR(authorization, ErrMobileAuthorizationUnavailable) << c.name;
  }
}

}  // namespace
}  // namespace cspregistryv2
