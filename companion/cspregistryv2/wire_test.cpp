// Request shape, size limits, receipt window, payload table and response
// verification.
#include "companion/cspregistryv2/cspregistryv2_testing.h"
#include "testkit/error_assert.h"

namespace cspregistryv2 {
namespace {

class WireTest : public RegistryWireTest {
 protected:
  ServiceRequest Request(std::string_view op, std::size_t payloadSize, std::uint64_t at = kT0) {
    return trust.RegistryRequest(op, kAudience, base::Bytes(payloadSize, 0xA5), at);
  }
  ServiceRequest Commit() {
    auto claim =
        ASSERT_VALUE(SignClaim(CompanionKey(), Challenge(companion, kActionRegister), companion));
    return trust.RegistryRequest(kOpCommit, kAudience, ASSERT_VALUE(cspwire::Marshal(claim)), kT0);
  }
  base::Result<ServiceResponseBody> Verify(const ServiceRequest& request,
                                           const ServiceResponseBody& body,
                                           std::string_view signer = "registry-a") {
    auto s = trust.SignRegistryAnswer(signer, body);
    return verifyResponseWithRequest(s.Body, s.Signature, RegistryKeyID(), request,
                                     trust.PublicKey("registry-a"), EncodeRequest);
  }
  // A rendezvous ticket request with grants sized so it encodes to `size`.
  ServiceRequest SizedTicketRequest(std::size_t size) {
    auto r = Request(kOpRendezvousTicket, 12288);
    r.EndpointRelease = base::Bytes(1, 0x01);
    r.AccountGrant = std::string(1000, 'g');
    std::size_t now = ASSERT_VALUE(cspwire::Marshal(r)).size();
    r.AccountGrant.resize(1000 + (size - now), 'g');
    return r;
  }
};

TEST_F(WireTest, LifetimeLimit) {
  auto r = Request(kOpLookup, 10);
  EXPECT_FALSE(r.Validate());
  r.ExpiresAtMS = r.IssuedAtMS + 30001;
  EXPECT_ERROR(r.Validate(), ErrServiceRequest);
  r.ExpiresAtMS = r.IssuedAtMS;
  EXPECT_ERROR(r.Validate(), ErrServiceRequest);
}

TEST_F(WireTest, FieldRules) {
  std::vector<std::function<void(ServiceRequest&)>> bends = {
      [](auto& r) { r.Domain += " "; },
      [](auto& r) { r.Version = 1; },
      [](auto& r) { r.Operation = "unknown"; },
      [](auto& r) { r.Audience = " registry"; },
      [](auto& r) { r.RequestID = base::Bytes(31, 1); },
      [](auto& r) { r.RequestID = base::Bytes(32, 0); },
      [](auto& r) { r.Payload = base::NullableBytes::Empty(); },
      [](auto& r) { r.IssuedAtMS = kMaxUnixMS + 1, r.ExpiresAtMS = kMaxUnixMS + 2; },
  };
  for (std::size_t i = 0; i < bends.size(); ++i) {
    auto r = Request(kOpLookup, 10);
    bends[i](r);
    EXPECT_ERROR(r.Validate(), ErrServiceRequest) << i;
  }
  EXPECT_ERROR(validateWithOperation(nullptr, Request(kOpLookup, 10)), ErrServiceRequest);
}

TEST_F(WireTest, PayloadLimits) {
  EXPECT_FALSE(Request(kOpLookup, 12288).Validate());
  EXPECT_ERROR(Request(kOpLookup, 12289).Validate(), ErrServiceRequest);
  EXPECT_FALSE(Request(kOpMobileTargetRoutePublish, 21940).Validate());
  EXPECT_ERROR(Request(kOpMobileTargetRoutePublish, 21941).Validate(), ErrServiceRequest);
  EXPECT_FALSE(Request(kOpMobileRendezvousTicket, 18033).Validate());
}

TEST_F(WireTest, EncodedRequestLimit) {
  auto fits = SizedTicketRequest(16384);
  ASSERT_EQ(ASSERT_VALUE(cspwire::Marshal(fits)).size(), 16384u);
  EXPECT_FALSE(fits.Validate());
  EXPECT_EQ(ASSERT_VALUE(EncodeRequest(fits)).size(), 16384u);
  auto over = SizedTicketRequest(16385);
  ASSERT_EQ(ASSERT_VALUE(cspwire::Marshal(over)).size(), 16385u);
  EXPECT_ERROR(over.Validate(), ErrServiceRequestSize);
  EXPECT_RESULT_ERROR(EncodeRequest(over), ErrServiceRequestSize);
}

TEST_F(WireTest, ParseRequestFraming) {
  EXPECT_RESULT_ERROR(ParseRequest({}), ErrRequestFramingLength);
  EXPECT_RESULT_ERROR(ParseRequest(base::Bytes(34740, 0xA0)), ErrRequestFramingLength);
  // 34739 bytes reach the decoder: this request decodes and then fails its
  // payload limit.
  auto r = Request(kOpMobileRendezvousTicket, 18033);
  r.AccountGrant = std::string(8192, 'g');
  r.EndpointRelease = base::Bytes(8192, 0x01);
  r.Audience = std::string(128, 'r');
  std::size_t size = ASSERT_VALUE(cspwire::Marshal(r)).size();
  r.Payload = base::Bytes(18033 + (34739 - size), 0xA5);
  auto bytes = ASSERT_VALUE(cspwire::Marshal(r));
  ASSERT_EQ(bytes.size(), 34739u);
  EXPECT_RESULT_ERROR(ParseRequest(bytes), ErrServiceRequest);
  auto junk = ParseRequest(base::Bytes(34739, 0xA0));
  ASSERT_FALSE(junk);
  EXPECT_EQ(junk.error().Message(), "deterministic CBOR rejected: data after the first item");
}

TEST_F(WireTest, OwnershipShape) {
  auto r = Request(kOpLookup, 10);
  r.OwnerBinding = base::Bytes(10, 1);
  r.OwnerSignature = base::Bytes(64, 2);
  EXPECT_ERROR(r.Validate(), ErrChallengeOwnershipShape);
  auto c = Request(kOpChallenge, 10);
  c.OwnerBinding = base::Bytes(1024, 1);
  c.OwnerSignature = base::Bytes(64, 2);
  EXPECT_FALSE(c.Validate());
  c.OwnerSignature = base::Bytes(63, 2);
  EXPECT_ERROR(c.Validate(), ErrChallengeOwnershipShape);
  c.OwnerSignature = base::Bytes(64, 2);
  c.OwnerBinding = base::Bytes(1025, 1);
  EXPECT_ERROR(c.Validate(), ErrChallengeOwnershipShape);
}

TEST_F(WireTest, GrantShape) {
  auto ticket = Request(kOpRendezvousTicket, 10);
  ticket.AccountGrant = "grant";
  ticket.EndpointRelease = base::Bytes(8192, 1);
  EXPECT_FALSE(ticket.Validate());
  auto both = ticket;
  both.InstallationGrant = "installation";
  EXPECT_ERROR(both.Validate(), ErrAccountAuthorizationShape);
  auto noRelease = ticket;
  noRelease.EndpointRelease.reset();
  EXPECT_ERROR(noRelease.Validate(), ErrAccountAuthorizationShape);
  auto onChallenge = Request(kOpChallenge, 10);
  onChallenge.AccountGrant = "grant";
  onChallenge.EndpointRelease = base::Bytes(1, 1);
  EXPECT_ERROR(onChallenge.Validate(), ErrAccountAuthorizationShape);
  auto longGrant = ticket;
  longGrant.AccountGrant = std::string(8193, 'g');
  EXPECT_ERROR(longGrant.Validate(), ErrAccountAuthorizationShape);
}

TEST_F(WireTest, ReceiptWindow) {
  auto r = Request(kOpLookup, 10, kT0);
  EXPECT_FALSE(r.ValidateReceipt(kT0 + 30000));  // expiry equal to now
  EXPECT_ERROR(r.ValidateReceipt(kT0 + 30001), ErrServiceRequestReceipt);
  // Issued 120000 ms after now passes, 120001 does not.
  EXPECT_FALSE(r.ValidateReceipt(kT0 - 120000));
  EXPECT_ERROR(r.ValidateReceipt(kT0 - 120001), ErrServiceRequestReceipt);
  // Issued 120000 ms before now: only a request whose expiry is not yet past
  // could pass, and none lives that long, so the expiry rule decides.
  EXPECT_ERROR(r.ValidateReceipt(kT0 + 120000), ErrServiceRequestReceipt);
  EXPECT_ERROR(r.ValidateReceipt(kMaxUnixMS + 1), ErrServiceRequestReceipt);
  auto bad = r;
  bad.Version = 3;
  EXPECT_ERROR(bad.ValidateReceipt(kT0), ErrServiceRequestReceipt);
}

TEST_F(WireTest, TimeRequests) {
  base::NullableBytes nonce(base::Bytes(32, 0x52));
  auto payload = ASSERT_VALUE(
      cspwire::Marshal(TimeReferenceRequest{std::string(kTimeReferenceDomain), nonce}));
  auto r = trust.RegistryRequest(kOpTimeReference, kAudience, payload, 1);
  EXPECT_FALSE(r.Validate());
  EXPECT_TRUE(EncodeRequest(r));
  EXPECT_ERROR(ValidateOperationPayload(r), ErrOperation);
  // Even a table that names the operation never takes it.
  auto table = DefaultOperationChecks().WithPayloadCheck(
      kOpTimeReference, [](const ServiceRequest&) { return base::Error(); });
  EXPECT_ERROR(ValidateOperationPayload(r, table), ErrOperation);

  std::vector<std::function<void(ServiceRequest&)>> bends = {
      [](auto& t) { t.IssuedAtMS = 0; },
      [](auto& t) { t.IssuedAtMS = 2; },
      [](auto& t) { t.ExpiresAtMS = 30000; },
      [](auto& t) { t.RequestID.mutable_bytes()[31] ^= 1; },
      [](auto& t) { t.Operation = std::string(kOpLookup); },
  };
  for (std::size_t i = 0; i < bends.size(); ++i) {
    auto t = r;
    bends[i](t);
    EXPECT_ERROR(validateTimeReferenceRequest(t), ErrTimeRequestBinding) << i;
  }
  auto off = r;
  off.RequestID.mutable_bytes()[0] ^= 1;
  EXPECT_ERROR(off.Validate(), ErrTimeRequest);
}

TEST_F(WireTest, TimeResponses) {
  base::NullableBytes nonce(base::Bytes(32, 0x52));
  auto r = trust.RegistryRequest(kOpTimeReference, kAudience,
                                 ASSERT_VALUE(cspwire::Marshal(TimeReferenceRequest{
                                     std::string(kTimeReferenceDomain), nonce})),
                                 1);
  auto result = [&](std::uint64_t t) {
    return ASSERT_VALUE(
        cspwire::Marshal(TimeReferenceResult{std::string(kTimeReferenceDomain), nonce, t}));
  };
  // The time answer is outside the request's constant window by design.
  auto body = trust.RegistryAnswer("registry-a", r, result(kT0));
  body.IssuedAtMS = kT0, body.ExpiresAtMS = kT0 + 30000;
  EXPECT_FALSE(body.Validate(r));
  EXPECT_TRUE(Verify(r, body));
  auto skewed = body;
  skewed.Result = result(kT0 + 1);
  EXPECT_ERROR(validateTimeReferenceResponse(r, skewed), ErrTimeResponseBinding);
  EXPECT_ERROR(skewed.Validate(r), ErrServiceResponseBody);
  auto unavailable = trust.RegistryAnswer("registry-a", r, {});
  unavailable.IssuedAtMS = kT0, unavailable.ExpiresAtMS = kT0 + 1;
  EXPECT_FALSE(unavailable.Validate(r));
  auto badRequest = r;
  badRequest.ExpiresAtMS = 30000;
  EXPECT_ERROR(validateTimeReferenceResponse(badRequest, body), ErrTimeResponseRequest);
}

TEST_F(WireTest, PayloadTable) {
  auto commit = Commit();
  EXPECT_FALSE(ValidateOperationPayload(commit));
  auto otherAudience = commit;
  otherAudience.Audience = "registry.other";
  EXPECT_ERROR(ValidateOperationPayload(otherAudience), ErrCommitPayload);

  auto challenge = trust.RegistryRequest(kOpChallenge, kAudience,
                                         ASSERT_VALUE(cspwire::Marshal(ChallengeRequest{
                                             companion.Realm, "register", companion.PublicID})),
                                         kT0);
  EXPECT_FALSE(ValidateOperationPayload(challenge));
  challenge.Payload = ASSERT_VALUE(
      cspwire::Marshal(ChallengeRequest{companion.Realm, "bogus", companion.PublicID}));
  EXPECT_ERROR(ValidateOperationPayload(challenge), ErrChallengePayload);

  auto lookup = trust.RegistryRequest(
      kOpLookup, kAudience,
      ASSERT_VALUE(cspwire::Marshal(ASSERT_VALUE(
          SignLookup(CompanionKey(), Challenge(companion, kActionLookup), companion, agent)))),
      kT0);
  EXPECT_FALSE(ValidateOperationPayload(lookup));
  EXPECT_ERROR(ValidateOperationPayload(Request(kOpLookup, 12288)), ErrLookupPayload);

  auto media = trust.RegistryRequest(kOpMediaTransport, kAudience,
                                     ASSERT_VALUE(cspwire::Marshal(mediaTransportRequest{
                                         std::string(kMediaTransportRequestDomain)})),
                                     kT0);
  EXPECT_FALSE(ValidateOperationPayload(media));
  media.Payload = ASSERT_VALUE(
      cspwire::Marshal(mediaTransportRequest{"QS Registry Media transport request v2"}));
  EXPECT_ERROR(ValidateOperationPayload(media), ErrMediaTransportPayload);

  auto relay =
      trust.RegistryRequest(kOpRelayRecommendation, kAudience,
                            ASSERT_VALUE(cspwire::Marshal(RelayRecommendationRequest{
                                std::string(kRelayRecommendationRequestDomain), "production"})),
                            kT0);
  EXPECT_FALSE(ValidateOperationPayload(relay));
  relay.Payload = ASSERT_VALUE(cspwire::Marshal(
      RelayRecommendationRequest{std::string(kRelayRecommendationRequestDomain), "staging"}));
  EXPECT_ERROR(ValidateOperationPayload(relay), ErrRelayRecommendationPayload);

  EXPECT_ERROR(ValidateOperationPayload(Request(kOpJoinLookup, 10)), ErrJoinLookupPayload);
  EXPECT_ERROR(ValidateOperationPayload(Request(kOpRendezvousTicket, 10)), ErrRendezvousPayload);
  EXPECT_ERROR(ValidateOperationPayload(Request(kOpPostJoinRendezvousTicket, 10)),
               ErrPostJoinRendezvousPayload);
  EXPECT_ERROR(ValidateOperationPayload(Request(kOpMobileRendezvousTicket, 10)),
               ErrMobileRendezvousPayload);

  // Operations whose payload owners are not registered refuse every payload
  // until a row is added.
  for (auto op : {kOpTargetRouteLookup, kOpMobileTargetRouteLookup})
    EXPECT_ERROR(ValidateOperationPayload(Request(op, 10)), ErrTargetRouteLookupPayload) << op;
  for (auto op : {kOpTargetRoutePublish, kOpMobileTargetRoutePublish})
    EXPECT_ERROR(ValidateOperationPayload(Request(op, 10)), ErrTargetRoutePublicationPayload) << op;
  auto withNode = DefaultOperationChecks().WithPayloadCheck(
      kOpSecurityNodeTrust,
      SecurityNodeTrustPayloadCheck([](std::string_view host, std::uint64_t port) {
        return host == "relay.test" && port >= 1 && port <= 65535 ? base::Error()
                                                                  : base::Error::New("address");
      }));
  auto nodeAt = [&](std::string host) {
    return trust.RegistryRequest(
        kOpSecurityNodeTrust, kAudience,
        ASSERT_VALUE(cspwire::Marshal(SecurityNodeTrustRequest{
            std::string(kSecurityNodeTrustRequestDomain), "test", {}, host, 443})),
        kT0);
  };
  auto node = nodeAt("relay.test");
  EXPECT_FALSE(ValidateOperationPayload(node, withNode));
  // The default table checks the host with the fixed-service address rule.
  EXPECT_FALSE(ValidateOperationPayload(node));
  EXPECT_ERROR(ValidateOperationPayload(nodeAt("-relay.test")), ErrSecurityNodeTrustPayload);
  // A bad shape wins over the table.
  auto bad = commit;
  bad.Version = 1;
  EXPECT_ERROR(ValidateOperationPayload(bad), ErrServiceRequest);
}

TEST_F(WireTest, SecurityNodeTrustRequestRules) {
  auto address = [](std::string_view host, std::uint64_t port) {
    return !host.empty() && port >= 1 && port <= 65535 ? base::Error() : base::Error::New("no");
  };
  SecurityNodeTrustRequest byID{std::string(kSecurityNodeTrustRequestDomain), "test",
                                base::Bytes(32, 7), "", 0};
  EXPECT_FALSE(byID.Validate(address));
  auto zero = byID;
  zero.EndpointID = base::Bytes(32, 0);
  EXPECT_ERROR(zero.Validate(address), ErrSecurityNodeTrustSelector);
  auto both = byID;
  both.Host = "relay.test";
  EXPECT_ERROR(both.Validate(address), ErrSecurityNodeTrustSelector);
  SecurityNodeTrustRequest byAddress{
      std::string(kSecurityNodeTrustRequestDomain), "test", {}, "relay.test", 0};
  EXPECT_ERROR(byAddress.Validate(address), ErrSecurityNodeTrustAddress);
  byAddress.Port = 65536;
  EXPECT_ERROR(byAddress.Validate(address), ErrSecurityNodeTrustAddress);
  byAddress.Port = 443;
  EXPECT_FALSE(byAddress.Validate(address));
  EXPECT_ERROR(byAddress.Validate(nullptr), ErrSecurityNodeTrustAddress);
  byAddress.Channel = "staging";
  EXPECT_ERROR(byAddress.Validate(address), ErrSecurityNodeTrustRequest);
}

TEST_F(WireTest, ResponseWindowAndStatus) {
  auto r = Commit();
  auto body = trust.RegistryAnswer("registry-a", r, base::Bytes{0xA0});
  EXPECT_TRUE(Verify(r, body));
  auto early = body;
  early.IssuedAtMS = r.IssuedAtMS - 1;
  EXPECT_RESULT_ERROR(Verify(r, early), ErrResponseBody);
  auto late = body;
  late.IssuedAtMS += 1, late.ExpiresAtMS = r.ExpiresAtMS + 1;
  EXPECT_RESULT_ERROR(Verify(r, late), ErrResponseBody);

  auto unavailable = trust.RegistryAnswer("registry-a", r, {});
  unavailable.Result = base::NullableBytes::Empty();
  EXPECT_FALSE(unavailable.Validate(r));
  auto emptyOK = unavailable;
  emptyOK.Status = "ok";
  EXPECT_ERROR(emptyOK.Validate(r), ErrServiceResponseBody);
  auto fullUnavailable = body;
  fullUnavailable.Status = "unavailable";
  EXPECT_ERROR(fullUnavailable.Validate(r), ErrServiceResponseBody);
  auto otherRequest = body;
  otherRequest.RequestSHA256.mutable_bytes()[0] ^= 1;
  EXPECT_ERROR(otherRequest.Validate(r), ErrServiceResponseBody);
  EXPECT_ERROR(body.validateWithRequest(nullptr, r), ErrResponseRequestEncoder);
  auto encoderError = base::Error::New("encoder");
  EXPECT_ERROR(body.validateWithRequest(
                   [&](const ServiceRequest&) -> base::Result<base::Bytes> {
                     return base::Fail(encoderError);
                   },
                   r),
               encoderError);
}

TEST_F(WireTest, KeyAndEncodingCheckedBeforeSignature) {
  auto r = Commit();
  auto body = trust.RegistryAnswer("registry-a", r, base::Bytes{0xA0});
  auto s = trust.SignRegistryAnswer("registry-a", body);
  // Entries 1 and 2 swapped: still every key once, but not canonical.
  base::Bytes swapped;
  swapped.reserve(s.Body.size());
  swapped.push_back(s.Body[0]);
  std::size_t first = 1 + 3 + kResponseDomain.size();
  swapped.insert(swapped.end(), s.Body.begin() + first, s.Body.begin() + first + 2);
  swapped.insert(swapped.end(), s.Body.begin() + 1, s.Body.begin() + first);
  swapped.insert(swapped.end(), s.Body.begin() + first + 2, s.Body.end());
  ASSERT_EQ(swapped.size(), s.Body.size());
  auto swappedSignature = trust.Sign("registry-a", kResponseSigningLabel, swapped);
  EXPECT_RESULT_ERROR(verifyResponseWithRequest(swapped, swappedSignature, RegistryKeyID(), r,
                                                trust.PublicKey("registry-a"), EncodeRequest),
                      ErrResponseBody);
  // A body naming another key is refused even with a signature of nothing.
  auto otherKey = trust.SignRegistryAnswer(
      "registry-b", trust.RegistryAnswer("registry-b", r, base::Bytes{0xA0}));
  EXPECT_RESULT_ERROR(verifyResponseWithRequest(otherKey.Body, base::Bytes(64, 0), RegistryKeyID(),
                                                r, trust.PublicKey("registry-a"), EncodeRequest),
                      ErrResponseBody);
  // The right body with a bad signature reaches the signature check.
  EXPECT_RESULT_ERROR(verifyResponseWithRequest(s.Body, base::Bytes(64, 0), RegistryKeyID(), r,
                                                trust.PublicKey("registry-a"), EncodeRequest),
                      ErrResponseSignature);
  EXPECT_RESULT_ERROR(verifyResponseWithRequest(s.Body, s.Signature, RegistryKeyID(), r,
                                                trust.PublicKey("registry-b"), EncodeRequest),
                      ErrResponseSignature);
  // The signature covers the label with its zero byte.
  auto noZero = trust.Sign("registry-a", kResponseDomain, s.Body);
  EXPECT_RESULT_ERROR(verifyResponseWithRequest(s.Body, noZero, RegistryKeyID(), r,
                                                trust.PublicKey("registry-a"), EncodeRequest),
                      ErrResponseSignature);
}

TEST_F(WireTest, ResponseEnvelopeLimits) {
  auto r = Commit();
  auto key = trust.PublicKey("registry-a");
  EXPECT_RESULT_ERROR(verifyResponseWithRequest(base::Bytes(6145, 0xA0), base::Bytes(64, 0),
                                                RegistryKeyID(), r, key, EncodeRequest),
                      ErrResponseEnvelope);
  EXPECT_RESULT_ERROR(verifyResponseWithRequest(base::Bytes(6144, 0xA0), base::Bytes(64, 0),
                                                RegistryKeyID(), r, key, EncodeRequest),
                      ErrResponseBody);
  auto mobile = Request(kOpMobileTargetRouteLookup, 10);
  EXPECT_RESULT_ERROR(verifyResponseWithRequest(base::Bytes(26131, 0xA0), base::Bytes(64, 0),
                                                RegistryKeyID(), mobile, key, EncodeRequest),
                      ErrResponseBody);
  EXPECT_RESULT_ERROR(verifyResponseWithRequest(base::Bytes(26132, 0xA0), base::Bytes(64, 0),
                                                RegistryKeyID(), mobile, key, EncodeRequest),
                      ErrResponseEnvelope);
  auto s = trust.SignRegistryAnswer("registry-a",
                                    trust.RegistryAnswer("registry-a", r, base::Bytes{0xA0}));
  for (auto [sig, id, pub] : {std::tuple{63, 32, 32}, {64, 31, 32}, {64, 32, 33}})
    EXPECT_RESULT_ERROR(verifyResponseWithRequest(s.Body, base::Bytes(sig, 0), base::Bytes(id, 0),
                                                  r, base::Bytes(pub, 0), EncodeRequest),
                        ErrResponseEnvelope);
  // A Mobile route "ok" answer must carry a route that passes its result check.
  auto mobileBody = trust.RegistryAnswer("registry-a", mobile, base::Bytes{0xA0});
  EXPECT_ERROR(mobileBody.Validate(mobile), ErrMobileRouteResult);
}

TEST_F(WireTest, RequestsPrintRedacted) {
  EXPECT_EQ(testing::PrintToString(Commit()), "Telvora Registry request [redacted]");
}

}  // namespace
}  // namespace cspregistryv2
