// Public time and discovery clients against the fake registry, with the
// relay recommendation and security node trust operations they run.
#include "companion/cspregistryv2/discovery_client.h"

#include <algorithm>
#include <chrono>

#include "base/testing/manual_clock.h"
#include "companion/cspcarrier/cspcarrier_testing.h"
#include "companion/cspconnectioninfo/clock_validity.h"
#include "companion/cspregistryv2/client_registry_time.h"
#include "companion/cspregistryv2/client_testing.h"
#include "companion/cspregistryv2/client_trust.h"
#include "companion/cspregistryv2/public_time_client.h"
#include "companion/cspregistryv2/relay_recommendation.h"
#include "companion/cspregistryv2/security_node_metadata.h"
#include "companion/cspregistryv2/time_reference_error.h"
#include "testkit/error_assert.h"

namespace cspregistryv2 {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;
namespace cci = cspconnectioninfo;

constexpr std::int64_t kMS = 1000000;

class fakeStore : public bootstrapTrustStore {
 public:
  explicit fakeStore(base::ManualWallClock& wall) : wall_(wall) {}
  base::WallTime TimeNow() const override { return wall_.Now(); }
  base::Error RequireCurrentBootstrapVerifiedAt(const cci::VerifiedRegistryBootstrapTrust&,
                                                base::WallTime) const override {
    return refuse ? ErrRefused : base::Error();
  }
  bool refuse = false;

 private:
  base::ManualWallClock& wall_;
};

class DiscoveryTest : public ClientTest {
 protected:
  void SetUp() override {
    ClientTest::SetUp();
    bootstrap = Bootstrap(registry.Endpoint());
    store = std::make_shared<fakeStore>(wall);
  }

  // A manufacturer bootstrap on the test channel naming the fake's bundle
  // and loopback endpoint.
  cci::VerifiedRegistryBootstrapTrust Bootstrap(cci::FixedServiceEndpoint endpoint) {
    auto parts = trust.ManufacturerBootstrap("qs-companion", kT0);
    parts.Profile.Channel = "test";
    parts.Bundle = registry.Bundle();
    parts.Manifest.RegistryEndpoints = {std::move(endpoint)};
    auto root = trust.ArtifactRoot("root-a", "registry.test", kT0 - kDay, kT0 + 40 * kDay);
    parts.Update = trust.BundleUpdate(root, parts.Bundle, kT0);
    auto s = trust.SignBootstrap(parts);
    auto verified =
        cci::VerifyRegistryServiceArtifactsAt(s.Profile, s.Manifest, s.Update, s.EndpointID, kT0);
    EXPECT_TRUE(verified) << verified.error().Message();
    return verified ? *verified : cci::VerifiedRegistryBootstrapTrust();
  }

  std::shared_ptr<PublicTimeClient> PublicTime() {
    return ASSERT_VALUE(newPublicTimeClient(bootstrap, At(kT0 + 1000), mono));
  }
  std::shared_ptr<DiscoveryClient> Discovery(const std::shared_ptr<PublicTimeClient>& time) {
    auto made = NewDiscoveryClientWithPublicTime(store, *time, bootstrap);
    EXPECT_TRUE(made) << made.error().Message();
    return made ? *made : nullptr;
  }

