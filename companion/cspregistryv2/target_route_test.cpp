// Target routes: the route check, signing and the publication and lookup
// decoders at their bounds, then publication, lookup and the owner's own
// lookup against the fake registry.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <map>

#include "base/ed25519.h"
#include "companion/cspconnectioninfo/tls_profile.h"
#include "companion/cspregistryv2/client_testing.h"
#include "companion/cspregistryv2/mobile_target_preparation.h"
#include "companion/cspregistryv2/target_route.h"
#include "testkit/error_assert.h"

namespace cspregistryv2 {
namespace {

namespace cci = cspconnectioninfo;

constexpr std::uint64_t kMax63 = 9223372036854775807ull;

base::Bytes ReadTestData(const std::string& name) {
  std::ifstream in(std::string(QS_SOURCE_ROOT) + "/companion/cspregistryv2/testdata/" + name,
                   std::ios::binary);
  return base::Bytes(std::istreambuf_iterator<char>(in), {});
}

// A relay endpoint of channel "test" (and "production"): "relay.example"
// over "wss" with a system TLS profile, or a private CA profile carrying
// `ca` when given.
cci::FixedServiceEndpoint Relay(std::string host = "relay.example", base::Bytes ca = {},
                                base::NullableBytes nodeKeySHA256 = {}) {
  cci::FixedServiceEndpoint e = testkit::TrustFactory::RegistryEndpoint(host);
  e.Service = std::string(cci::kServiceRelay);
  e.Carrier = std::string(cci::kCarrierWSS);
  if (!ca.empty()) {
    e.TLS->Mode = std::string(cci::kTLSModePrivateCA);
    e.TLS->CACertificatesDER = std::vector<base::NullableBytes>{base::NullableBytes(ca)};
  }
  e.NodeKeySHA256 = nodeKeySHA256;
  e.EndpointID = base::ByteView(ASSERT_VALUE(cci::EndpointID(e)));
  return e;
}

class TargetRouteTest : public ClientTest {
 protected:
  TargetRoute Route() {
    TargetRoute r;
    r.Domain = std::string(kTargetRouteDomain);
    r.Target = companion;
    r.Channel = "test";
    r.SecurityRelay = Relay();
    r.MediaRelay.Status = "unavailable";
    r.Revision = 1;
    r.PreparedAtMS = kT0;
    return r;
  }
  SignedTargetRoute Sign(std::uint64_t expected = 0, std::uint64_t preparedAt = kT0,
                         const cci::FixedServiceEndpoint& relay = Relay(),
                         const cspidentity::Binding* target = nullptr) {
    auto signed_ = SignPreparedTargetRoute(kAudience, "test", expected, preparedAt, CompanionKey(),
                                           target ? *target : companion, relay);
    EXPECT_TRUE(signed_) << signed_.error();
    return signed_ ? std::move(*signed_) : SignedTargetRoute{};
  }
  static base::Bytes Encoded(const SignedTargetRoute& s) {
    return ASSERT_VALUE(cspwire::Marshal(
        SignedTargetRoutePublication{base::NullableBytes(base::ByteView(s.body)),
                                     base::NullableBytes(base::ByteView(s.signature))}));
  }
  // A publication signed over `body` as it is, by the companion's key unless
  // another is given.
  base::Bytes SignedBody(const targetRoutePublicationBody& body, base::ByteView key = {}) {
    auto bytes = ASSERT_VALUE(cspwire::Marshal(body));
    base::Bytes input(kTargetRoutePublicationDomain.begin(), kTargetRoutePublicationDomain.end());
    input.push_back(0);
    input.insert(input.end(), bytes.begin(), bytes.end());
    auto sig = ASSERT_VALUE(base::crypto::Ed25519Sign(key.empty() ? CompanionKey() : key, input));
    return Encoded({bytes, sig});
  }
};

// The records against testdata/route_vectors.py, which builds them from the
// record tables alone.
TEST_F(TargetRouteTest, KnownAnswers) {
  std::map<std::string, std::string> v;
  {
    std::ifstream in(std::string(QS_SOURCE_ROOT) +
                     "/companion/cspregistryv2/testdata/route_vectors.txt");
    std::string name, hex;
    while (in >> name >> hex) v[name] = hex;
  }
  ASSERT_GE(v.size(), 5u);
  auto route = Route();
  EXPECT_EQ(base::ToHex(ASSERT_VALUE(cspwire::Marshal(route))), v["target_route"]);
  auto signed_ = Sign();
  EXPECT_EQ(base::ToHex(signed_.body), v["target_route_publication_body"]);
  EXPECT_EQ(base::ToHex(Encoded(signed_)), v["target_route_publication"]);
  auto body = decodeTargetRoutePublication(Hex(v["target_route_publication"]), kAudience);
  ASSERT_TRUE(body) << body.error();
  EXPECT_EQ(base::ToHex(ASSERT_VALUE(cspwire::Marshal(body->Route))), v["target_route"]);
  TargetRouteLookup lookup{std::string(kTargetRouteLookupDomain), companion.Realm,
                           companion.PublicID, "test", std::nullopt};
  EXPECT_EQ(base::ToHex(ASSERT_VALUE(cspwire::Marshal(lookup))), v["target_route_lookup"]);
}

TEST_F(TargetRouteTest, RouteCheck) {
  EXPECT_FALSE(Route().Validate());
  struct Case {
    const char* name;
    std::function<void(TargetRoute&)> change;
  };
  const Case refused[] = {
      {"revision 0", [](TargetRoute& r) { r.Revision = 0; }},
      {"revision 2^63", [](TargetRoute& r) { r.Revision = kMax63 + 1; }},
      {"prepared at 0", [](TargetRoute& r) { r.PreparedAtMS = 0; }},
      {"channel staging", [](TargetRoute& r) { r.Channel = "staging"; }},
      {"media relay available", [](TargetRoute& r) { r.MediaRelay.Status = "available"; }},
      {"media relay address", [](TargetRoute& r) { r.MediaRelay.Address = "turn.example"; }},
      {"label", [](TargetRoute& r) { r.Domain = "QS prepared target route v2"; }},
      {"agent target", [this](TargetRoute& r) { r.Target = agent; }},
      {"registry endpoint as relay",
       [](TargetRoute& r) {
         r.SecurityRelay = testkit::TrustFactory::RegistryEndpoint("relay.example");
       }},
      {"statement of 4097 bytes",
       [this](TargetRoute& r) {
         r.SecurityRelay = Relay("relay.example", {}, Sha(trust.Key("node").publicKey));
         r.SecurityNodeStatement = base::Bytes(4097, 0x53);
       }},
      {"statement without node key digest",
       [](TargetRoute& r) { r.SecurityNodeStatement = base::Bytes(4096, 0x53); }},
  };
  for (const auto& c : refused) {
    TargetRoute r = Route();
    c.change(r);
    EXPECT_ERROR(r.Validate(), ErrTargetRouteRejected) << c.name;
  }
  TargetRoute withStatement = Route();
  withStatement.SecurityRelay = Relay("relay.example", {}, Sha(trust.Key("node").publicKey));
  withStatement.SecurityNodeStatement = base::Bytes(4096, 0x53);
  EXPECT_FALSE(withStatement.Validate());
  TargetRoute top = Route();
  top.Revision = top.PreparedAtMS = kMax63;
  EXPECT_FALSE(top.Validate());

  // Mobile metadata: its shape first, then its binding (not checkable here
  // yet, so refused).
  TargetRoute mobile = Route();
  mobile.MobileAdmission = MobileRouteMetadata{base::Bytes{1}, base::Bytes{2}};
  EXPECT_ERROR(mobile.Validate(), ErrMobileTargetMetadata);
  EXPECT_ERROR(mobile.validateMobileMetadata(kAudience), ErrMobileRouteMetadata);  // a companion
  mobile.Target = trust.Identity("phone", "mobile", "test.realm", 555555555, "Phone", 1, kT0);
  EXPECT_ERROR(mobile.validateMobileMetadata(kAudience), ErrMobileRouteMetadataBinding);
  mobile.MobileAdmission->Proposal = base::Bytes(8193, 1);
  EXPECT_ERROR(mobile.validateMobileMetadata(kAudience), ErrMobileRouteMetadata);
  mobile.MobileAdmission->Proposal = base::NullableBytes::Empty();
  EXPECT_ERROR(mobile.validateMobileMetadata(kAudience), ErrMobileRouteMetadata);
}

TEST_F(TargetRouteTest, SigningAndTheRevisionBounds) {
  auto top = Sign(kMax63 - 1);
  auto body = decodeTargetRoutePublication(Encoded(top), kAudience);
  ASSERT_TRUE(body) << body.error();
  EXPECT_EQ(body->Route.Revision, kMax63);
  EXPECT_EQ(body->ExpectedRevision, kMax63 - 1);
  EXPECT_TRUE(body->Route.Target.Equal(companion));

  auto relay = Relay();
  EXPECT_RESULT_ERROR(
      SignPreparedTargetRoute(kAudience, "test", kMax63, kT0, CompanionKey(), companion, relay),
      ErrTargetRouteOwnership);
  EXPECT_RESULT_ERROR(
      SignPreparedTargetRoute(kAudience, "test", 0, kT0, AgentKey(), companion, relay),
      ErrTargetRouteOwnership);
  EXPECT_RESULT_ERROR(SignPreparedTargetRoute("", "test", 0, kT0, CompanionKey(), companion, relay),
                      ErrTargetRouteOwnership);
  EXPECT_RESULT_ERROR(
      SignPreparedTargetRoute(kAudience, "staging", 0, kT0, CompanionKey(), companion, relay),
      ErrTargetRouteBuild);
  EXPECT_RESULT_ERROR(
      SignPreparedTargetRoute(kAudience, "test", 0, 0, CompanionKey(), companion, relay),
      ErrTargetRouteBuild);
}

TEST_F(TargetRouteTest, PublicationDecoder) {
  auto good = Encoded(Sign());
  ASSERT_TRUE(decodeTargetRoutePublication(good, kAudience));
  EXPECT_RESULT_ERROR(decodeTargetRoutePublication(good, "other.registry"),
                      ErrTargetRoutePublication);
  EXPECT_RESULT_ERROR(decodeTargetRoutePublication(good, ""), ErrTargetRoutePublication);
  EXPECT_RESULT_ERROR(decodeTargetRoutePublication({}, kAudience), ErrTargetRoutePublication);
  EXPECT_RESULT_ERROR(
      decodeTargetRoutePublication(base::Bytes(kMaxPublicationBytes + 1, 0xa2), kAudience),
      ErrTargetRoutePublication);

  auto bodyOf = [&](const SignedTargetRoute& s) {
    targetRoutePublicationBody b;
    EXPECT_FALSE(cspwire::UnmarshalExact(s.body, b));
    return b;
  };
  auto skipped = bodyOf(Sign());
  skipped.Route.Revision = 2;  // replaces 0 but claims revision 2
  EXPECT_RESULT_ERROR(decodeTargetRoutePublication(SignedBody(skipped), kAudience),
                      ErrTargetRoutePublication);
  auto withStatement = bodyOf(Sign());
  withStatement.Route.SecurityRelay = Relay("relay.example", {}, Sha(trust.Key("node").publicKey));
  withStatement.Route.SecurityNodeStatement = base::Bytes(10, 0x53);
  ASSERT_FALSE(withStatement.Route.Validate());
  EXPECT_RESULT_ERROR(decodeTargetRoutePublication(SignedBody(withStatement), kAudience),
                      ErrTargetRoutePublication);

  auto forged = Sign();
  forged.signature[0] ^= 1;
  EXPECT_RESULT_ERROR(decodeTargetRoutePublication(Encoded(forged), kAudience),
                      ErrTargetRouteSignature);
  auto shortSig = ASSERT_VALUE(cspwire::Marshal(SignedTargetRoutePublication{
      base::NullableBytes(base::ByteView(Sign().body)), base::NullableBytes(base::Bytes(63, 1))}));
  EXPECT_RESULT_ERROR(decodeTargetRoutePublication(shortSig, kAudience), ErrTargetRoutePublication);
}

TEST_F(TargetRouteTest, PlainPublicationSizeLimit) {
  // A private CA padded to 3437 bytes brings the publication near 4096; the
  // relay host's length (counted twice: host and server name) and the width
  // of PreparedAtMS's integer set the last bytes.
  const base::Bytes ca = ReadTestData("route_ca.der");
  ASSERT_EQ(ca.size(), 3437u);
  auto sized = [&](std::size_t want) -> base::Bytes {
    for (std::uint64_t preparedAt : {kT0, std::uint64_t(100000), std::uint64_t(200)})
      for (std::size_t n = 1; n <= 63; ++n) {
        auto encoded = Encoded(Sign(0, preparedAt, Relay(std::string(n, 'r') + ".example", ca)));
        if (encoded.size() == want) return encoded;
      }
    return {};
  };
  auto at4096 = sized(kMaxPlainPublicationBytes);
  auto at4097 = sized(kMaxPlainPublicationBytes + 1);
  ASSERT_EQ(at4096.size(), 4096u) << "no host length gives 4096 bytes";
  ASSERT_EQ(at4097.size(), 4097u) << "no host length gives 4097 bytes";
  EXPECT_TRUE(decodeTargetRoutePublication(at4096, kAudience));
  EXPECT_RESULT_ERROR(decodeTargetRoutePublication(at4097, kAudience),
                      ErrTargetRoutePublicationMetadata);
}

// A phone's publication carries its proposal and release statement, so it
// may pass the plain bound. No well-formed one reaches 21940 bytes: the
// release statement stops at 8192 bytes and the proposal holds little beyond
// the relay endpoint, which the route repeats. The largest release with a
// near-full private CA and a long relay host is taken; one byte more is
// refused for the release, not the total.
TEST_F(TargetRouteTest, MobilePublicationSizeLimit) {
  const auto phone = trust.Identity("phone", "mobile", "test.realm", 555555555, "Phone", 1, kT0);
  auto relay = trust.RelayNodeEndpoint(std::string(60, 'r') + ".example", "security-node");
  relay.TLS->Mode = std::string(cci::kTLSModePrivateCA);
  relay.TLS->CACertificatesDER =
      std::vector<base::NullableBytes>{base::NullableBytes(ReadTestData("route_ca.der"))};
  relay.EndpointID = base::ByteView(ASSERT_VALUE(cci::EndpointID(relay)));
  auto publication = [&](std::size_t releaseBytes) {
    const base::Bytes release(releaseBytes, 0x52);
    auto proposal = trust.MobileProposal(kAudience, phone, release);
    proposal.SecurityRelay = relay;
    proposal.ExpectedRouteRevision = 0;
    targetRoutePublicationBody body{std::string(kTargetRoutePublicationDomain),
                                    std::string(kAudience), Route(), 0};
    body.Route.Target = phone;
    body.Route.Channel = "production";
    body.Route.SecurityRelay = relay;
    body.Route.MobileAdmission = MobileRouteMetadata{ASSERT_VALUE(proposal.Encode()), release};
    return SignedBody(body, trust.Key("phone").privateKey.view());
  };
  auto largest = publication(kMaxMobileRouteReleaseBytes);
  EXPECT_GT(largest.size(), kMaxPlainPublicationBytes);
  EXPECT_LE(largest.size(), kMaxPublicationBytes);
  auto decoded = decodeTargetRoutePublication(largest, kAudience);
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_TRUE(decoded->Route.Target.Equal(phone));
  auto over = publication(kMaxMobileRouteReleaseBytes + 1);
  EXPECT_EQ(over.size(), largest.size() + 1);
  EXPECT_RESULT_ERROR(decodeTargetRoutePublication(over, kAudience), ErrTargetRoutePublication);
}

TEST_F(TargetRouteTest, LookupCheck) {
  TargetRouteLookup lookup{std::string(kTargetRouteLookupDomain), companion.Realm,
                           companion.PublicID, "test", std::nullopt};
  EXPECT_FALSE(lookup.Validate());
  for (std::uint32_t id : {99999999u, 1000000000u}) {
    TargetRouteLookup l = lookup;
    l.PublicID = cspidentity::PublicID(id);
    EXPECT_ERROR(l.Validate(), ErrTargetRouteLookup) << id;
  }
  TargetRouteLookup staging = lookup;
  staging.Channel = "staging";
  EXPECT_ERROR(staging.Validate(), ErrTargetRouteLookup);

  auto selfChallenge = Challenge(companion, kActionLookup);
  TargetRouteLookup owned = lookup;
  owned.Owner = ASSERT_VALUE(SignLookup(CompanionKey(), selfChallenge, companion, companion));
  EXPECT_FALSE(owned.Validate());
  auto request = trust.RegistryRequest(kOpTargetRouteLookup, kAudience,
                                       ASSERT_VALUE(cspwire::Marshal(owned)), kT0);
  EXPECT_FALSE(ValidateOperationPayload(request));
  request.Audience = "other.registry";
  EXPECT_ERROR(ValidateOperationPayload(request), ErrTargetRouteLookupPayload);

  TargetRouteLookup other = lookup;
  other.Owner = ASSERT_VALUE(SignLookup(CompanionKey(), selfChallenge, companion, agent));
  EXPECT_ERROR(other.Validate(), ErrTargetRouteOwnerLookup);
  TargetRouteLookup elsewhere = owned;
  elsewhere.PublicID = agent.PublicID;
  EXPECT_ERROR(elsewhere.Validate(), ErrTargetRouteOwnerLookup);
}

TEST_F(TargetRouteTest, PublishThenLookUp) {
  auto client = NewClient();
  auto absent = ExecuteTargetRouteLookup(
      *client, base::Context::Background(),
      ASSERT_VALUE(PrepareTargetRouteLookup(*client, companion.Realm, companion.PublicID, "test")));
  ASSERT_FALSE(absent);
  EXPECT_ERROR(absent.error(), ErrTargetRouteAbsent);
  EXPECT_TRUE(base::Is(base::Wrap(absent.error(), "product connection"), ErrTargetRouteAbsent));
  EXPECT_FALSE(base::Is(absent.error(), ErrTargetRouteResultUnavailable));

  auto first = Sign();
  auto prepared = PrepareTargetRoutePublication(*client, first.body, first.signature);
  ASSERT_TRUE(prepared) << prepared.error();
  auto published = ExecuteTargetRoutePublication(*client, base::Context::Background(), *prepared);
  ASSERT_TRUE(published) << published.error();
  EXPECT_EQ(published->Revision, 1u);

  auto lookup = PrepareTargetRouteLookup(*client, companion.Realm, companion.PublicID, "test");
  ASSERT_TRUE(lookup) << lookup.error();
  auto found = ExecuteTargetRouteLookup(*client, base::Context::Background(), *lookup);
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(ASSERT_VALUE(cspwire::Marshal(*found)), ASSERT_VALUE(cspwire::Marshal(*published)));

  // The next publication must replace revision 1; one that replaces 0 again
  // is refused by the registry.
  auto stale = Sign(0);
  auto again = ExecuteTargetRoutePublication(
      *client, base::Context::Background(),
      ASSERT_VALUE(PrepareTargetRoutePublication(*client, stale.body, stale.signature)));
  EXPECT_RESULT_ERROR(again, ErrTargetRoutePublication);
  auto second = Sign(1);
  auto next = ExecuteTargetRoutePublication(
      *client, base::Context::Background(),
      ASSERT_VALUE(PrepareTargetRoutePublication(*client, second.body, second.signature)));
  ASSERT_TRUE(next) << next.error();
  EXPECT_EQ(next->Revision, 2u);

  EXPECT_RESULT_ERROR(
      PrepareTargetRouteLookup(*client, companion.Realm, cspidentity::PublicID(99999999), "test"),
      ErrTargetRouteLookupUnavailable);
}

TEST_F(TargetRouteTest, PreparedAtTheWallTimeOrBefore) {
  auto client = NewClient();
  const std::uint64_t now = kT0 + 1000;  // the client's wall time
  auto equal = Sign(0, now);
  EXPECT_TRUE(PrepareTargetRoutePublication(*client, equal.body, equal.signature));
  auto ahead = Sign(0, now + 1);
  EXPECT_RESULT_ERROR(PrepareTargetRoutePublication(*client, ahead.body, ahead.signature),
                      ErrTargetRoutePublicationUnavailable);
  // A plain route never travels as a Mobile publication.
  EXPECT_RESULT_ERROR(prepareTargetRoutePublication(*client, equal.body, equal.signature,
                                                    kOpMobileTargetRoutePublish),
                      ErrTargetRoutePublicationUnavailable);
  EXPECT_RESULT_ERROR(ExecuteTargetRoutePublication(*client, base::Context::Background(), {}),
                      ErrTargetRoutePublicationUnavailable);
}

TEST_F(TargetRouteTest, LookupAnswersThatDoNotCheckOut) {
  auto client = NewClient();
  auto lookup = [&] {
    return ExecuteTargetRouteLookup(*client, base::Context::Background(),
                                    ASSERT_VALUE(PrepareTargetRouteLookup(
                                        *client, companion.Realm, companion.PublicID, "test")));
  };
  struct Case {
    const char* name;
    std::function<void(TargetRoute&)> change;
  };
  const Case cases[] = {
      {"another public ID",
       [this](TargetRoute& r) {
         r.Target = trust.Identity("companion", "companion", "test.realm", 123456780, "Workstation",
                                   1, kT0 - 3600000);
       }},
      {"another realm",
       [this](TargetRoute& r) {
         r.Target = trust.Identity("companion", "companion", "other.realm", 123456789,
                                   "Workstation", 1, kT0 - 3600000);
       }},
      {"another channel", [](TargetRoute& r) { r.Channel = "production"; }},
      {"prepared after the answer", [](TargetRoute& r) { r.PreparedAtMS = kT0 + 3600000; }},
      {"revision 0", [](TargetRoute& r) { r.Revision = 0; }},
  };
  for (const auto& c : cases) {
    TargetRoute r = Route();
    c.change(r);
    Answer(kOpTargetRouteLookup, ASSERT_VALUE(cspwire::Marshal(r)));
    auto got = lookup();
    ASSERT_FALSE(got) << c.name;
    EXPECT_ERROR(got.error(), ErrTargetRouteResultUnavailable) << c.name;
    EXPECT_FALSE(base::Is(got.error(), ErrTargetRouteAbsent)) << c.name;
  }
}

TEST_F(TargetRouteTest, OwnedLookupRoad) {
  auto client = NewClient();
  ownedRouteLookupStage stage{};
  auto absent = lookupOwnedTargetRoute(*client, base::Context::Background(), "test", CompanionKey(),
                                       companion, kOpTargetRouteLookup, &stage);
  ASSERT_FALSE(absent);
  EXPECT_ERROR(absent.error(), ErrTargetRouteAbsent);
  EXPECT_EQ(ownedRouteLookupStageWord(stage), "owner_route_exchange");
  // One challenge, then the route lookup twice (the second after the failed
  // first), each carrying the same signed self-lookup.
  auto seen = Connections(3);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].operation, kOpChallenge);
  EXPECT_EQ(seen[1].operation, kOpTargetRouteLookup);
  EXPECT_EQ(seen[2].operation, kOpTargetRouteLookup);
  auto carried = ASSERT_VALUE(ParseRequest(seen[1].encodedRequest));
  EXPECT_EQ(ASSERT_VALUE(ParseRequest(seen[2].encodedRequest)).Payload, carried.Payload);
  TargetRouteLookup sent;
  ASSERT_FALSE(cspwire::UnmarshalExact(carried.Payload.view(), sent));
  ASSERT_TRUE(sent.Owner);
  EXPECT_EQ(sent.Owner->Challenge.Action, kActionLookup);
  EXPECT_TRUE(sent.Owner->Requester.Equal(companion));
  EXPECT_TRUE(sent.Owner->Target.Equal(companion));

