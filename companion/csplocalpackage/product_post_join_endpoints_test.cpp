// The post-join waiting endpoints of the package: the parties are checked
// before the relay is dialled, a package without a companion identity proves
// no possession, and a real opening registers on the fake relay in post-join
// mode under an authorization the fake registry signed.
#include "companion/csplocalpackage/product_post_join_endpoints.h"

#include <gtest/gtest.h>

#include <chrono>

#include "base/encoding.h"
#include "base/testing/scripted_random.h"
#include "companion/cspcarrier/cspcarrier_testing.h"
#include "companion/cspcompanionrecords/companion_identity.h"
#include "companion/cspcompanionrecords/product_relay_identity.h"
#include "companion/cspfeature/gate.h"
#include "companion/csplocalpackage/local_package.h"
#include "companion/csppostjoin/prepared_route_set.h"
#include "companion/cspregistryv2/authenticated_client.h"
#include "companion/cspregistryv2/post_join_prepared_routes.h"
#include "companion/cspregistryv2/post_join_ticket.h"
#include "companion/csprelay/possession.h"
#include "companion/internal/platform/scratch_dir.h"
#include "testkit/error_assert.h"
#include "testkit/fake_registry.h"
#include "testkit/fake_relay.h"
#include "testkit/trust_factory.h"

namespace csplocalpackage {
namespace {

using namespace std::chrono_literals;
using testkit::FakeRegistry;

// The fake registry and the fake relay on loopback, the companion's
// connection information naming both (CompanionTrustWithRelay) at the
// system's time, a package holding that companion as its identity, and the
// companion's route set towards one agent.
class ProductPostJoinEndpointsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(registry.Start());
    nowMS = std::uint64_t(ASSERT_VALUE(base::SystemWallClock().Now().UnixMillis()));
    testkit::FakeRelayOptions o;
    o.postJoin = true;
    o.verifyTicket = true;
    o.ticketAudience = registry.Audience();
    o.ticketKeyID = trust.RegistryKeyID(FakeRegistry::kPreferredKeyName, o.ticketAudience);
    o.ticketPublicKey = base::ToBytes(trust.PublicKey(FakeRegistry::kPreferredKeyName));
    o.postJoinRouteExpiresAtMS = RouteIssuedAtMS() + csppostjoin::kMaxCapabilityLifetimeMS;
    // Product mode: the relay's "qs-relay" release bound to the
    // registration, signed with the registry's key.
    o.boundReleaseText = base::EncodeBase64url(trust.SignRelease(
        "manufacturer", trust.ReleaseBody("manufacturer", "qs-relay", 5, {{"qs-companion", 2}})));
    o.boundSigningKey = base::ToBytes(trust.Key(FakeRegistry::kPreferredKeyName).privateKey.view());
    relay = ASSERT_VALUE(testkit::FakeRelay::Start(o));

    scene = trust.CompanionTrustWithRelay(
        cspcarrier::testing::LoopbackEndpoint(cspconnectioninfo::kServiceRelay, "", relay->Port(),
                                              std::nullopt),
        nowMS, base::Duration(base::SystemContinuousClock().Now().Nanos()),
        {registry.Bundle(), registry.Endpoint(), std::string(FakeRegistry::kPreferredKeyName)});
    agent = trust.Identity("agent-a", "agent", "test.realm", 223456789, "Workstation", 1,
                           nowMS - 86400000);
    routes = trust.PostJoinRoutesFor(scene, agent, RouteIssuedAtMS());
    prepared = ASSERT_VALUE(csppostjoin::RestorePreparedRouteSet(
        routes.RouteSet, routes.EnrollmentContext, routes.PreparedBinding, routes.ArtifactAuthority,
        trust.PublicKey(scene.Issuer.CompanionKey)));

    LocalPackageConfig config;
    config.Gate = &gate;
    config.Root = packageDir.path();
    config.Passphrase = "correct horse battery staple";
    config.CreateVault = true;
    pkg = ASSERT_VALUE(OpenLocalPackage(std::move(config)));
    // The client's store: the package's vault on the system's time.
    auto store = std::make_shared<const cspregistrytrust::Store>(pkg->bootstrapTrustStore());
    ASSERT_TRUE(store->InstallProducerVerified(scene.Issuer.Trust));
    client = ASSERT_VALUE(
        cspregistryv2::NewAuthenticatedConnectionClient(scene.Connection, store, scene.Trust));
  }
  void TearDown() override {
    client.reset();
    if (pkg) {
      EXPECT_FALSE(pkg->Close());
    }
  }

