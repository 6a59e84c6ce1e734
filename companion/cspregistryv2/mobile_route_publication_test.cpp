// The phone's admitted route publication over its claimed channel, and the
// Mobile metadata checks of the routes it publishes.
#include "companion/cspregistryv2/mobile_route_publication.h"
#include "companion/cspregistryv2/mobile_claim_testing.h"
#include "testkit/error_assert.h"

namespace cspregistryv2 {
namespace {

// The ticket's account admission gate, recording each use.
class recordingGate : public AccountAdmissionWriteGate {
 public:
  explicit recordingGate(testkit::FakeRegistry& registry) : registry_(registry) {}
  base::Error UseForNewAdmission(const base::Context&, std::string_view, base::ByteView,
                                 const std::function<base::WallTime()>&,
                                 const std::function<base::Error()>& write) override {
    base::Error err = write();
    std::lock_guard lock(mu);
    events.push_back(err ? "refused" : "admitted");
    requestsAfter.push_back(
        registry_.WaitForRequests(wrote + events.size(), std::chrono::milliseconds(200)));
    return err;
  }
  void Reset(std::size_t requestsSoFar) {
    std::lock_guard lock(mu);
    events.clear();
    requestsAfter.clear();
    wrote = requestsSoFar;
  }
  std::mutex mu;
  std::vector<std::string> events;
  std::vector<bool> requestsAfter;  // whether one more request per use had arrived by then
  std::size_t wrote = 0;

 private:
  testkit::FakeRegistry& registry_;
};

class MobilePublicationTest : public MobileClaimTest {
 protected:
  MobilePublicationTest() {
    proposal.ExpectedRouteRevision = 0;  // the phone has no route yet
    gate = nullptr;
    recording = std::make_shared<recordingGate>(registry);
  }
  // The phone's claimed channel (through the recording ticket gate).
  MobileRelayChannel PhoneChannel() {
    phoneParty = PhoneClaimant();
    auto proof = ASSERT_VALUE(phoneParty->CreateProof(ctx, PhoneKey()));
    auto prepared = ASSERT_VALUE(phoneParty->PrepareTicket(proof, "", {}, recording));
    auto authorization = ASSERT_VALUE(phoneParty->ExecuteTicket(ctx, prepared));
    lastProof = authorization.proof;
    return ASSERT_VALUE(phoneParty->RunCurrentMobileRelayAuthorizationAttempt(
        Bounded(), authorization, Attempt({})));
  }
  std::size_t Requests() {
    registry.WaitForConnections(registry.Connections().size());
    return registry.Connections().size();
  }

