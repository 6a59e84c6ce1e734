// Post-join proofs, requests, results, tickets and relay registrations.
#include "companion/cspregistryv2/cspregistryv2_testing.h"
#include "testkit/error_assert.h"
#include "testkit/fake_post_join_route_set.h"

namespace cspregistryv2 {
namespace {

class PostJoinTest : public RegistryWireTest {
 protected:
  PostJoinTest() : capability(40, 0xC1), release(60, 0xD2) {}

  PostJoinRendezvousProofBody Body(std::string_view requester, std::string_view route,
                                   base::ByteView retry) {
    bool endpoint = requester == kRoleEndpoint;
    const auto& who = endpoint ? companion : agent;
    return trust.PostJoinProofBody(
        kAudience, requester, route, capability, who, endpoint ? agent : companion,
        Challenge(who, endpoint ? kActionPostJoinEndpoint : kActionPostJoinController), retry, kT0);
  }
  PostJoinRendezvousProofBody Retry() {
    return Body(kRoleController, kRouteRoleStatus2Retry, release);
  }
  PostJoinRendezvousProofBody Primary() { return Body(kRoleEndpoint, kRouteRolePrimaryLogin, {}); }
  PostJoinRelayTicketBody Ticket(const PostJoinRendezvousProofBody& body) {
    return trust.PostJoinTicket("registry-a", trust.SignPostJoinProof("agent", body), body, kT0);
  }
  PostJoinRelayRegistration Registration(std::string_view requester, std::string_view route,
                                         base::ByteView retryDigest) {
    return {std::string(kPostJoinRegistrationDomain),
            1,
            std::string(requester),
            std::string(route),
            base::Bytes(100, 1),
            base::Bytes(100, 2),
            base::Bytes(32, 3),
            retryDigest};
  }