  // A node statement under the bootstrap, issued at issuedAtMS, valid a day
  // or until the bootstrap's last statement expiry.
  cspidentity::SecurityNodeStatementBody Statement(std::uint64_t issuedAtMS) {
    auto body = trust.BootstrapNodeStatement(bootstrap.Root(), bootstrap.RegistryBundle(),
                                             "test.realm", bootstrap.ManifestSHA256(), issuedAtMS);
    body.Channel = "test";
    // No statement outlives the bootstrap's authority.
    body.ExpiresAtMS = std::min(body.ExpiresAtMS, bootstrap.MaximumStatementExpiryMS());
    return body;
  }
  base::Bytes Signed(const cspidentity::SecurityNodeStatementBody& body) {
    return trust.SignNodeStatement(testkit::FakeRegistry::kPreferredKeyName, body);
  }
  static cci::FixedServiceEndpoint NodeEndpoint(const cspidentity::SecurityNodeStatementBody& b) {
    cci::FixedServiceEndpoint e;
    EXPECT_FALSE(cspwire::UnmarshalExact(b.EndpointCBOR.view(), e));
    return e;
  }
  RelayRecommendation Recommendation(base::Bytes statement, cci::FixedServiceEndpoint relay) {
    RelayRecommendation r;
    r.Domain = std::string(kRelayRecommendationDomain);
    r.Channel = "test";
    r.SecurityRelay = std::move(relay);
    r.MediaRelay.Status = "unavailable";
    if (!statement.empty()) r.SecurityNodeStatement = std::move(statement);
    return r;
  }
  void AnswerRecommendation(const RelayRecommendation& r) {
    Answer(kOpRelayRecommendation, ASSERT_VALUE(cspwire::Marshal(r)));
    PinIssueTime(kOpRelayRecommendation);
  }
  // The test's continuous clock stands still while the fake's wall clock
  // runs, so the fake's answers to `operation` carry the request's issue
  // time (the reference's lower bound) instead of its own later time.
  void PinIssueTime(std::string_view operation) {
    testkit::FaultPlan plan = Fault(testkit::RegistryFault::kIssuedAtOffset);
    plan.operation = std::string(operation);
    registry.SetFault(plan);
  }
  std::uint64_t FakeNow() const { return registry.NowMS(); }

