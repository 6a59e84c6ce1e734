// The Mobile rendezvous client: its authority, registry time, the controller
// identity, proofs and the account service binding.
#include "companion/cspidentity/account_authority.h"
#include "companion/cspregistryv2/client_operations.h"
#include "companion/cspregistryv2/mobile_client_testing.h"
#include "companion/cspregistryv2/mobile_target_preparation.h"
#include "testkit/error_assert.h"

namespace cspregistryv2 {
namespace {

TEST_F(MobileClientTest, TimeNowFollowsRegistryTime) {
  auto fresh = NewClient();
  auto party = MobileRendezvousClient::New(
      fresh, NewMobileAdmissionAuthority(fresh, Parts(kRoleEndpoint, phone, "qs-mobile")));
  EXPECT_TRUE(party->TimeNow().IsZero());
  ASSERT_FALSE(party->SynchronizeTime(ctx));
  EXPECT_FALSE(party->TimeNow().IsZero());
  auto cancelled = base::WithCancel(ctx);
  cancelled.cancel();
  EXPECT_ERROR(party->SynchronizeTime(cancelled.ctx), ErrMobileAuthorizationUnavailable);
  EXPECT_EQ(Phone()->TimeNow(), At(kRegistryMS + kUncertaintyMS));
  EXPECT_EQ(testing::PrintToString(*Phone()), "Telvora Mobile Registry owner [redacted]");
  EXPECT_EQ(Phone()->String(), "Telvora Mobile Registry owner [redacted]");
}

TEST_F(MobileClientTest, AuthorityBelongsToItsClient) {
  auto other = NewClient();
  InstallTime(other, kRegistryMS);
  auto foreign = MobileRendezvousClient::New(
      other, NewMobileAdmissionAuthority(client, Parts(kRoleEndpoint, phone, "qs-mobile")));
  EXPECT_FALSE(foreign->complete());
  EXPECT_RESULT_ERROR(foreign->CreateProof(ctx, PhoneKey()), ErrMobileAuthorizationUnavailable);
  EXPECT_ERROR(foreign->SynchronizeTime(ctx), ErrMobileAuthorizationUnavailable);
  auto phoneParty = Phone();
  EXPECT_FALSE(phoneParty->authority()->requireAdmissionCurrent(*client, client->wallNow()));
  EXPECT_ERROR(phoneParty->authority()->requireAdmissionCurrent(*other, other->wallNow()),
               ErrMobileAuthorizationUnavailable);
  // Without registry time the admission is not current, though the
  // documents are.
  auto fresh = NewClient();
  auto untimed = NewMobileAdmissionAuthority(fresh, Parts(kRoleEndpoint, phone, "qs-mobile"));
  EXPECT_FALSE(untimed->requireCurrent(fresh.get(), At(kRegistryMS)));
  EXPECT_ERROR(untimed->requireAdmissionCurrent(*fresh, At(kRegistryMS)),
               ErrMobileAuthorizationUnavailable);
  // Registry time after the bootstrap's longest statement expiry.
  auto shortLived = MobileRendezvousClient::New(
      client, NewMobileAdmissionAuthority(
                  client, Parts(kRoleEndpoint, phone, "qs-mobile", kRegistryMS + 10)));
  EXPECT_ERROR(shortLived->authority()->requireCurrent(client.get(), At(kRegistryMS)),
               ErrMobileAuthorizationUnavailable);
}

TEST_F(MobileClientTest, ProofExpiryIsTheEarliestBound) {
  struct Case {
    const char* name;
    std::uint64_t challengeLifetimeMS;
    std::uint64_t maxStatementExpiryMS;  // 0: the bootstrap's own (a day)
    std::uint64_t wantLifetimeMS;
  };
  const Case cases[] = {
      {"challenge first", 120000, 0, 120000},
      {"proof lifetime", 300000, 0, 300000},
      {"statement expiry first", 300000, kRegistryMS + 60000, 60000},
  };
  for (const auto& c : cases) {
    ChallengesLasting(c.challengeLifetimeMS);
    auto party = Phone(c.maxStatementExpiryMS);
    auto proof = party->CreateProof(ctx, PhoneKey());
    ASSERT_TRUE(proof) << c.name << ": " << proof.error();
    auto verified = VerifyMobileRendezvousProof(*proof, kAudience);
    ASSERT_TRUE(verified) << c.name;
    EXPECT_EQ(verified->Body.IssuedAtMS, kRegistryMS) << c.name;
    EXPECT_EQ(verified->Body.ExpiresAtMS, kRegistryMS + c.wantLifetimeMS) << c.name;
    EXPECT_EQ(verified->Body.Challenge.Action, kActionRendezvousEndpoint);
    EXPECT_EQ(verified->Body.Role, kRoleEndpoint);
    // The party's own authority accepts it, and so does the request check.
    EXPECT_FALSE(party->authority()->acceptsProof(*client, *proof, client->wallNow())) << c.name;
  }
}

TEST_F(MobileClientTest, ControllerProofAndItsAcceptance) {
  ChallengesLasting(300000);
  auto controller = Controller();
  auto proof = controller->CreateProof(ctx, AgentKey());
  ASSERT_TRUE(proof) << proof.error();
  auto* authority = controller->authority().get();
  EXPECT_FALSE(authority->acceptsProof(*client, *proof, At(kRegistryMS)));
  EXPECT_FALSE(authority->acceptsProof(*client, *proof, At(kRegistryMS + 299999)));
  EXPECT_ERROR(authority->acceptsProof(*client, *proof, At(kRegistryMS + 300000)),
               ErrMobileAuthorizationUnavailable);
  EXPECT_ERROR(authority->acceptsProof(*client, *proof, At(kRegistryMS - 1)),
               ErrMobileAuthorizationUnavailable);
  // Another party's authority: the phone's role and requester differ.
  EXPECT_ERROR(Phone()->authority()->acceptsProof(*client, *proof, At(kRegistryMS)),
               ErrMobileAuthorizationUnavailable);
  // A party carrying another release statement.
  auto parts = Parts(kRoleController, agent, "qs-link");
  parts.targetRelease.push_back('!');
  EXPECT_ERROR(Party(parts)->authority()->acceptsProof(*client, *proof, At(kRegistryMS)),
               ErrMobileAuthorizationUnavailable);
}

TEST_F(MobileClientTest, CreateProofRefusals) {
  ChallengesLasting(300000);
  // A key whose public half is not the requester's, and a short key.
  EXPECT_RESULT_ERROR(Phone()->CreateProof(ctx, AgentKey()), ErrMobileAuthorizationUnavailable);
  EXPECT_RESULT_ERROR(Phone()->CreateProof(ctx, PhoneKey().first(63)),
                      ErrMobileAuthorizationUnavailable);
  auto cancelled = base::WithCancel(ctx);
  cancelled.cancel();
  EXPECT_RESULT_ERROR(Phone()->CreateProof(cancelled.ctx, PhoneKey()),
                      ErrMobileAuthorizationUnavailable);
  EXPECT_TRUE(registry.Connections().empty());
  // Both challenge exchanges fail: the last exchange's error comes back.
  registry.SetFault(Fault(testkit::RegistryFault::kUnavailable));
  auto refused = Phone()->CreateProof(ctx, PhoneKey());
  ASSERT_FALSE(refused);
  EXPECT_FALSE(base::Is(refused.error(), ErrMobileAuthorizationUnavailable));
  EXPECT_TRUE(registry.WaitForConnections(2));
  EXPECT_EQ(Operations(), (std::vector<std::string>{"challenge", "challenge"}));
}

TEST_F(MobileClientTest, ControllerIdentityRegisteredOnceAfterLookupRejected) {
  auto controller = Controller();
  ASSERT_FALSE(controller->RegisterControllerIdentity(ctx, AgentKey()));
  ASSERT_TRUE(registry.WaitForConnections(4));
  EXPECT_EQ(Operations(), (std::vector<std::string>{"challenge", "lookup", "challenge", "commit"}));
  // Now the registry knows it: one lookup, no registration.
  registry.ClearConnections();
  ASSERT_FALSE(controller->RegisterControllerIdentity(ctx, AgentKey()));
  ASSERT_TRUE(registry.WaitForConnections(2));
  EXPECT_EQ(Operations(), (std::vector<std::string>{"challenge", "lookup"}));
}

TEST_F(MobileClientTest, ControllerIdentityLookupFailingOtherwiseIsTriedTwice) {
  testkit::FaultPlan plan = Fault(testkit::RegistryFault::kBadSignature);
  plan.operation = std::string(kOpLookup);
  registry.SetFault(plan);
  auto err = Controller()->RegisterControllerIdentity(ctx, AgentKey());
  ASSERT_TRUE(err);
  EXPECT_FALSE(base::Is(err, ErrLookupRejected));
  ASSERT_TRUE(registry.WaitForConnections(3));
  EXPECT_EQ(Operations(), (std::vector<std::string>{"challenge", "lookup", "lookup"}));
}

TEST_F(MobileClientTest, ControllerIdentityRefusedWithoutAnyExchange) {
  EXPECT_ERROR(Phone()->RegisterControllerIdentity(ctx, PhoneKey()),
               ErrMobileAuthorizationUnavailable);
  EXPECT_ERROR(Controller("qs-companion")->RegisterControllerIdentity(ctx, AgentKey()),
               ErrMobileAuthorizationUnavailable);
  // A controller whose requester is not an agent.
  EXPECT_ERROR(
      Party(Parts(kRoleController, phone, "qs-link"))->RegisterControllerIdentity(ctx, PhoneKey()),
      ErrMobileAuthorizationUnavailable);
  EXPECT_EQ(dials.load(), 0);
  // The key must be the binding's.
  EXPECT_ERROR(Controller()->RegisterControllerIdentity(ctx, PhoneKey()),
               ErrRegistryIdentityUnavailable);
  EXPECT_ERROR(registerBootstrapIdentity(ctx, nullptr, AgentKey(), agent),
               ErrRegistryIdentityUnavailable);
  EXPECT_EQ(dials.load(), 0);
}

TEST_F(MobileClientTest, AccountServiceBinding) {
  ChallengesLasting(300000);
  auto phoneParty = Phone();
  auto proof = ASSERT_VALUE(phoneParty->CreateProof(ctx, PhoneKey()));
  auto account = trust.MobilePartyDocuments("qs-mobile", kT0, bundle,
                                            testkit::FakeRegistry::kPreferredKeyName);
  auto binding = phoneParty->AccountServiceBinding(proof, account.Bootstrap);
  ASSERT_TRUE(binding) << binding.error();
  EXPECT_EQ(base::ToHex(binding->EndpointPublicKey), base::ToHex(phone.IdentityKey));
  EXPECT_EQ(base::NullableBytes(base::ByteView(binding->AdmissionProofSHA256)), Sha(proof));
  EXPECT_EQ(binding->ProductRole, "qs-mobile");
  EXPECT_EQ(binding->Operation, "rendezvous_endpoint");

  // An account side whose registry bundle differs in one encoded byte.
  auto otherBundle = bundle;
  otherBundle.Revision += 1;
  auto drifted = trust.MobilePartyDocuments("qs-mobile", kT0, otherBundle,
                                            testkit::FakeRegistry::kPreferredKeyName);
  EXPECT_RESULT_ERROR(phoneParty->AccountServiceBinding(proof, drifted.Bootstrap),
                      ErrMobileAuthorizationUnavailable);
  // Another product's account side, and a proof this party did not make.
  auto desktop = trust.MobilePartyDocuments("qs-desktop", kT0, bundle,
                                            testkit::FakeRegistry::kPreferredKeyName);
  EXPECT_RESULT_ERROR(phoneParty->AccountServiceBinding(proof, desktop.Bootstrap),
                      ErrMobileAuthorizationUnavailable);
  auto altered = proof;
  altered.back() ^= 1;
  EXPECT_RESULT_ERROR(phoneParty->AccountServiceBinding(altered, account.Bootstrap),
                      ErrMobileAuthorizationUnavailable);

  // A controller of the companion product may not be admitted as one.
  auto companionController = Controller("qs-companion");
  auto controllerProof = ASSERT_VALUE(companionController->CreateProof(ctx, AgentKey()));
  auto companionSide = trust.MobilePartyDocuments("qs-companion", kT0, bundle,
                                                  testkit::FakeRegistry::kPreferredKeyName);
  EXPECT_RESULT_ERROR(
      companionController->AccountServiceBinding(controllerProof, companionSide.Bootstrap),
      cspidentity::ErrAccountAuthority);
}

TEST(MobileTargetPreparationErrorTest, Stages) {
  const base::Error cause = base::Error::Fixed("route absent");
  auto wrap = [](std::uint8_t code, base::Error inner) {
    return NewMobileTargetPreparationError(code, std::move(inner));
  };
  struct Case {
    base::Error err;
    std::string_view stage;
  };
  const Case cases[] = {
      {wrap(1, cause), "input"},
      {wrap(9, cause), "final_binding"},
      {wrap(7, wrap(14, cause)), "owner_route_exchange"},
      {wrap(7, base::Wrap(wrap(10, cause), "context")), "owner_challenge_prepare"},
      {wrap(7, wrap(3, cause)), "owner_lookup"},
      {wrap(7, cause), "owner_lookup"},
      {wrap(15, cause), "owner_metadata"},
      {wrap(0, cause), ""},
      {wrap(16, cause), ""},
      {base::Error(), ""},
      {cause, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(MobileTargetPreparationStage(c.err), c.stage) << c.err;
  auto err = wrap(7, wrap(14, cause));
  EXPECT_EQ(err.Message(), "Mobile target preparation unavailable");
  EXPECT_TRUE(base::Is(err, cause));
  EXPECT_TRUE(base::Is(base::As<MobileTargetPreparationError>(err)->Unwrap(), cause));
}

}  // namespace
}  // namespace cspregistryv2