  base::Bytes capability;
  base::Bytes release;
};

TEST_F(PostJoinTest, ReleaseRuleInProofBodies) {
  EXPECT_FALSE(Retry().Validate());
  EXPECT_FALSE(Primary().Validate());
  EXPECT_FALSE(Body(kRoleController, kRouteRolePrimaryLogin, {}).Validate());
  EXPECT_FALSE(Body(kRoleEndpoint, kRouteRoleStatus2Retry, {}).Validate());
  EXPECT_ERROR(Body(kRoleEndpoint, kRouteRolePrimaryLogin, release).Validate(),
               ErrPostJoinProofBindings);
  EXPECT_ERROR(Body(kRoleEndpoint, kRouteRoleStatus2Retry, release).Validate(),
               ErrPostJoinProofBindings);
  EXPECT_ERROR(Body(kRoleController, kRouteRolePrimaryLogin, release).Validate(),
               ErrPostJoinProofBindings);
  EXPECT_ERROR(Body(kRoleController, kRouteRoleStatus2Retry, {}).Validate(),
               ErrPostJoinProofBindings);
  // Null is not "no release".
  auto null = Primary();
  null.RetryRelease.reset();
  EXPECT_ERROR(null.Validate(), ErrPostJoinProofBody);
  auto tooLong = Retry();
  tooLong.RetryRelease = base::Bytes(3073, 1);
  EXPECT_ERROR(tooLong.Validate(), ErrPostJoinProofBody);
  auto digest = Primary();
  digest.CapabilitySHA256 = base::Bytes(32, 0x77);
  EXPECT_ERROR(digest.Validate(), ErrPostJoinProofBindings);
}

TEST_F(PostJoinTest, ProofBodyShape) {
  std::vector<std::function<void(PostJoinRendezvousProofBody&)>> bends = {
      [](auto& b) { b.ExpiresAtMS = b.IssuedAtMS + 30001; },
      [](auto& b) { b.ExpiresAtMS = b.IssuedAtMS; },
      [](auto& b) { b.IssuedAtMS = 0, b.ExpiresAtMS = 1; },
      [](auto& b) { b.Version = 2; },
      [](auto& b) { b.Audience = ""; },
      [](auto& b) { b.RouteRole = "secondary_login"; },
      [](auto& b) { b.RequesterRole = "observer"; },
      [](auto& b) { b.Capability = base::Bytes(4353, 1); },
      [](auto& b) { b.CapabilitySHA256 = base::Bytes(32, 0); },
      [](auto& b) { b.TargetBinding = base::NullableBytes::Empty(); },
      [](auto& b) { b.Challenge = base::Bytes(1025, 1); },
  };
  for (std::size_t i = 0; i < bends.size(); ++i) {
    auto b = Primary();
    bends[i](b);
    EXPECT_ERROR(b.Validate(), ErrPostJoinProofBody) << i;
  }
  auto full = Primary();
  full.ExpiresAtMS = full.IssuedAtMS + 30000;
  EXPECT_FALSE(full.Validate());
}

TEST_F(PostJoinTest, RequestChecks) {
  auto proof = trust.SignPostJoinProof("agent", Retry());
  PostJoinRendezvousRequest request;
  ASSERT_FALSE(cspwire::UnmarshalExact(trust.PostJoinRequest(proof), request));
  EXPECT_FALSE(request.Validate());
  auto digest = request;
  digest.ProofSHA256 = base::Bytes(32, 0x11);
  EXPECT_ERROR(digest.Validate(), ErrPostJoinRequestDigest);
  auto noDigest = request;
  noDigest.ProofSHA256 = base::Bytes(32, 0);
  EXPECT_ERROR(noDigest.Validate(), ErrPostJoinRequest);
  auto notProof = request;
  notProof.Proof = base::Bytes(20, 0xA0);
  notProof.ProofSHA256 = Sha(notProof.Proof);
  EXPECT_ERROR(notProof.Validate(), ErrPostJoinProof);
  // A proof body failing only its release rule is reported as a body failure.
  auto releaseOnly = Body(kRoleController, kRouteRoleStatus2Retry, {});
  PostJoinRendezvousRequest wrapped;
  ASSERT_FALSE(cspwire::UnmarshalExact(
      trust.PostJoinRequest(trust.SignPostJoinProof("agent", releaseOnly)), wrapped));
  EXPECT_ERROR(wrapped.Validate(), ErrPostJoinProofBody);
}

TEST_F(PostJoinTest, RequesterSignature) {
  auto payload = trust.PostJoinRequest(trust.SignPostJoinProof("agent", Retry()));
  auto requester = verifyPostJoinRequesterSignature(payload, kAudience);
  ASSERT_TRUE(requester);
  EXPECT_TRUE(requester->Equal(agent));
  EXPECT_RESULT_ERROR(verifyPostJoinRequesterSignature(payload, "registry.other"),
                      ErrPostJoinRequesterProof);
  EXPECT_RESULT_ERROR(verifyPostJoinRequesterSignature(payload, ""), ErrPostJoinRequesterProof);
  EXPECT_RESULT_ERROR(
      verifyPostJoinRequesterSignature(
          trust.PostJoinRequest(trust.SignPostJoinProof("companion", Retry())), kAudience),
      ErrPostJoinRequesterSignature);
  auto badBinding = Retry();
  badBinding.RequesterBinding = base::Bytes(10, 0xA0);
  EXPECT_RESULT_ERROR(
      verifyPostJoinRequesterSignature(
          trust.PostJoinRequest(trust.SignPostJoinProof("agent", badBinding)), kAudience),
      ErrPostJoinRequesterBinding);

  // Through the registry wire's payload table.
  auto request = trust.RegistryRequest(kOpPostJoinRendezvousTicket, kAudience, payload, kT0);
  EXPECT_FALSE(ValidateOperationPayload(request));
  request.Audience = "registry.other";
  EXPECT_ERROR(ValidateOperationPayload(request), ErrPostJoinRendezvousPayload);
}

TEST_F(PostJoinTest, TicketBodyRules) {
  auto t = Ticket(Retry());
  EXPECT_FALSE(t.Validate());
  std::vector<std::function<void(PostJoinRelayTicketBody&)>> bends = {
      [](auto& b) { b.ExpiresAtMS = b.IssuedAtMS + 30001; },
      [](auto& b) { b.ExpiresAtMS = b.IssuedAtMS; },
      [](auto& b) { b.Generation = 0; },
      [](auto& b) { b.Generation = 5; },
      [](auto& b) { b.ArtifactChannel = "beta"; },
      [](auto& b) { b.ArtifactRootEpoch = kMaxUnixMS + 1; },
      [](auto& b) { b.ServiceManifestRevision = 0; },
      [](auto& b) { b.TicketID = base::Bytes(32, 0); },
      [](auto& b) { b.RouteAuthorityID = base::Bytes(31, 1); },
      [](auto& b) { b.Domain = "QS post-Join Relay ticket v2"; },
  };
  for (std::size_t i = 0; i < bends.size(); ++i) {
    auto b = t;
    bends[i](b);
    EXPECT_ERROR(b.Validate(), ErrPostJoinRelayTicketBody) << i;
  }
  for (auto pass : std::vector<std::function<void(PostJoinRelayTicketBody&)>>{
           [](auto& b) { b.Generation = 4; }, [](auto& b) { b.ArtifactChannel = "production"; },
           [](auto& b) { b.ArtifactRootEpoch = kMaxUnixMS; }}) {
    auto b = t;
    pass(b);
    EXPECT_FALSE(b.Validate());
  }
}

TEST_F(PostJoinTest, TicketReleaseDigest) {
  auto endpoint = Ticket(Primary());
  EXPECT_TRUE(endpoint.RetryReleaseSHA256.IsNull());
  EXPECT_FALSE(endpoint.Validate());
  auto empty = endpoint;
  empty.RetryReleaseSHA256 = base::NullableBytes::Empty();
  EXPECT_ERROR(empty.Validate(), ErrPostJoinRelayTicketRelease);
  auto present = endpoint;
  present.RetryReleaseSHA256 = base::Bytes(32, 5);
  EXPECT_ERROR(present.Validate(), ErrPostJoinRelayTicketRelease);
  auto retry = Ticket(Retry());
  retry.RetryReleaseSHA256 = base::Bytes(32, 0);
  EXPECT_ERROR(retry.Validate(), ErrPostJoinRelayTicketRelease);
  retry.RetryReleaseSHA256.reset();
  EXPECT_ERROR(retry.Validate(), ErrPostJoinRelayTicketRelease);
  // A body failing both a field rule and the release rule reports the field.
  auto both = empty;
  both.Generation = 0;
  EXPECT_ERROR(both.Validate(), ErrPostJoinRelayTicketBody);
}

TEST_F(PostJoinTest, SuccessAndTicketSignature) {
  auto body = Retry();
  auto ticket = trust.SignPostJoinTicket("registry-a", Ticket(body));
  auto result = trust.PostJoinSuccess(ticket);
  auto decoded = decodePostJoinSuccess(result);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->Ticket, Ticket(body));
  EXPECT_FALSE(
      verifyPostJoinTicketSignature(ticket, RegistryKeyID(), trust.PublicKey("registry-a")));
  // Another key id of the same bundle, another key, a label without its zero.
  EXPECT_ERROR(verifyPostJoinTicketSignature(ticket, RegistryKeyID("registry-b"),
                                             trust.PublicKey("registry-a")),
               ErrPostJoinTicketSignature);
  EXPECT_ERROR(
      verifyPostJoinTicketSignature(ticket, RegistryKeyID(), trust.PublicKey("registry-b")),
      ErrPostJoinTicketSignature);
  auto noZero = trust.SignEnvelope("registry-a", kPostJoinTicketDomain,
                                   ASSERT_VALUE(cspwire::Marshal(Ticket(body))));
  EXPECT_ERROR(
      verifyPostJoinTicketSignature(noZero, RegistryKeyID(), trust.PublicKey("registry-a")),
      ErrPostJoinTicketSignature);