  registry.AddRoute(Route());
  auto owned = LookupOwnedTargetRoute(*client, base::Context::Background(), "test", CompanionKey(),
                                      companion);
  ASSERT_TRUE(owned) << owned.error();
  EXPECT_EQ(owned->Revision, 1u);

  TargetRoute withStatement = Route();
  withStatement.SecurityRelay = Relay("relay.example", {}, Sha(trust.Key("node").publicKey));
  withStatement.SecurityNodeStatement = base::Bytes(16, 0x53);
  registry.AddRoute(withStatement);
  auto refused = lookupOwnedTargetRoute(*client, base::Context::Background(), "test",
                                        CompanionKey(), companion, kOpTargetRouteLookup, &stage);
  EXPECT_RESULT_ERROR(refused, ErrTargetRouteOwnerMetadata);
  EXPECT_EQ(ownedRouteLookupStageWord(stage), "owner_metadata");

  EXPECT_RESULT_ERROR(
      LookupOwnedTargetRoute(*client, base::Context::Background(), "test", AgentKey(), companion),
      ErrTargetRouteOwnerUnavailable);
  EXPECT_RESULT_ERROR(
      LookupOwnedTargetRoute(*client, base::Context::Background(), "test", AgentKey(), agent),
      ErrTargetRouteOwnerUnavailable);
  EXPECT_RESULT_ERROR(LookupOwnedMobileTargetRoute(*client, base::Context::Background(), "test",
                                                   CompanionKey(), companion),
                      ErrMobileOwnerRoute);