  cci::VerifiedRegistryBootstrapTrust bootstrap;
  std::shared_ptr<fakeStore> store;
};

TEST_F(DiscoveryTest, PublicTimeBeforeAndAfterRefresh) {
  auto time = PublicTime();
  EXPECT_FALSE(time->HasAuthenticatedReference());
  EXPECT_TRUE(base::Is(testkit::ErrorOf(time->Bounds()), ErrIntervalAuthority));
  EXPECT_TRUE(base::Is(testkit::ErrorOf(time->LocalProjection()), ErrTimeReferenceUnavailable));
  EXPECT_EQ(time->timeQueryTLSNow(), At(kT0 + 1000));  // the anchor

  ASSERT_FALSE(time->Refresh(base::Context::Background()));
  EXPECT_TRUE(time->HasAuthenticatedReference());
  auto b = ASSERT_VALUE(time->Bounds());
  EXPECT_LE(b.lower, b.upper);
  mono->Advance(seconds(600));
  EXPECT_TRUE(time->Bounds());
  mono->Advance(nanoseconds(1));
  EXPECT_TRUE(base::Is(testkit::ErrorOf(time->Bounds()), ErrIntervalAuthority));
  ASSERT_FALSE(time->Refresh(base::Context::Background()));
  EXPECT_TRUE(time->Bounds());
}

TEST_F(DiscoveryTest, BuiltFromAVerifiedTimeBootstrap) {
  auto timeBootstrap = bootstrap.TimeQueryBootstrapAt(At(kT0 + 1000));
  ASSERT_TRUE(timeBootstrap) << timeBootstrap.error().Message();
  auto time = NewPublicTimeClientFromBootstrap(*timeBootstrap, mono);
  ASSERT_TRUE(time) << time.error().Message();
  EXPECT_EQ((*time)->timeQueryTLSNow(), timeBootstrap->Anchor());
  EXPECT_FALSE((*time)->Refresh(base::Context::Background()));
  EXPECT_TRUE((*time)->Bounds());
  EXPECT_FALSE(NewPublicTimeClientFromBootstrap(cci::VerifiedRegistryTimeBootstrap(), mono));
}

TEST_F(DiscoveryTest, RefreshOnTheSystemClockIsAsWideAsTheRoundTrip) {
  auto time = ASSERT_VALUE(newPublicTimeClient(bootstrap, At(kT0 + 1000)));
  auto start = std::chrono::steady_clock::now();
  ASSERT_FALSE(time->Refresh(base::Context::Background()));
  auto elapsed = std::chrono::steady_clock::now() - start;
  auto ref = time->client()->registryTimeReference();
  auto sample = ASSERT_VALUE(ref->sampleBounds(kTimeBoundsMaxAge));
  EXPECT_EQ(sample.upperNS - sample.lowerNS, ref->uncertainty());
  EXPECT_GT(ref->uncertainty(), 0);
  // At most the round trip and the millisecond the registry's time was given in.
  EXPECT_LE(ref->uncertainty(), std::chrono::duration_cast<nanoseconds>(elapsed).count() + 999'999);
}

TEST_F(DiscoveryTest, RefusedDialIsNetworkAtTheDial) {
  auto time = PublicTime();
  registry.Stop();
  base::Error err = time->Refresh(base::Context::Background());
  auto* t = base::As<TimeReferenceError>(err);
  ASSERT_TRUE(t) << err.Message();
  EXPECT_EQ(t->Kind(), "network");
  EXPECT_EQ(t->NetworkStage(), "dial");
}

TEST_F(DiscoveryTest, LocalProjectionWindow) {
  auto time = PublicTime();
  ASSERT_FALSE(time->Refresh(base::Context::Background()));
  mono->Advance(seconds(570));
  EXPECT_EQ(ASSERT_VALUE(time->LocalProjection()).window, seconds(30));
  mono->Advance(seconds(20));
  auto p = ASSERT_VALUE(time->LocalProjection());
  EXPECT_EQ(p.window, seconds(10));
  EXPECT_EQ(p.now, mono->Peek());
  mono->Advance(seconds(10));
  EXPECT_TRUE(base::Is(testkit::ErrorOf(time->LocalProjection()), ErrTimeProjectionAuthority));
}

// The bootstrap's client trust, given a bundle's encoding made once, answers
// as the check that encodes the bundle itself: for the bootstrap's bundle,
// for one preferring its other key and one with its keys in the other order,
// at no time and at a time the bootstrap covers, with the store holding the
// bootstrap or refusing it.
TEST_F(DiscoveryTest, BootstrapTrustEncodedChecksAnswerAsWholeBundleChecks) {
  const verifiedBootstrapClientTrust t(store, bootstrap);
  const auto own = bootstrap.RegistryBundle();
  ASSERT_EQ(own.Keys.size(), 2u);
  auto otherPreferred = own;
  otherPreferred.PreferredKeyID = registry.OtherKeyID();
  auto reordered = own;
  std::swap(reordered.Keys[0], reordered.Keys[1]);
  int passed = 0;
  for (bool refuse : {false, true}) {
    store->refuse = refuse;
    for (const auto& b : {own, otherPreferred, reordered}) {
      for (base::WallTime at : {base::WallTime(), At(kT0 + 1000)}) {
        const base::Error whole = t.RequireCurrent(b, at);
        const base::Error encoded = t.RequireCurrentEncoded(b, registryBundleEncoding(b), at);
        EXPECT_EQ(bool(whole), bool(encoded)) << whole.Message() << " / " << encoded.Message();
        if (whole) {
          EXPECT_TRUE(base::Is(encoded, whole)) << encoded.Message();
        } else {
          ++passed;
        }
      }
    }
  }
  // Only the bootstrap's own bundle at the covered time, the store holding it.
  EXPECT_EQ(passed, 1);
  store->refuse = false;
  EXPECT_ERROR(t.RequireCurrentEncoded(own, std::nullopt, At(kT0 + 1000)),
               ErrDiscoveryAuthorityChanged);
}

TEST_F(DiscoveryTest, DiscoveryAdoptsThePublicTimeReference) {
  auto time = PublicTime();
  EXPECT_TRUE(base::Is(testkit::ErrorOf(NewDiscoveryClientWithPublicTime(store, *time, bootstrap)),
                       ErrDiscoveryTimeReference));
  ASSERT_FALSE(time->Refresh(base::Context::Background()));
  auto discovery = Discovery(time);
  ASSERT_TRUE(discovery);
  EXPECT_EQ(discovery->client()->registryTimeReference(), time->client()->registryTimeReference());

  // Another endpoint (one field off) is another authority.
  auto other = registry.Endpoint();
  other.Port += 1;
  auto otherEndpoint = cci::EndpointID(other);
  if (otherEndpoint) other.EndpointID = base::ByteView(*otherEndpoint);
  EXPECT_TRUE(
      base::Is(testkit::ErrorOf(NewDiscoveryClientWithPublicTime(store, *time, Bootstrap(other))),
               ErrDiscoveryTimeAuthority));
  store->refuse = true;
  EXPECT_TRUE(base::Is(testkit::ErrorOf(NewDiscoveryClientWithPublicTime(store, *time, bootstrap)),
                       ErrDiscoveryUnavailable));
}

TEST_F(DiscoveryTest, RecommendedNodeIsVerifiedAtTheResponseTime) {
  auto time = PublicTime();
  ASSERT_FALSE(time->Refresh(base::Context::Background()));
  auto discovery = Discovery(time);
  auto body = Statement(FakeNow() - 1000);
  AnswerRecommendation(Recommendation(Signed(body), NodeEndpoint(body)));
  auto r = discovery->RecommendSecurityRelay(base::Context::Background());
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_TRUE(r->verifiedNode);
  ASSERT_TRUE(r->verifiedTime);
  EXPECT_TRUE(r->VerifiedSecurityNode());

  // A relay without a node key digest comes back as is.
  auto plain = NodeEndpoint(body);
  plain.NodeKeySHA256 = base::NullableBytes();
  plain.EndpointID = base::ByteView(ASSERT_VALUE(cci::EndpointID(plain)));
  AnswerRecommendation(Recommendation({}, plain));
  r = discovery->RecommendSecurityRelay(base::Context::Background());
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_FALSE(r->verifiedNode);
  EXPECT_FALSE(r->verifiedTime);
  EXPECT_TRUE(base::Is(testkit::ErrorOf(r->VerifiedSecurityNode()), ErrRecommendationNoNodeProof));

  // A statement naming another port is refused.
  auto otherPort = Statement(FakeNow() - 1000);
  auto moved = NodeEndpoint(otherPort);
  moved.Port = 444;
  moved.EndpointID = base::ByteView(ASSERT_VALUE(cci::EndpointID(moved)));
  otherPort.EndpointCBOR = ASSERT_VALUE(cspwire::Marshal(moved));
  AnswerRecommendation(Recommendation(Signed(otherPort), NodeEndpoint(body)));
  EXPECT_TRUE(
      base::Is(testkit::ErrorOf(discovery->RecommendSecurityRelay(base::Context::Background())),
               ErrDiscoveryNodeRejected));

  // Not yet valid at the lower bound: the clock validity error itself.
  auto future = Statement(FakeNow() + 3600000);
  future.NotBeforeMS = future.IssuedAtMS;
  AnswerRecommendation(Recommendation(Signed(future), NodeEndpoint(future)));
  auto early = discovery->RecommendSecurityRelay(base::Context::Background());
  ASSERT_FALSE(early);
  EXPECT_TRUE(base::As<cci::ClockValidityError>(early.error())) << early.error().Message();
}

TEST_F(DiscoveryTest, NodeExpiringBetweenTheBoundsIsRefused) {
  auto time = PublicTime();
  ASSERT_FALSE(time->Refresh(base::Context::Background()));
  auto discovery = Discovery(time);
  auto body = Statement(FakeNow() - 1000);
  body.ExpiresAtMS = FakeNow() + 60000;
  // The node is valid until ExpiresAtMS; bounds [expiry - 1 s, expiry + 1 s].
  const std::int64_t lower = std::int64_t(body.ExpiresAtMS - 1000) * kMS;
  auto prepared = ASSERT_VALUE(PrepareRelayRecommendation(*discovery->client(), "test"));
  {
    std::lock_guard lock(prepared.request->executeMu);
    prepared.request->responseTime =
        std::make_shared<authenticatedTime>(mono, mono->Peek(), lower, 2000 * kMS);
  }
  auto statement = Signed(body);
  EXPECT_TRUE(
      base::Is(testkit::ErrorOf(verifyNodeForResponse(statement, *prepared.request, bootstrap)),
               ErrNodeExpiresWithinUncertainty));
  {
    std::lock_guard lock(prepared.request->executeMu);
    prepared.request->responseTime =
        std::make_shared<authenticatedTime>(mono, mono->Peek(), lower, 1000 * kMS);
  }
  EXPECT_TRUE(verifyNodeForResponse(statement, *prepared.request, bootstrap));

  // The same rule for a recommendation asked again later.
  RelayRecommendation r = Recommendation(statement, NodeEndpoint(body));
  r.verifiedNode =
      ASSERT_VALUE(cci::VerifySecurityNodeForBootstrapAt(statement, At(FakeNow()), bootstrap));
  r.verifiedTime = std::make_shared<authenticatedTime>(mono, mono->Peek(), lower, 2000 * kMS);
  EXPECT_TRUE(base::Is(testkit::ErrorOf(r.VerifiedSecurityNode()), ErrRecommendationNodeExpired));
}

TEST_F(DiscoveryTest, RecommendationChecks) {
  auto body = Statement(kT0);
  auto statement = Signed(body);
  auto node = NodeEndpoint(body);
  struct Case {
    const char* name;
    std::function<void(RelayRecommendation&)> bend;
    const base::Error* want;
  } cases[] = {
      {"valid", [](RelayRecommendation&) {}, nullptr},
      {"no statement", [](RelayRecommendation& r) { r.SecurityNodeStatement = {}; },
       &ErrRelayNodeProofMissing},
      {"4097 bytes", [](RelayRecommendation& r) { r.SecurityNodeStatement = base::Bytes(4097, 1); },
       &ErrRelayNodeProofMissing},
      {"statement without digest",
       [](RelayRecommendation& r) {
         r.SecurityRelay.NodeKeySHA256 = base::NullableBytes();
         r.SecurityRelay.EndpointID =
             base::ByteView(ASSERT_VALUE(cci::EndpointID(r.SecurityRelay)));
       },
       &ErrRelayNodeProofMismatch},
      {"media relay available", [](RelayRecommendation& r) { r.MediaRelay.Status = "available"; },
       &ErrRelayRecommendationRejected},
      {"media relay address", [](RelayRecommendation& r) { r.MediaRelay.Address = "m:1"; },
       &ErrRelayRecommendationRejected},
      {"other label", [](RelayRecommendation& r) { r.Domain += "x"; },
       &ErrRelayRecommendationRejected},
  };
  for (auto& c : cases) {
    auto r = Recommendation(statement, node);
    c.bend(r);
    base::Error err = r.Validate();
    if (c.want) {
      EXPECT_TRUE(base::Is(err, *c.want)) << c.name << ": " << err.Message();
    } else {
      EXPECT_FALSE(err) << c.name << ": " << err.Message();
    }
  }

  // Refused answers and another channel are the operation's one text.
  auto client = NewClient();
  auto bad = Recommendation(statement, node);
  bad.MediaRelay.Status = "available";
  AnswerRecommendation(bad);
  auto prepared = ASSERT_VALUE(PrepareRelayRecommendation(*client, "test"));
  EXPECT_TRUE(base::Is(
      testkit::ErrorOf(ExecuteRelayRecommendation(*client, base::Context::Background(), prepared)),
      ErrRelayRecommendationUnavailable));
  AnswerRecommendation(Recommendation(statement, node));
  auto production = ASSERT_VALUE(PrepareRelayRecommendation(*client, "production"));
  EXPECT_TRUE(base::Is(testkit::ErrorOf(ExecuteRelayRecommendation(
                           *client, base::Context::Background(), production)),
                       ErrRelayRecommendationUnavailable));
  EXPECT_TRUE(base::Is(testkit::ErrorOf(PrepareRelayRecommendation(*client, "staging")),
                       ErrRelayRecommendationUnavailable));
}

TEST_F(DiscoveryTest, NodeTrustLookupsByIdAndAddress) {
  auto time = PublicTime();
  ASSERT_FALSE(time->Refresh(base::Context::Background()));
  auto discovery = Discovery(time);
  auto body = Statement(FakeNow() - 1000);
  auto endpoint = NodeEndpoint(body);
  Answer(kOpSecurityNodeTrust, Signed(body));
  PinIssueTime(kOpSecurityNodeTrust);

  auto byID =
      discovery->LookupSecurityNode(base::Context::Background(), endpoint.EndpointID.view());
  ASSERT_TRUE(byID) << byID.error().Message();
  EXPECT_EQ(byID->NodeID(), body.NodeID);
  auto byAddress = discovery->LookupSecurityNodeAddress(base::Context::Background(), endpoint.Host,
                                                        endpoint.Port);
  ASSERT_TRUE(byAddress) << byAddress.error().Message();

  base::Bytes otherID(32, 7);
  EXPECT_TRUE(base::Is(
      testkit::ErrorOf(discovery->LookupSecurityNode(base::Context::Background(), otherID)),
      ErrSecurityNodeTrustUnavailable));
  EXPECT_TRUE(base::Is(testkit::ErrorOf(discovery->LookupSecurityNodeAddress(
                           base::Context::Background(), endpoint.Host, endpoint.Port + 1)),
                       ErrSecurityNodeTrustUnavailable));
  EXPECT_TRUE(base::Is(testkit::ErrorOf(discovery->LookupSecurityNode(base::Context::Background(),
                                                                      base::Bytes(32, 0))),
                       ErrSecurityNodeTrustUnavailable));
  EXPECT_TRUE(base::Is(testkit::ErrorOf(discovery->LookupSecurityNodeAddress(
                           base::Context::Background(), endpoint.Host, 65536)),
                       ErrSecurityNodeAddressUnavailable));

  // A bootstrap of another channel refuses the execution.
  auto prepared = ASSERT_VALUE(
      PrepareSecurityNodeTrust(*discovery->client(), "production", endpoint.EndpointID.view()));
  EXPECT_TRUE(base::Is(testkit::ErrorOf(ExecuteSecurityNodeTrust(
                           *discovery->client(), base::Context::Background(), prepared, bootstrap)),
                       ErrSecurityNodeTrustUnavailable));
}

// The fake's own node answers: a loopback relay the test gives, named by a
// statement that verifies under the bootstrap; the switch to another
// revision or endpoint shows in the next answer.
TEST_F(DiscoveryTest, FakeRegistryNamesTheNodeItWasGiven) {
  auto time = PublicTime();
  ASSERT_FALSE(time->Refresh(base::Context::Background()));
  auto discovery = Discovery(time);
  // No node installed: refused.
  EXPECT_FALSE(discovery->RecommendSecurityRelay(base::Context::Background()));

  const auto relay =
      cspcarrier::testing::LoopbackEndpoint(cci::kServiceRelay, cci::kCarrierWSS, 4433,
                                            cspcarrier::testing::PrivateProfile("relay.test"));
  testkit::FakeRegistry::SecurityNode node{relay, base::ToBytes(bootstrap.ManifestSHA256())};
  node.issuedAtMS = FakeNow() - 1000;
  node.expiresAtMS = std::min(node.issuedAtMS + kDay, bootstrap.MaximumStatementExpiryMS());
  registry.SetSecurityNode(node);
  const auto named = registry.SecurityNodeEndpoint();
  EXPECT_EQ(named.Host, "127.0.0.1");
  EXPECT_EQ(named.Port, 4433u);
  EXPECT_EQ(named.Carrier, "wss");
  EXPECT_FALSE(named.NodeKeySHA256.view().empty());

  PinIssueTime(kOpRelayRecommendation);
  auto r = discovery->RecommendSecurityRelay(base::Context::Background());
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->SecurityRelay, named);
  auto verified = r->VerifiedSecurityNode();
  ASSERT_TRUE(verified) << verified.error().Message();
  EXPECT_EQ(verified->NodeID(), "node-1.eu_west");

  PinIssueTime(kOpSecurityNodeTrust);
  auto byID = discovery->LookupSecurityNode(base::Context::Background(), named.EndpointID.view());
  ASSERT_TRUE(byID) << byID.error().Message();
  EXPECT_EQ(byID->NodeRevision(), 1u);
  auto byAddress =
      discovery->LookupSecurityNodeAddress(base::Context::Background(), "127.0.0.1", 4433);
  ASSERT_TRUE(byAddress) << byAddress.error().Message();
  // The selector must name the node.
  EXPECT_TRUE(base::Is(testkit::ErrorOf(discovery->LookupSecurityNodeAddress(
                           base::Context::Background(), "127.0.0.1", 4434)),
                       ErrSecurityNodeTrustUnavailable));

  node.nodeID = "node-2";
  node.nodeRevision = 2;
  registry.SetSecurityNode(node);
  byID = discovery->LookupSecurityNode(base::Context::Background(), named.EndpointID.view());
  ASSERT_TRUE(byID) << byID.error().Message();
  EXPECT_EQ(byID->NodeID(), "node-2");
  EXPECT_EQ(byID->NodeRevision(), 2u);

  node.relay.Port = 4434;
  registry.SetSecurityNode(node);
  EXPECT_TRUE(base::Is(testkit::ErrorOf(discovery->LookupSecurityNode(base::Context::Background(),
                                                                      named.EndpointID.view())),
                       ErrSecurityNodeTrustUnavailable));
  PinIssueTime(kOpRelayRecommendation);
  r = discovery->RecommendSecurityRelay(base::Context::Background());
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->SecurityRelay.Port, 4434u);
}