  std::uint64_t RouteIssuedAtMS() const { return nowMS - 1000; }
  base::ByteView CompanionKey() { return trust.Key(scene.Issuer.CompanionKey).privateKey.view(); }

  // Stores the scene's companion ("companion-a") as the package's identity:
  // its key's seed is what the creation draws.
  void StoreCompanion() {
    const cspidentity::Binding& companion = scene.Issuer.Companion;
    base::ScriptedRandom seed(CompanionKey().first(32));
    auto stored = ASSERT_VALUE(cspcompanionrecords::EnsureCompanionIdentity(
        pkg->vault(), pkg->authority().get(), companion.Realm, companion.PublicID,
        companion.DisplayName, &seed,
        [&] { return base::WallTime::FromUnixMillis(std::int64_t(companion.RegisteredAtMS)); }));
    ASSERT_TRUE(stored.Equal(companion));
  }

  // An executed post-join ticket of the route, from the fake registry.
  cspregistryv2::PostJoinRelayAuthorization Authorization(bool retry) {
    cspregistryv2::RegistryRouteSet registryRoutes(prepared);
    const cspidentity::Binding& companion = scene.Issuer.Companion;
    const cspregistryv2::PostJoinTicketParties parties{
        companion, agent,
        trust.RegistryChallenge(registry.Audience(), companion,
                                cspregistryv2::kActionPostJoinEndpoint, nowMS + 60000)};
    auto ticket = ASSERT_VALUE(retry ? cspregistryv2::PreparePostJoinRetryEndpointTicket(
                                           *client, registryRoutes, CompanionKey(), parties)
                                     : cspregistryv2::PreparePostJoinEndpointTicket(
                                           *client, registryRoutes, CompanionKey(), parties));
    return ASSERT_VALUE(
        cspregistryv2::ExecutePostJoinTicket(*client, base::Context::Background(), ticket));
  }

  // A companion release that needs relay 5, admitted under the
  // "manufacturer" key.
  cspproductadmission::Admission CompanionAdmission() {
    auto envelope = trust.SignRelease(
        "manufacturer", trust.ReleaseBody("manufacturer", "qs-companion", 7, {{"qs-relay", 5}}));
    auto verified =
        ASSERT_VALUE(cspproductrelease::Verify(envelope, trust.PublicKey("manufacturer")));
    std::vector<base::Bytes> keys{base::ToBytes(trust.PublicKey("manufacturer"))};
    return ASSERT_VALUE(cspproductadmission::New(verified, keys));
  }

  productPostJoinEndpointMaterial Material(
      cspregistryv2::PostJoinRelayAuthorization authorization) {
    return {scene.Trust, std::move(authorization), scene.Issuer.Companion, agent,
            CompanionAdmission()};
  }

  base::Result<productPostJoinEndpoint> Open(bool retry,
                                             const productPostJoinEndpointMaterial& material) {
    const base::Context& ctx = base::Context::Background();
    return retry ? pkg->openProductPostJoinRetryEndpoint(ctx, *client, prepared, material)
                 : pkg->openProductPostJoinEndpoint(ctx, *client, prepared, material);
  }

  testkit::TrustFactory trust;
  FakeRegistry registry;
  std::uint64_t nowMS = 0;
  std::unique_ptr<testkit::FakeRelay> relay;
  testkit::TrustFactory::CompanionRelayTrust scene;
  cspidentity::Binding agent;
  testkit::TrustFactory::PostJoinRoutes routes;
  csppostjoin::PreparedRouteSet prepared;
  platform::ScratchDir packageDir;
  cspfeature::Gate gate{cspfeature::kMutationModeLocal};
  std::unique_ptr<LocalPackage> pkg;
  std::shared_ptr<cspregistryv2::Client> client;
};

