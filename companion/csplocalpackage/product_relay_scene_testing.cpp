#include "companion/csplocalpackage/product_relay_scene_testing.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

#include "base/encoding.h"
#include "base/testing/scripted_random.h"
#include "cmake/test_source_root.h"
#include "companion/cspcarrier/cspcarrier_testing.h"
#include "companion/cspcompanionrecords/active_product_connection.h"
#include "companion/cspcompanionrecords/companion_identity.h"
#include "companion/cspcompanionrecords/embedded_product_trust.h"
#include "companion/cspcompanionrecords/package_registry_time.h"
#include "companion/cspcompanionruntime/testing/embedded_product_values.h"
#include "companion/cspfeature/gate.h"
#include "companion/csplocalpackage/local_package.h"
#include "companion/csplocalpackage/local_package_open.h"
#include "companion/cspregistryv2/authenticated_client.h"
#include "companion/internal/platform/scratch_dir.h"
#include "testkit/error_assert.h"
#include "testkit/fake_post_join_owner.h"
#include "testkit/fake_registry.h"
#include "testkit/fake_relay.h"
#include "testkit/trust_factory.h"

namespace csplocalpackage::testing_util {

base::Result<std::int64_t> HookedClock::Now() {
  std::function<void()> hook;
  {
    std::lock_guard lock(mu_);
    hook = std::exchange(hook_, nullptr);
  }
  if (hook) hook();
  return continuous::platformContinuousNow();
}

void HookedClock::Arm(std::function<void()> hook) {
  std::lock_guard lock(mu_);
  hook_ = std::move(hook);
}

ProductRelaySceneTest::ProductRelaySceneTest() = default;

ProductRelaySceneTest::ProductRelaySceneTest(testkit::FakeRegistryOptions options)
    : registry(std::move(options)) {}

ProductRelaySceneTest::~ProductRelaySceneTest() = default;

void ProductRelaySceneTest::SetUp() {
  ASSERT_FALSE(registry.Start());
  nowMS = std::uint64_t(ASSERT_VALUE(base::SystemWallClock().Now().UnixMillis()));
  // The embedded test set, issued a minute ago, so that its roots hold now.
  embedded = trust.TestChannelEmbeddedTrust(nowMS - 60000, embeddedAuthorities);
  embeddedScope.emplace(cspproducttrust::EmbeddedProductValues{
      embedded.Profile, embedded.BuildID, embedded.Channel, embedded.ManifestEnvelope,
      embedded.BundleEnvelope, embedded.RegistryEndpointID, embedded.ReleaseClaim,
      embedded.ReleaseManifestSHA256, true});
  testkit::FakeRelayOptions o;
  o.verifyTicket = true;
  o.ticketAudience = registry.Audience();
  o.ticketKeyID = trust.RegistryKeyID(testkit::FakeRegistry::kPreferredKeyName, o.ticketAudience);
  o.ticketPublicKey = base::ToBytes(trust.PublicKey(testkit::FakeRegistry::kPreferredKeyName));
  // Product mode: a "qs-relay" release of the embedded test set's root,
  // bound to the registration and signed with the registry's key.
  o.boundReleaseText = base::EncodeBase64url(trust.SignRelease(
      "root-a", trust.ReleaseBody("root-a", "qs-relay", testkit::TrustFactory::kTestRelayMinimum,
                                  {{"qs-companion", 1}})));
  o.boundSigningKey =
      base::ToBytes(trust.Key(testkit::FakeRegistry::kPreferredKeyName).privateKey.view());
  ConfigureRelay(o);
  if (webSocket) {
    // TLS with a leaf of the carrier tests' CA, then a WebSocket; the relay
    // echoes what the companion sends.
    namespace carrier = cspcarrier::testing;
    o.carrier = testkit::FakeRelayCarrier::kWebSocket;
    o.certificatePEM =
        std::string(base::AsString(carrier::ReadFileBytes(carrier::DataPath("leaf.pem"))));
    o.keyPEM =
        std::string(base::AsString(carrier::ReadFileBytes(carrier::DataPath("leaf-key.pem"))));
    o.echo = true;
  }
  relay = ASSERT_VALUE(testkit::FakeRelay::Start(o));

  scene = trust.CompanionTrustWithRelay(
      webSocket ? cspcarrier::testing::LoopbackEndpoint(
                      cspconnectioninfo::kServiceRelay, cspconnectioninfo::kCarrierWSS,
                      relay->Port(), cspcarrier::testing::PrivateProfile("relay.test"))
                : cspcarrier::testing::LoopbackEndpoint(cspconnectioninfo::kServiceRelay, "",
                                                        relay->Port(), std::nullopt),
      nowMS, base::Duration(base::SystemContinuousClock().Now().Nanos()),
      {registry.Bundle(), registry.Endpoint(),
       std::string(testkit::FakeRegistry::kPreferredKeyName)});

  LocalPackageConfig config;
  config.Gate = &gate;
  config.Root = packageDir.path();
  config.Passphrase = "correct horse battery staple";
  config.CreateVault = true;
  localPackageServices services;
  services.newContinuous = [clock = clock]() -> base::Result<std::shared_ptr<continuous::Clock>> {
    return clock;
  };
  pkg = ASSERT_VALUE(openLocalPackage(nullptr, std::move(config), std::move(services)));
  ASSERT_NO_FATAL_FAILURE(StoreCompanion());
  // Registry time, bound with bounds a test may move.
  ASSERT_FALSE(pkg->registryTime()->bind(
      base::Context::Background(),
      {[this]() -> base::Result<cspregistryv2::registryTimeBounds> {
         const std::uint64_t now =
             std::uint64_t(*base::SystemWallClock().Now().UnixMillis() + registryAheadMS.load());
         return cspregistryv2::registryTimeBounds{AtMS(now - 20), AtMS(now + 20)};
       },
       [](const base::Context&) { return base::Error(); }},
      registry.Endpoint().EndpointID.view()));

  ASSERT_TRUE(pkg->trustStore().InstallProducerVerified(scene.Issuer.Trust));
  ASSERT_TRUE(pkg->trustStore().InstallVerified(scene.Trust));
  client = ASSERT_VALUE(cspregistryv2::NewAuthenticatedConnectionClient(
      scene.Connection, std::make_shared<const cspregistrytrust::Store>(pkg->trustStore()),
      scene.Trust));
  owner->SetRegistryClient(client);

  // The issuance recorded under a lease, as preparation leaves it.
  auto sample = ASSERT_VALUE(pkg->issuance().sample());
  projection = ASSERT_VALUE(scene.Connection.IssuanceSnapshotAt(scene.Trust, sample.wall,
                                                                base::Duration(sample.continuous)));
  {
    std::lock_guard lock(*pkg->authority());
    lease = ASSERT_VALUE(pkg->issuance().prepareProjectedIssuanceLocked(projection)).lease;
  }
  release = ASSERT_VALUE(cspcompanionrecords::PackagedProductRelease(base::SystemWallClock().Now()))
                .Release;
}

void ProductRelaySceneTest::TearDown() {
  if (pkg) {
    EXPECT_FALSE(pkg->Close());
  }
  embeddedScope.reset();
}

std::shared_ptr<cspcompanionrecords::activeProductConnection>
ProductRelaySceneTest::SceneConnection() const {
  auto c = std::make_shared<cspcompanionrecords::activeProductConnection>();
  c->lease = lease;
  c->connection = scene.Connection;
  c->trust = scene.Trust;
  c->postJoin = owner;
  c->productRelease = release;
  return c;
}

std::shared_ptr<cspcompanionrecords::activeProductConnection> ProductRelaySceneTest::Ready() {
  auto c = SceneConnection();
  EXPECT_FALSE(pkg->installProductConnection(c, current));
  EXPECT_TRUE(pkg->claimProductConnectionForRun());
  c->ready = true;  // as the run marks it
  auto media = pkg->newProductMediaOwner(c, scene.Issuer.Companion);
  EXPECT_TRUE(media) << testkit::ErrorOf(media);
  if (media) c->media = *media;
  current = c;
  return c;
}

void ProductRelaySceneTest::StoreCompanion() {
  const cspidentity::Binding& companion = scene.Issuer.Companion;
  base::ScriptedRandom seed(trust.Key(scene.Issuer.CompanionKey).privateKey.view().first(32));
  auto stored = ASSERT_VALUE(cspcompanionrecords::EnsureCompanionIdentity(
      pkg->vault(), pkg->authority().get(), companion.Realm, companion.PublicID,
      displayName.empty() ? companion.DisplayName : displayName, &seed,
      [&] { return AtMS(companion.RegisteredAtMS); }));
  ASSERT_EQ(stored.Equal(companion), displayName.empty());
}

}  // namespace csplocalpackage::testing_util