  EXPECT_RESULT_ERROR(decodePostJoinSuccess(base::Bytes(6145, 0xA0)), ErrPostJoinResponsePayload);
  EXPECT_RESULT_ERROR(decodePostJoinSuccess(base::Bytes(6144, 0xA0)), ErrPostJoinResponsePayload);
  EXPECT_RESULT_ERROR(decodePostJoinSuccess({}), ErrPostJoinResponsePayload);

  PostJoinRendezvousSuccess success;
  ASSERT_FALSE(cspwire::UnmarshalExact(result, success));
  EXPECT_FALSE(success.Validate());
  auto digest = success;
  digest.TicketSHA256 = base::Bytes(32, 9);
  EXPECT_ERROR(digest.Validate(), ErrPostJoinSuccessDigest);
  auto notTicket = success;
  notTicket.SignedTicket = base::Bytes(10, 0xA0);
  notTicket.TicketSHA256 = Sha(notTicket.SignedTicket);
  EXPECT_ERROR(notTicket.Validate(), ErrPostJoinRelayTicket);
  auto badBody = Ticket(body);
  badBody.Generation = 9;
  auto badTicket = trust.SignPostJoinTicket("registry-a", badBody);
  PostJoinRendezvousSuccess withBad;
  ASSERT_FALSE(cspwire::UnmarshalExact(trust.PostJoinSuccess(badTicket), withBad));
  EXPECT_ERROR(withBad.Validate(), ErrPostJoinRelayTicketBody);
  EXPECT_RESULT_ERROR(decodePostJoinSuccess(trust.PostJoinSuccess(badTicket)),
                      ErrPostJoinResponsePayload);
}

TEST_F(PostJoinTest, RelayRegistration) {
  base::Bytes zeros(32, 0);
  EXPECT_TRUE(
      EncodePostJoinRelayRegistration(Registration(kRoleEndpoint, kRouteRolePrimaryLogin, zeros)));
  base::Bytes oneBit = zeros;
  oneBit[31] = 1;
  EXPECT_RESULT_ERROR(
      EncodePostJoinRelayRegistration(Registration(kRoleEndpoint, kRouteRolePrimaryLogin, oneBit)),
      ErrPostJoinRelayRegistration);
  EXPECT_RESULT_ERROR(
      EncodePostJoinRelayRegistration(Registration(kRoleController, kRouteRoleStatus2Retry, zeros)),
      ErrPostJoinRelayRegistration);
  EXPECT_TRUE(EncodePostJoinRelayRegistration(
      Registration(kRoleController, kRouteRoleStatus2Retry, base::Bytes(32, 7))));
  auto noLabel = Registration(kRoleEndpoint, kRouteRolePrimaryLogin, zeros);
  noLabel.Domain.clear();
  EXPECT_ERROR(validatePostJoinRelayRegistration(noLabel), ErrPostJoinRelayRegistration);
  auto bigTicket = Registration(kRoleEndpoint, kRouteRolePrimaryLogin, zeros);
  bigTicket.Ticket = base::Bytes(4289, 1);
  EXPECT_ERROR(validatePostJoinRelayRegistration(bigTicket), ErrPostJoinRelayRegistration);
  bigTicket.Ticket = base::Bytes(4288, 1);
  bigTicket.Proof = base::Bytes(11456, 1);
  EXPECT_FALSE(validatePostJoinRelayRegistration(bigTicket));
  bigTicket.Proof = base::Bytes(11457, 1);
  EXPECT_ERROR(validatePostJoinRelayRegistration(bigTicket), ErrPostJoinRelayRegistration);
}

TEST_F(PostJoinTest, BindingDecoding) {
  auto bytes = ASSERT_VALUE(cspwire::Marshal(agent));
  EXPECT_TRUE(decodeBindingExact(bytes));
  EXPECT_RESULT_ERROR(decodeBindingExact({}), ErrPostJoinBinding);
  EXPECT_RESULT_ERROR(decodeBindingExact(base::Bytes(1025, 0xA0)), ErrPostJoinBinding);
  auto broken = agent;
  broken.Fingerprint = base::Bytes(32, 1);
  EXPECT_RESULT_ERROR(decodeBindingExact(ASSERT_VALUE(cspwire::Marshal(broken))),
                      ErrPostJoinBinding);
}

TEST_F(PostJoinTest, CloneAndClear) {
  auto t = Ticket(Retry());
  t.ArtifactBuildID = base::NullableBytes::Empty();
  auto copy = clonePostJoinRelayTicketBody(t);
  EXPECT_TRUE(copy.ArtifactBuildID.IsNull());
  EXPECT_NE(copy.TicketID.data(), t.TicketID.data());
  EXPECT_EQ(copy.TicketID, t.TicketID);
  clearPostJoinRelayTicketBody(&copy);
  EXPECT_EQ(copy, PostJoinRelayTicketBody{});
  clearPostJoinRelayTicketBody(nullptr);
  EXPECT_EQ(testing::PrintToString(t), "post-Join Relay ticket [redacted]");
}

// A proof body is built from the capability the route set lends.
TEST_F(PostJoinTest, CapabilityFromTheRouteSet) {
  testkit::FakePostJoinRouteSet routes;
  EXPECT_ERROR(
      routes.WithPrimaryRegistryCapability(
          [](base::ByteView, const PostJoinCapabilityProjection&) { return base::Error(); }),
      ErrPrimaryCapabilityUnavailable);
  PostJoinCapabilityProjection projection;
  projection.Role = std::string(kRouteRolePrimaryLogin);
  routes.primary = testkit::FakePostJoinRouteSet::Capability{capability, projection};
  routes.retry = testkit::FakePostJoinRouteSet::Capability{capability, projection};
  EXPECT_ERROR(
      routes.WithRetryRegistryCapability(
          [](base::ByteView, const PostJoinCapabilityProjection&) { return base::Error(); }),
      ErrRetryCapabilityRejected);
  PostJoinRendezvousProofBody body;
  EXPECT_FALSE(routes.WithPrimaryRegistryCapability(
      [&](base::ByteView lent, const PostJoinCapabilityProjection& p) {
        body = trust.PostJoinProofBody(kAudience, kRoleEndpoint, p.Role, lent, companion, agent,
                                       Challenge(companion, kActionPostJoinEndpoint), {}, kT0);
        return body.Validate();
      }));
  EXPECT_EQ(body.Capability, base::NullableBytes(capability));
}

}  // namespace
}  // namespace cspregistryv2