TEST_F(ProductPostJoinEndpointsTest, PartiesThatDoNotFitAreRefusedBeforeTheRelayIsDialled) {
  ASSERT_NO_FATAL_FAILURE(StoreCompanion());
  const cspidentity::Binding companion = scene.Issuer.Companion;
  const cspidentity::Binding otherCompanion =
      trust.Identity("companion-b", "companion", "test.realm", 323456789, "Lab", 1, nowMS);
  const cspidentity::Binding foreignAgent =
      trust.Identity("agent-a", "agent", "other.realm", 223456789, "Workstation", 1, nowMS);
  cspidentity::Binding unsigned_ = agent;
  unsigned_.Fingerprint = base::NullableBytes(base::Bytes(32, 0x5a));
  const struct {
    const char* name;
    cspidentity::Binding requester, target;
  } cases[] = {
      {"target of kind companion", companion, otherCompanion},
      {"target of another realm", companion, foreignAgent},
      {"requester of kind agent", agent, agent},
      {"target that does not validate", companion, unsigned_},
  };
  for (const auto& c : cases) {
    for (const bool retry : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (retry ? " (retry)" : ""));
      const productPostJoinEndpointMaterial material{
          scene.Trust, {}, c.requester, c.target, CompanionAdmission()};
      EXPECT_RESULT_ERROR(Open(retry, material),
                          retry ? cspcompanionrecords::ErrPostJoinRetryIdentityRejected
                                : cspcompanionrecords::ErrPostJoinRelayIdentityRejected);
    }
  }
  EXPECT_EQ(relay->DialledBefore(), 0u);
}

TEST_F(ProductPostJoinEndpointsTest, WithoutACompanionIdentityNoPossessionIsProven) {
  EXPECT_RESULT_ERROR(pkg->newRelayPossessionCapability(), ErrRelayPossessionUnavailable);
  const productPostJoinEndpointMaterial material{
      scene.Trust, {}, scene.Issuer.Companion, agent, CompanionAdmission()};
  EXPECT_RESULT_ERROR(Open(false, material), ErrPostJoinRelayPossessionUnavailable);
  EXPECT_RESULT_ERROR(Open(true, material), ErrPostJoinRetryPossessionUnavailable);
  EXPECT_EQ(relay->DialledBefore(), 0u);
}

TEST_F(ProductPostJoinEndpointsTest, ThePossessionCapabilityHoldsThePackagesIdentity) {
  ASSERT_NO_FATAL_FAILURE(StoreCompanion());
  auto capability = ASSERT_VALUE(pkg->newRelayPossessionCapability());
  auto held = ASSERT_VALUE(capability->requesterBinding(base::Context::Background()));
  EXPECT_TRUE(held.Equal(scene.Issuer.Companion));
  const std::string_view message = "possession";
  auto signature =
      ASSERT_VALUE(capability->sign(base::Context::Background(), base::AsBytes(message)));
  EXPECT_TRUE(base::crypto::Ed25519Verify(trust.PublicKey(scene.Issuer.CompanionKey),
                                          base::AsBytes(message), signature));
}

TEST_F(ProductPostJoinEndpointsTest, BothEndpointsRegisterOnTheRelayAndSpendTheirAuthorization) {
  ASSERT_NO_FATAL_FAILURE(StoreCompanion());
  std::size_t sessions = 0;
  for (const bool retry : {false, true}) {
    SCOPED_TRACE(retry ? "retry" : "primary");
    const productPostJoinEndpointMaterial material = Material(Authorization(retry));
    auto opened = Open(retry, material);
    ++sessions;
    const auto logged = relay->WaitSessions(sessions, 5s);
    ASSERT_EQ(logged.size(), sessions);
    ASSERT_TRUE(opened) << opened.error() << " / " << logged.back().refusal;
    ASSERT_TRUE(opened->waiting);
    EXPECT_FALSE(opened->registration.empty());
    EXPECT_EQ(opened->registration, logged.back().observation);
    if (!retry) {
      // The agent arrives: the stream carries the relay's bytes.
      auto peer = relay->PairWaiting(5s, base::AsBytes(std::string_view("\0\0\0\2hi", 6)));
      ASSERT_TRUE(peer) << peer.error();
      auto stream = ASSERT_VALUE(opened->waiting->AwaitPaired(base::Context::Background()));
      ASSERT_TRUE(stream);
      std::uint8_t buf[4];
      base::IOResult r = stream->Read(buf);
      ASSERT_FALSE(r.err);
      EXPECT_EQ(base::AsString(base::ByteView(buf, r.n)), "hi");
      stream->Close();
    }
    opened->waiting->Close();
    opened->waiting->Close();  // a second close changes nothing

    // The authorization was spent by the opening.
    const std::size_t dialled = relay->DialledBefore();
    EXPECT_FALSE(Open(retry, material));
    EXPECT_EQ(relay->DialledBefore(), dialled + 1);  // only the probe itself
  }
}

}  // namespace
}  // namespace csplocalpackage