TEST_F(DiscoveryTest, StaleReferenceIsRenewedBeforeTheNextOperation) {
  auto time = PublicTime();
  ASSERT_FALSE(time->Refresh(base::Context::Background()));
  auto discovery = Discovery(time);
  mono->Advance(seconds(601));
  EXPECT_TRUE(base::Is(testkit::ErrorOf(discovery->RegistryTimeBounds()), ErrTimeReferenceExpired));
  auto body = Statement(FakeNow() - 1000);
  AnswerRecommendation(Recommendation(Signed(body), NodeEndpoint(body)));
  ASSERT_TRUE(registry.WaitForConnections(1));  // the first refresh's
  registry.ClearConnections();
  auto r = discovery->RecommendSecurityRelay(base::Context::Background());
  ASSERT_TRUE(r) << r.error().Message();
  // Connections are listed as they finish, which need not be the order made.
  std::vector<std::string> ops;
  for (const auto& c : Connections(2)) ops.push_back(c.operation);
  std::sort(ops.begin(), ops.end());
  EXPECT_EQ(ops, (std::vector<std::string>{std::string(kOpRelayRecommendation),
                                           std::string(kOpTimeReference)}));
  // The discovery client now holds its own reference; the public one is unchanged.
  EXPECT_NE(discovery->client()->registryTimeReference(), time->client()->registryTimeReference());
  EXPECT_TRUE(discovery->RegistryTimeBounds());
}

}  // namespace
}  // namespace cspregistryv2