  // A phone target's own lookup takes the Mobile operation; an absent route
  // leaves it recognisable, at the same stage.
  auto phone = trust.Identity("phone", "mobile", "test.realm", 555555555, "Phone", 1, kT0);
  auto mobileAbsent = lookupOwnedTargetRoute(*client, base::Context::Background(), "test",
                                             trust.Key("phone").privateKey.view(), phone,
                                             kOpMobileTargetRouteLookup, &stage);
  ASSERT_FALSE(mobileAbsent);
  EXPECT_TRUE(base::Is(mobileAbsent.error(), ErrTargetRouteAbsent));
  EXPECT_EQ(ownedRouteLookupStageWord(stage), "owner_route_exchange");
  EXPECT_EQ(MobileTargetPreparationStage(mobileAbsent.error()), "owner_route_exchange");
  auto viaMobile = LookupOwnedMobileTargetRoute(*client, base::Context::Background(), "test",
                                                trust.Key("phone").privateKey.view(), phone);
  ASSERT_FALSE(viaMobile);
  EXPECT_TRUE(base::Is(viaMobile.error(), ErrTargetRouteAbsent));
}

TEST_F(TargetRouteTest, OwnedLookupTriesEachExchangeAtMostTwice) {
  auto client = NewClient();
  registry.SetFault(Fault(testkit::RegistryFault::kBadSignature));
  ownedRouteLookupStage stage{};
  auto failed = lookupOwnedTargetRoute(*client, base::Context::Background(), "test", CompanionKey(),
                                       companion, kOpTargetRouteLookup, &stage);
  ASSERT_FALSE(failed);
  EXPECT_EQ(ownedRouteLookupStageWord(stage), "owner_challenge_exchange");
  auto seen = Connections(2);
  EXPECT_EQ(seen.size(), 2u);
  for (const auto& c : seen) EXPECT_EQ(c.operation, kOpChallenge);
}

}  // namespace
}  // namespace cspregistryv2
