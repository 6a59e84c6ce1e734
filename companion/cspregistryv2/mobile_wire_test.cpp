// Mobile admission proposals, Mobile relay registration proofs and tickets.
#include <sstream>

#include "companion/cspregistryv2/mobile_testing.h"
#include "companion/cspregistryv2/payload_checks.h"
#include "testkit/error_assert.h"
#include "testkit/freedmemory/freed_memory.h"

namespace cspregistryv2 {
namespace {

using ProposalBend = std::function<void(MobileAdmissionProposal&)>;
using BodyBend = std::function<void(MobileRendezvousRegistrationBody&)>;

TEST_F(MobileWireTest, ProposalEncodesParsesAndDigests) {
  auto encoded = proposal.Encode();
  ASSERT_TRUE(encoded);
  auto parsed = ParseMobileAdmissionProposal(*encoded);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(ASSERT_VALUE(parsed->Encode()), *encoded);
  EXPECT_EQ(base::NullableBytes(base::ByteView(ASSERT_VALUE(proposal.Digest()))), Sha(*encoded));

  auto trailing = *encoded;
  trailing.push_back(0);
  for (const base::Bytes& bad : {base::Bytes{}, trailing, base::Bytes(8193, 0xA0)})
    EXPECT_RESULT_ERROR(ParseMobileAdmissionProposal(bad), ErrMobileAdmissionProposal);
}

TEST_F(MobileWireTest, ProposalRules) {
  // A company endpoint without its signed TLS carrier is no relay for production.
  auto companyPolicy = [](MobileAdmissionProposal& p) {
    p.SecurityRelay.NetworkPolicy = std::string(cspconnectioninfo::kPolicyCompany);
    p.SecurityRelay.EndpointID =
        base::ByteView(ASSERT_VALUE(cspconnectioninfo::EndpointID(p.SecurityRelay)));
  };
  struct Case {
    const char* name;
    ProposalBend bend;
    bool valid;
  };
  std::vector<Case> cases = {
      {"revision 2^63-2", [](auto& p) { p.ExpectedRouteRevision = 9223372036854775806ull; }, true},
      {"channel test", [](auto& p) { p.Channel = "test"; }, true},
      {"revision 2^63-1", [](auto& p) { p.ExpectedRouteRevision = 9223372036854775807ull; }, false},
      {"channel Production", [](auto& p) { p.Channel = "Production"; }, false},
      {"channel staging", [](auto& p) { p.Channel = "staging"; }, false},
      {"companion target",
       [this](auto& p) {
         p.Target = trust.Identity("phone", "companion", "test.realm", 555000111, "Field Phone", 1,
                                   kT0 - kDay);
       },
       false},
      {"zero route id", [](auto& p) { p.RouteID = base::Bytes(32, 0); }, false},
      {"short route id", [](auto& p) { p.RouteID = base::Bytes(31, 1); }, false},
      {"zero node key", [](auto& p) { p.SecurityRelay.NodeKeySHA256 = base::Bytes(32, 0); }, false},
      {"no node key",
       [](auto& p) { p.SecurityRelay = testkit::TrustFactory::RegistryEndpoint("relay.example"); },
       false},
      {"relay endpoint id", [](auto& p) { p.SecurityRelay.EndpointID.mutable_bytes()[0] ^= 1; },
       false},
      {"relay endpoint check", companyPolicy, false},
      {"domain", [](auto& p) { p.Domain += " "; }, false},
      {"version", [](auto& p) { p.Version = 2; }, false},
      {"audience", [](auto& p) { p.Context.RegistryAudience = ""; }, false},
      {"zero scope", [](auto& p) { p.Context.RegistryScopeID = base::Bytes(32, 0); }, false},
      {"zero manifest", [](auto& p) { p.Context.ManifestSHA256 = base::Bytes(32, 0); }, false},
      {"short release digest", [](auto& p) { p.Context.MobileReleaseSHA256 = base::Bytes(31, 7); },
       false},
      {"target fingerprint", [](auto& p) { p.Target.Fingerprint.mutable_bytes()[0] ^= 1; }, false},
  };
  for (const auto& c : cases) {
    auto p = proposal;
    c.bend(p);
    if (c.valid) {
      EXPECT_FALSE(p.Validate()) << c.name;
      EXPECT_TRUE(ParseMobileAdmissionProposal(ASSERT_VALUE(p.Encode()))) << c.name;
      continue;
    }
    EXPECT_ERROR(p.Validate(), ErrMobileAdmissionProposal) << c.name;
    EXPECT_RESULT_ERROR(p.Encode(), ErrMobileAdmissionProposal) << c.name;
    EXPECT_RESULT_ERROR(p.Digest(), ErrMobileAdmissionProposal) << c.name;
    // The same record on the wire is refused by the parser too.
    EXPECT_RESULT_ERROR(ParseMobileAdmissionProposal(ASSERT_VALUE(cspwire::Marshal(p))),
                        ErrMobileAdmissionProposal)
        << c.name;
  }
}

TEST_F(MobileWireTest, BodyRules) {
  auto renamed =
      trust.Identity("phone", "mobile", "test.realm", 555000111, "Other Phone", 1, kT0 - kDay);
  struct Case {
    const char* name;
    BodyBend bend;
    bool valid;
  };
  std::vector<Case> cases = {
      {"lifetime 300000", [](auto&) {}, true},
      {"lifetime 300001", [](auto& b) { b.ExpiresAtMS = b.IssuedAtMS + 300001; }, false},
      {"equal times", [](auto& b) { b.ExpiresAtMS = b.IssuedAtMS; }, false},
      {"challenge ends with the body", [](auto& b) { b.ExpiresAtMS = b.Challenge.ExpiresAtMS; },
       true},
      {"challenge ends 1 ms before the body",
       [](auto& b) { b.Challenge.ExpiresAtMS = b.ExpiresAtMS - 1; }, false},
      {"challenge ends too far after issue",
       [](auto& b) {
         b.IssuedAtMS -= 1;
         b.ExpiresAtMS -= 1;
       },
       false},
      {"endpoint requester differs from the target",
       [&](auto& b) {
         b.RequesterBinding = ASSERT_VALUE(cspwire::Marshal(renamed));
         b.Challenge = Challenge(renamed, kActionRendezvousEndpoint);
       },
       false},
      {"endpoint requester is an agent",
       [&](auto& b) {
         b.RequesterBinding = ASSERT_VALUE(cspwire::Marshal(agent));
         b.Challenge = Challenge(agent, kActionRendezvousEndpoint);
       },
       false},
      {"controller action on an endpoint body",
       [&](auto& b) { b.Challenge = Challenge(phone, kActionRendezvousController); }, false},
      {"release statement", [](auto& b) { b.TargetMobileRelease.mutable_bytes().push_back('!'); },
       false},
      {"challenge audience",
       [&](auto& b) {
         b.Challenge = trust.RegistryChallenge("registry.other", phone, kActionRendezvousEndpoint,
                                               kT0 + 300000);
       },
       false},
      {"challenge for another public id",
       [&](auto& b) { b.Challenge.PublicID = cspidentity::PublicID(555000112); }, false},
      {"proposal does not parse", [](auto& b) { b.Proposal.mutable_bytes().push_back(0); }, false},
      {"requester binding not exact",
       [](auto& b) { b.RequesterBinding.mutable_bytes().push_back(0); }, false},
      {"empty release", [](auto& b) { b.TargetMobileRelease = base::NullableBytes::Empty(); },
       false},
      {"role", [](auto& b) { b.Role = "observer"; }, false},
      {"version", [](auto& b) { b.Version = 1; }, false},
      {"domain", [](auto& b) { b.Domain = std::string(kRendezvousProofDomain); }, false},
  };
  for (const auto& c : cases) {
    auto b = EndpointBody();
    c.bend(b);
    if (c.valid) {
      auto v = validateMobileRendezvousBody(b);
      ASSERT_TRUE(v) << c.name;
      EXPECT_TRUE(v->Requester.Equal(phone)) << c.name;
      continue;
    }
    EXPECT_RESULT_ERROR(validateMobileRendezvousBody(b), ErrMobileRendezvousProof) << c.name;
    EXPECT_RESULT_ERROR(decodeMobileRendezvousBody(ASSERT_VALUE(cspwire::Marshal(b))),
                        ErrMobileRendezvousProof)
        << c.name;
    EXPECT_RESULT_ERROR(SignMobileRendezvousProof(PhoneKey(), b), ErrMobileRendezvousProof)
        << c.name;
  }

  // A controller of kind "mobile", or of another realm, is refused; an agent passes.
  EXPECT_TRUE(validateMobileRendezvousBody(ControllerBody()));
  auto mobileController =
      trust.MobileProofBody(kRoleController, phone, Proposal(),
                            Challenge(phone, kActionRendezvousController), release, kT0);
  EXPECT_FALSE(validateMobileRendezvousBody(mobileController));
  auto elsewhere =
      trust.Identity("agent", "agent", "other.realm", 987654321, "Support Phone", 1, kT0 - kDay);
  auto foreign = ControllerBody();
  foreign.RequesterBinding = ASSERT_VALUE(cspwire::Marshal(elsewhere));
  foreign.Challenge.Realm = elsewhere.Realm;
  EXPECT_FALSE(validateMobileRendezvousBody(foreign));
}

TEST_F(MobileWireTest, SignAndVerifyBothRoles) {
  for (auto [body, key, who] : {std::tuple{EndpointBody(), PhoneKey(), &phone},
                                std::tuple{ControllerBody(), AgentKey(), &agent}}) {
    auto proof = SignMobileRendezvousProof(key, body);
    ASSERT_TRUE(proof) << body.Role;
    auto verified = VerifyMobileRendezvousProof(*proof, kAudience);
    ASSERT_TRUE(verified) << body.Role;
    EXPECT_EQ(verified->Body, body);
    EXPECT_TRUE(verified->Requester.Equal(*who));
    EXPECT_EQ(ASSERT_VALUE(verified->Proposal.Encode()), Proposal());
    // The registry request check is the same verification.
    auto request = trust.RegistryRequest(kOpMobileRendezvousTicket, kAudience, *proof, kT0);
    EXPECT_FALSE(ValidateOperationPayload(request, DefaultOperationChecks())) << body.Role;
    auto other = trust.RegistryRequest(kOpMobileRendezvousTicket, "registry.other", *proof, kT0);
    EXPECT_ERROR(ValidateOperationPayload(other, DefaultOperationChecks()),
                 ErrMobileRendezvousPayload);
  }
  // The other party's key signs for nobody here.
  EXPECT_RESULT_ERROR(SignMobileRendezvousProof(AgentKey(), EndpointBody()),
                      ErrMobileRendezvousProof);
}

TEST_F(MobileWireTest, SigningChecksTheWholeKey) {
  const auto& own = trust.Key("phone");
  const auto& other = trust.Key("other-phone");
  auto spliced = [](base::ByteView seedOf, base::ByteView publicHalf) {
    base::Bytes key(seedOf.begin(), seedOf.begin() + 32);
    key.insert(key.end(), publicHalf.begin(), publicHalf.end());
    return key;
  };
  // Another seed with the requester's key as its second half, and the
  // requester's seed with another second half.
  EXPECT_RESULT_ERROR(
      SignMobileRendezvousProof(spliced(other.privateKey.view(), own.publicKey), EndpointBody()),
      ErrMobileRendezvousProof);
  EXPECT_RESULT_ERROR(
      SignMobileRendezvousProof(spliced(own.privateKey.view(), other.publicKey), EndpointBody()),
      ErrMobileRendezvousProof);
  EXPECT_RESULT_ERROR(SignMobileRendezvousProof(own.privateKey.view().first(63), EndpointBody()),
                      ErrMobileRendezvousProof);
  EXPECT_TRUE(SignMobileRendezvousProof(own.privateKey.view(), EndpointBody()));
}

TEST_F(MobileWireTest, VerificationRefusals) {
  auto body = EndpointBody();
  auto proof = ASSERT_VALUE(SignMobileRendezvousProof(PhoneKey(), body));
  EXPECT_RESULT_ERROR(VerifyMobileRendezvousProof(proof, "registry.other"),
                      ErrMobileRendezvousProof);
  EXPECT_RESULT_ERROR(VerifyMobileRendezvousProof(proof, ""), ErrMobileRendezvousProof);
  auto encodedBody = ASSERT_VALUE(cspwire::Marshal(body));
  // Signed by another key, or without the label's zero byte.
  EXPECT_RESULT_ERROR(
      VerifyMobileRendezvousProof(
          trust.SignEnvelope("agent", kMobileRendezvousProofSigningLabel, encodedBody), kAudience),
      ErrMobileRendezvousProof);
  EXPECT_RESULT_ERROR(
      VerifyMobileRendezvousProof(
          trust.SignEnvelope("phone", kMobileRendezvousProofDomain, encodedBody), kAudience),
      ErrMobileRendezvousProof);
  EXPECT_TRUE(VerifyMobileRendezvousProof(
      trust.SignEnvelope("phone", kMobileRendezvousProofSigningLabel, encodedBody), kAudience));
  auto flipped = proof;
  flipped[flipped.size() - 1] ^= 1;
  EXPECT_RESULT_ERROR(VerifyMobileRendezvousProof(flipped, kAudience), ErrMobileRendezvousProof);
  EXPECT_RESULT_ERROR(VerifyMobileRendezvousProof({}, kAudience), ErrMobileRendezvousProof);
}

// No valid body comes near 17948 bytes, nor a valid proof near 18033: a
// proposal and a binding stay far below their own bounds. So the largest
// valid body, with an 8192-byte release, is shown to fit, and the bounds are
// shown by what they guard: an input at the bound is decoded, one byte more
// is refused before any decoding.
TEST_F(MobileWireTest, SizeBounds) {
  base::Bytes bigRelease(8192, 0x5A);
  auto big = trust.MobileProposal(kAudience, phone, bigRelease);
  auto body = trust.MobileProofBody(kRoleEndpoint, phone, ASSERT_VALUE(big.Encode()),
                                    Challenge(phone, kActionRendezvousEndpoint), bigRelease, kT0);
  auto proof = SignMobileRendezvousProof(PhoneKey(), body);
  ASSERT_TRUE(proof) << proof.error();
  auto encodedBody = cspwire::Marshal(body);
  ASSERT_TRUE(encodedBody) << encodedBody.error();
  EXPECT_LE(encodedBody->size(), kMaxMobileRendezvousBody);
  EXPECT_TRUE(VerifyMobileRendezvousProof(*proof, kAudience));
  auto tooBig = body;
  tooBig.TargetMobileRelease.mutable_bytes().push_back(0x5A);
  EXPECT_FALSE(validateMobileRendezvousBody(tooBig));
  EXPECT_RESULT_ERROR(decodeMobileRendezvousBody({}), ErrMobileRendezvousProof);
}

// A decoder copies the byte strings it reads to the heap and frees them when
// the record fails its rules; the size check copies nothing. So a
// well-formed record of filler (refused by its rules whatever its size)
// leaves freed copies of the filler exactly when it was decoded.
TEST_F(MobileWireTest, OversizedInputsAreRefusedBeforeDecoding) {
  const base::Bytes marker{0xB0, 0x75, 0x4E, 0xD5, 0x19, 0xC3, 0x8A, 0x62,
                           0xF1, 0x0D, 0x9E, 0x47, 0x2B, 0xE8, 0x36, 0xA4};
  auto filler = [&](std::size_t size) {
    base::Bytes out;
    while (out.size() < size) out.insert(out.end(), marker.begin(), marker.end());
    out.resize(size);
    return out;
  };
  // `record` encoded to exactly `size` bytes by the length of its filler.
  auto sized = [&](auto& record, base::NullableBytes& field, std::size_t size) {
    field = base::NullableBytes(filler(10000));
    const std::size_t overhead = cspwire::Marshal(record).value_or(base::Bytes()).size() - 10000;
    field = base::NullableBytes(filler(size - overhead));
    return cspwire::Marshal(record).value_or(base::Bytes());
  };
  auto decodedCopies = [&](const std::function<base::Error()>& decode) {
    testkit::FreedMemoryWatch watch(marker);
    EXPECT_ERROR(decode(), ErrMobileRendezvousProof);
    watch.Stop();
    return watch.Unwiped();
  };

  MobileRendezvousRegistrationBody body = EndpointBody();
  const base::Bytes bodyAtBound = sized(body, body.Proposal, kMaxMobileRendezvousBody);
  const base::Bytes bodyOver = sized(body, body.Proposal, kMaxMobileRendezvousBody + 1);
  ASSERT_EQ(bodyAtBound.size(), 17948u);
  ASSERT_EQ(bodyOver.size(), 17949u);
  EXPECT_GT(
      decodedCopies([&] { return testkit::ErrorOf(decodeMobileRendezvousBody(bodyAtBound)); }), 0u);
  EXPECT_EQ(decodedCopies([&] { return testkit::ErrorOf(decodeMobileRendezvousBody(bodyOver)); }),
            0u);

  MobileRendezvousRegistrationProof envelope{{}, base::NullableBytes(base::Bytes(64, 0x01))};
  const base::Bytes proofAtBound = sized(envelope, envelope.Body, kMaxMobileRendezvousProof);
  const base::Bytes proofOver = sized(envelope, envelope.Body, kMaxMobileRendezvousProof + 1);
  ASSERT_EQ(proofAtBound.size(), 18033u);
  ASSERT_EQ(proofOver.size(), 18034u);
  EXPECT_GT(decodedCopies([&] {
              return testkit::ErrorOf(VerifyMobileRendezvousProof(proofAtBound, kAudience));
            }),
            0u);
  EXPECT_EQ(decodedCopies([&] {
              return testkit::ErrorOf(VerifyMobileRendezvousProof(proofOver, kAudience));
            }),
            0u);
}

class MobileTicketTest : public MobileWireTest {
 protected:
  MobileTicketTest() : proof(ASSERT_VALUE(SignMobileRendezvousProof(PhoneKey(), EndpointBody()))) {}
  cspidentity::RegistryMobileRelayTicketBody Ticket(std::string_view key = "registry-a") {
    return trust.MobileRelayTicketFor(key, kAudience, proof, kT0 + 1000);
  }
  base::Result<cspidentity::RegistryMobileRelayTicketBody> Verify(
      const cspidentity::RegistryMobileRelayTicketBody& body,
      std::string_view signer = "registry-a", std::string_view audience = kAudience) {
    return VerifyMobileRelayTicket(trust.SignMobileRelayTicket(signer, body), audience,
                                   RegistryKeyID(), trust.PublicKey("registry-a"));
  }
  base::Bytes proof;
};

TEST_F(MobileTicketTest, Verification) {
  auto ticket = Ticket();
  auto verified = Verify(ticket);
  ASSERT_TRUE(verified);
  EXPECT_EQ(*verified, ticket);
  auto longer = ticket;
  longer.ExpiresAtMS = longer.IssuedAtMS + 30001;
  EXPECT_RESULT_ERROR(Verify(longer), ErrMobileRendezvousTicket);
  // Correctly signed, but naming another key or another audience.
  EXPECT_RESULT_ERROR(Verify(Ticket("registry-b")), ErrMobileRendezvousTicket);
  EXPECT_RESULT_ERROR(Verify(ticket, "registry-a", "registry.other"), ErrMobileRendezvousTicket);
  // Signed by another key, or over the proof's label.
  EXPECT_RESULT_ERROR(Verify(ticket, "registry-b"), ErrMobileRendezvousTicket);
  EXPECT_RESULT_ERROR(
      VerifyMobileRelayTicket(trust.SignEnvelope("registry-a", kMobileRendezvousProofSigningLabel,
                                                 ASSERT_VALUE(cspwire::Marshal(ticket))),
                              kAudience, RegistryKeyID(), trust.PublicKey("registry-a")),
      ErrMobileRendezvousTicket);
  auto signedTicket = trust.SignMobileRelayTicket("registry-a", ticket);
  EXPECT_RESULT_ERROR(
      VerifyMobileRelayTicket(signedTicket, kAudience, RegistryKeyID(), base::Bytes(32, 0)),
      ErrMobileRendezvousTicket);
  EXPECT_RESULT_ERROR(
      VerifyMobileRelayTicket(signedTicket, kAudience, base::ByteView(RegistryKeyID()).first(31),
                              trust.PublicKey("registry-a")),
      ErrMobileRendezvousTicket);
  EXPECT_RESULT_ERROR(VerifyMobileRelayTicket(base::Bytes(3073, 0xA0), kAudience, RegistryKeyID(),
                                              trust.PublicKey("registry-a")),
                      ErrMobileRendezvousTicket);
}

TEST_F(MobileTicketTest, MatchesItsProof) {
  auto ticket = Ticket();
  EXPECT_TRUE(mobileTicketMatchesProof(proof, ticket));
  struct Case {
    const char* name;
    std::function<void(cspidentity::RegistryMobileRelayTicketBody&)> bend;
  };
  auto target = ASSERT_VALUE(cspwire::Marshal(phone));
  std::vector<Case> cases = {
      {"expires after the proof",
       [](auto& t) {
         t.ExpiresAtMS = kT0 + 300001;
         t.IssuedAtMS = t.ExpiresAtMS - 30000;
       }},
      {"issued before the proof", [](auto& t) { t.IssuedAtMS = kT0 - 1; }},
      {"target digest of another encoding",
       [&](auto& t) {
         auto wrapped = ASSERT_VALUE(cspwire::Marshal(std::vector<cspidentity::Binding>{phone}));
         t.TargetBindingSHA256 = Sha(wrapped);
       }},
      {"proof digest", [](auto& t) { t.RegistrationProofHash.mutable_bytes()[0] ^= 1; }},
      {"proposal digest", [](auto& t) { t.ProposalSHA256.mutable_bytes()[0] ^= 1; }},
      {"requester digest", [](auto& t) { t.RequesterBindingSHA256.mutable_bytes()[0] ^= 1; }},
      {"route", [](auto& t) { t.RouteID.mutable_bytes()[0] ^= 1; }},
      {"manifest", [](auto& t) { t.ServiceManifestSHA256.mutable_bytes()[0] ^= 1; }},
      {"relay", [](auto& t) { t.RelayEndpointID.mutable_bytes()[0] ^= 1; }},
      {"release", [](auto& t) { t.TargetMobileReleaseSHA256.mutable_bytes()[0] ^= 1; }},
      {"role", [](auto& t) { t.Role = "controller"; }},
      {"audience", [](auto& t) { t.RegistryAudience = "registry.other"; }},
      {"invalid body", [](auto& t) { t.TicketID = base::Bytes(32, 0); }},
  };
  for (const auto& c : cases) {
    auto t = ticket;
    c.bend(t);
    EXPECT_FALSE(mobileTicketMatchesProof(proof, t)) << c.name;
  }
  EXPECT_EQ(ticket.TargetBindingSHA256, Sha(target));
}

TEST_F(MobileWireTest, PrintedForms) {
  auto body = EndpointBody();
  MobileRendezvousRegistrationProof proof{ASSERT_VALUE(cspwire::Marshal(body)), base::Bytes(64, 1)};
  const auto& bodyRef = body;
  std::ostringstream os;
  os << body << "|" << bodyRef << "|" << proof;
  EXPECT_EQ(os.str(),
            "Telvora Mobile proof body [redacted]|Telvora Mobile proof body [redacted]|"
            "Telvora Mobile signature proof [redacted]");
  EXPECT_EQ(testing::PrintToString(body), "Telvora Mobile proof body [redacted]");
  EXPECT_EQ(testing::PrintToString(proof), "Telvora Mobile signature proof [redacted]");
  EXPECT_EQ(body.String(), "Telvora Mobile proof body [redacted]");
  EXPECT_EQ(proof.String(), "Telvora Mobile signature proof [redacted]");
}

}  // namespace
}  // namespace cspregistryv2
