#include "companion/csplocalpackage/product_connection_preparation_testing.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include "base/clock.h"
#include "base/testing/scripted_random.h"
#include "cmake/test_source_root.h"
#include "companion/cspcarrier/cspcarrier_testing.h"
#include "companion/cspcompanionrecords/companion_identity.h"
#include "companion/cspcompanionrecords/connection_info_publication.h"
#include "companion/cspcompanionrecords/embedded_product_trust.h"
#include "companion/cspcompanionruntime/testing/embedded_product_values.h"
#include "companion/cspfeature/gate.h"
#include "companion/csplocalpackage/local_package.h"
#include "companion/csplocalpackage/local_package_open.h"
#include "companion/internal/platform/scratch_dir.h"
#include "testkit/error_assert.h"
#include "testkit/fake_registry.h"
#include "testkit/trust_factory.h"

namespace csplocalpackage::testing_util {

ProductConnectionPreparationTest::ProductConnectionPreparationTest() = default;

ProductConnectionPreparationTest::~ProductConnectionPreparationTest() = default;

void ProductConnectionPreparationTest::SetUp() {
  ASSERT_FALSE(registry.Start());
  nowMS = std::uint64_t(ASSERT_VALUE(base::SystemWallClock().Now().UnixMillis()));
  // Issued a minute ago, so that the set's roots hold now.
  const std::uint64_t issued = nowMS / 1000 * 1000 - 60000;
  embedded = trust.FakeRegistryEmbeddedTrust(registry.Endpoint(), registry.Bundle(), issued);
  embeddedScope.emplace(cspproducttrust::EmbeddedProductValues{
      embedded.Profile, embedded.BuildID, embedded.Channel, embedded.ManifestEnvelope,
      embedded.BundleEnvelope, embedded.RegistryEndpointID, embedded.ReleaseClaim,
      embedded.ReleaseManifestSHA256, true});
  companion =
      trust.Identity("companion-a", "companion", "test.realm", 123456789, "Front desk", 1, issued);
  bootstrap = ASSERT_VALUE(cspcompanionrecords::loadEmbeddedProducerTrust(AtMS(nowMS), companion));
  node = {Relay(kRelayPort), base::ToBytes(bootstrap.ManifestSHA256())};
  node.issuedAtMS = nowMS - 30000;
  node.expiresAtMS = bootstrap.MaximumStatementExpiryMS();
  registry.SetSecurityNode(node);
  ASSERT_NO_FATAL_FAILURE(Open());
}

void ProductConnectionPreparationTest::TearDown() {
  if (pkg) {
    EXPECT_FALSE(pkg->Close());
  }
  embeddedScope.reset();
}

cspconnectioninfo::FixedServiceEndpoint ProductConnectionPreparationTest::Relay(
    std::uint64_t port) {
  return cspcarrier::testing::LoopbackEndpoint(cspconnectioninfo::kServiceRelay,
                                               cspconnectioninfo::kCarrierWSS, port,
                                               cspcarrier::testing::PrivateProfile("relay.test"));
}

void ProductConnectionPreparationTest::Open() {
  LocalPackageConfig config;
  config.Gate = &gate;
  config.Root = packageDir.path();
  config.Passphrase = "correct horse battery staple";
  config.CreateVault = true;
  pkg = ASSERT_VALUE(openLocalPackage(nullptr, std::move(config)));
  base::ScriptedRandom seed(trust.Key("companion-a").privateKey.view().first(32));
  auto stored = ASSERT_VALUE(cspcompanionrecords::EnsureCompanionIdentity(
      pkg->vault(), pkg->authority().get(), companion.Realm, companion.PublicID,
      companion.DisplayName, &seed, [&] { return AtMS(companion.RegisteredAtMS); }));
  ASSERT_TRUE(stored.Equal(companion));
}

void ProductConnectionPreparationTest::Reopen() {
  ASSERT_FALSE(pkg->Close());
  pkg.reset();
  ASSERT_NO_FATAL_FAILURE(Open());
}

base::Result<cspcompanionrecords::ConnectionInfoPublication>
ProductConnectionPreparationTest::Prepare() {
  return pkg->PrepareProductConnection(base::Context::Background());
}

std::shared_ptr<cspcompanionrecords::activeProductConnection>
ProductConnectionPreparationTest::RunReady() {
  auto running = pkg->claimProductConnectionForRun();
  EXPECT_TRUE(running);
  if (!running) return nullptr;
  EXPECT_FALSE(pkg->markProductConnectionReady(*running));
  return *running;
}

}  // namespace csplocalpackage::testing_util