  std::shared_ptr<recordingGate> recording;
  std::shared_ptr<MobileRendezvousClient> phoneParty;
};

TEST_F(MobilePublicationTest, PublishedOncePerChannelThroughTheTicketGate) {
  auto channel = PhoneChannel();
  auto first = PrepareAdmittedTargetRoute(*phoneParty, ctx, channel, PhoneKey());
  ASSERT_TRUE(first) << first.error();
  auto second = PrepareAdmittedTargetRoute(*phoneParty, ctx, channel, PhoneKey());
  ASSERT_TRUE(second);
  EXPECT_EQ(*first, *second);
  EXPECT_EQ(testing::PrintToString(**first),
            "Telvora admitted Mobile route publication [redacted]");

  ASSERT_TRUE(registry.WaitForConnections(2));  // the challenge and the ticket
  recording->Reset(registry.Connections().size());
  auto route = ExecuteAdmittedTargetRoutePublication(*phoneParty, ctx, *first);
  ASSERT_TRUE(route) << route.error();
  EXPECT_EQ(route->Revision, 1u);
  ASSERT_TRUE(route->MobileAdmission);
  EXPECT_EQ(route->MobileAdmission->Proposal, base::NullableBytes(Proposal()));
  EXPECT_EQ(route->MobileAdmission->TargetMobileRelease, base::NullableBytes(release));
  EXPECT_FALSE(route->validateMobileMetadata(kAudience));
  // The ticket's gate admitted the write (the request was on the wire when it
  // returned), then once more after the answer, with nothing sent.
  EXPECT_EQ(recording->events, (std::vector<std::string>{"admitted", "admitted"}));
  EXPECT_EQ(recording->requestsAfter, (std::vector<bool>{true, false}));
  auto connections = registry.Connections();
  EXPECT_EQ(connections.back().operation, "mobile_target_route_publish");
  EXPECT_EQ(connections.back().sent.size(), 4u + 26624u);
  auto stored = registry.StoredRoute(phone.Realm, phone.PublicID, "production");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->Revision, 1u);
}

TEST_F(MobilePublicationTest, ClosedOrWriteEndedChannelRefusesEvenAStoredPublication) {
  for (bool close : {true, false}) {
    auto channel = PhoneChannel();
    auto publication =
        ASSERT_VALUE(PrepareAdmittedTargetRoute(*phoneParty, ctx, channel, PhoneKey()));
    if (close)
      EXPECT_FALSE(channel.Close());
    else
      EXPECT_FALSE(channel.CloseWrite());
    const std::size_t before = Requests();
    EXPECT_RESULT_ERROR(PrepareAdmittedTargetRoute(*phoneParty, ctx, channel, PhoneKey()),
                        ErrMobilePublicationUnavailable);
    EXPECT_RESULT_ERROR(ExecuteAdmittedTargetRoutePublication(*phoneParty, ctx, publication),
                        ErrMobilePublicationUnavailable);
    EXPECT_EQ(Requests(), before);
  }
}

TEST_F(MobilePublicationTest, PreparationRefusals) {
  auto channel = PhoneChannel();
  EXPECT_RESULT_ERROR(PrepareAdmittedTargetRoute(*phoneParty, ctx, channel, AgentKey()),
                      ErrMobilePublicationUnavailable);
  auto cancelled = base::WithCancel(ctx);
  cancelled.cancel();
  EXPECT_RESULT_ERROR(PrepareAdmittedTargetRoute(*phoneParty, cancelled.ctx, channel, PhoneKey()),
                      ErrMobilePublicationUnavailable);
  // Another party object of the same admission, and a controller.
  auto twin = Party(phoneParty->authority()->parts());
  EXPECT_RESULT_ERROR(PrepareAdmittedTargetRoute(*twin, ctx, channel, PhoneKey()),
                      ErrMobilePublicationUnavailable);
  // A registry time reference received more than 600 s ago.
  mono->Advance(std::chrono::seconds(601));
  EXPECT_RESULT_ERROR(PrepareAdmittedTargetRoute(*phoneParty, ctx, channel, PhoneKey()),
                      ErrMobilePublicationUnavailable);
  // Nothing was stored by the failures.
  EXPECT_FALSE(channel.state()->publication);
}

TEST_F(MobilePublicationTest, WriteGateRefusesAnotherPayloadOrAGrant) {
  auto channel = PhoneChannel();
  auto publication =
      ASSERT_VALUE(PrepareAdmittedTargetRoute(*phoneParty, ctx, channel, PhoneKey()));
  const auto& request = publication->prepared().request;
  base::Bytes payload = base::ToBytes(request->request.Payload.view());
  int writes = 0;
  auto write = [&writes] {
    ++writes;
    return base::Error();
  };
  auto now = [] { return base::WallTime(); };
  auto& writeGate = *request->accountWriteGate;
  EXPECT_ERROR(writeGate.UseForNewAdmission(Bounded(), "grant", payload, now, write),
               ErrMobilePublicationUnavailable);
  auto other = payload;
  other.back() ^= 1;
  EXPECT_ERROR(writeGate.UseForNewAdmission(Bounded(), "", other, now, write),
               ErrMobilePublicationUnavailable);
  EXPECT_EQ(writes, 0);
  EXPECT_FALSE(writeGate.UseForNewAdmission(Bounded(), "", payload, now, write));
  EXPECT_EQ(writes, 1);
}

TEST_F(MobilePublicationTest, OnlyTheStoredPublicationIsExecuted) {
  auto channel = PhoneChannel();
  auto stored = ASSERT_VALUE(PrepareAdmittedTargetRoute(*phoneParty, ctx, channel, PhoneKey()));
  auto signedRoute =
      ASSERT_VALUE(signAdmittedMobileRoute(*phoneParty, channel, kRegistryMS, PhoneKey()));
  auto prepared = ASSERT_VALUE(prepareTargetRoutePublication(
      *client, signedRoute.body, signedRoute.signature, kOpMobileTargetRoutePublish));
  auto stray =
      std::make_shared<const PreparedMobileTargetRoutePublication>(phoneParty, channel, prepared);
  const std::size_t before = Requests();
  EXPECT_RESULT_ERROR(ExecuteAdmittedTargetRoutePublication(*phoneParty, ctx, stray),
                      ErrMobilePublicationUnavailable);
  EXPECT_EQ(Requests(), before);
  EXPECT_NE(stray, stored);
}

TEST_F(MobilePublicationTest, HighestExpectedRevisionStillPublishesItsSuccessor) {
  proposal.ExpectedRouteRevision = kMaxUnixMS - 1;  // 2^63 - 2
  auto channel = PhoneChannel();
  auto signedRoute = signAdmittedMobileRoute(*phoneParty, channel, kRegistryMS, PhoneKey());
  ASSERT_TRUE(signedRoute) << signedRoute.error();
  targetRoutePublicationBody body;
  ASSERT_FALSE(cspwire::UnmarshalExact(signedRoute->body, body));
  EXPECT_EQ(body.Route.Revision, kMaxUnixMS);
  EXPECT_FALSE(body.Route.validateMobileMetadata(kAudience));
}

TEST_F(MobilePublicationTest, MetadataBindsTheRouteToItsProposal) {
  auto channel = PhoneChannel();
  auto signedRoute =
      ASSERT_VALUE(signAdmittedMobileRoute(*phoneParty, channel, kRegistryMS, PhoneKey()));
  targetRoutePublicationBody body;
  ASSERT_FALSE(cspwire::UnmarshalExact(signedRoute.body, body));
  const TargetRoute route = body.Route;
  EXPECT_FALSE(route.validateMobileMetadata(kAudience));
  EXPECT_FALSE(route.validateMobileMetadata(""));
  EXPECT_TRUE(validMobileRouteResult(ASSERT_VALUE(cspwire::Marshal(route)), kAudience));
  EXPECT_FALSE(validMobileRouteResult(base::Bytes(25763, 0xA0), kAudience));

  struct Case {
    const char* name;
    std::function<void(TargetRoute&)> bend;
  };
  const Case cases[] = {
      {"relay differs",
       [this](auto& r) {
         r.SecurityRelay = trust.RelayNodeEndpoint("relay2.example", "security-node");
       }},
      {"release differs",
       [](auto& r) { r.MobileAdmission->TargetMobileRelease.mutable_bytes()[0] ^= 1; }},
      {"revision", [](auto& r) { r.Revision += 1; }},
      {"channel", [](auto& r) { r.Channel = "test"; }},
      {"target",
       [this](auto& r) {
         r.Target = trust.Identity("phone", "mobile", "test.realm", 555000111, "Other Phone", 1,
                                   kT0 - kDay);
       }},
      {"proposal does not parse",
       [](auto& r) { r.MobileAdmission->Proposal.mutable_bytes().push_back(0); }},
  };
  for (const auto& c : cases) {
    TargetRoute bent = route;
    c.bend(bent);
    EXPECT_ERROR(bent.validateMobileMetadata(kAudience), ErrMobileRouteMetadataBinding) << c.name;
  }
  EXPECT_ERROR(route.validateMobileMetadata("registry.other"), ErrMobileRouteMetadataBinding);
}

}  // namespace
}  // namespace cspregistryv2
