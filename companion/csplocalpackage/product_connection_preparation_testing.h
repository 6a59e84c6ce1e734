// The product connection preparation scene: the fake registry on loopback
// named by the embedded product values swapped in for the test, and a
// package (a fresh process boot identity on each Open) holding the
// companion "companion-a" as its identity. Prepare() runs the real
// preparation, which leaves a current connection with its real post-join
// owner. Tests only.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include "base/clock.h"
#include "base/testing/scripted_random.h"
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

class ProductConnectionPreparationTest : public ::testing::Test {
 protected:
  static constexpr std::uint64_t kRelayPort = 4433;

  static base::WallTime AtMS(std::uint64_t ms) {
    return base::WallTime::FromUnixMillis(std::int64_t(ms));
  }

  void SetUp() override {
    ASSERT_FALSE(registry.Start());
    nowMS = std::uint64_t(ASSERT_VALUE(base::SystemWallClock().Now().UnixMillis()));
    // Issued a minute ago, so that the set's roots hold now.
    const std::uint64_t issued = nowMS / 1000 * 1000 - 60000;
    embedded = trust.FakeRegistryEmbeddedTrust(registry.Endpoint(), registry.Bundle(), issued);
    embeddedScope.emplace(cspproducttrust::EmbeddedProductValues{
        embedded.Profile, embedded.BuildID, embedded.Channel, embedded.ManifestEnvelope,
        embedded.BundleEnvelope, embedded.RegistryEndpointID, embedded.ReleaseClaim,
        embedded.ReleaseManifestSHA256, true});
    companion = trust.Identity("companion-a", "companion", "test.realm", 123456789, "Front desk", 1,
                               issued);
    bootstrap =
        ASSERT_VALUE(cspcompanionrecords::loadEmbeddedProducerTrust(AtMS(nowMS), companion));
    node = {Relay(kRelayPort), base::ToBytes(bootstrap.ManifestSHA256())};
    node.issuedAtMS = nowMS - 30000;
    node.expiresAtMS = bootstrap.MaximumStatementExpiryMS();
    registry.SetSecurityNode(node);
    ASSERT_NO_FATAL_FAILURE(Open());
  }
  void TearDown() override {
    if (pkg) {
      EXPECT_FALSE(pkg->Close());
    }
    embeddedScope.reset();
  }

  static cspconnectioninfo::FixedServiceEndpoint Relay(std::uint64_t port) {
    return cspcarrier::testing::LoopbackEndpoint(cspconnectioninfo::kServiceRelay,
                                                 cspconnectioninfo::kCarrierWSS, port,
                                                 cspcarrier::testing::PrivateProfile("relay.test"));
  }

  // Opens the package (a new process boot identity each time) holding the
  // companion as its identity.
  void Open() {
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
  void Reopen() {
    ASSERT_FALSE(pkg->Close());
    pkg.reset();
    ASSERT_NO_FATAL_FAILURE(Open());
  }

  base::Result<cspcompanionrecords::ConnectionInfoPublication> Prepare() {
    return pkg->PrepareProductConnection(base::Context::Background());
  }
  // A prepared connection claimed for its run and made ready.
  std::shared_ptr<cspcompanionrecords::activeProductConnection> RunReady() {
    auto running = pkg->claimProductConnectionForRun();
    EXPECT_TRUE(running);
    if (!running) return nullptr;
    EXPECT_FALSE(pkg->markProductConnectionReady(*running));
    return *running;
  }

  testkit::TrustFactory trust;
  testkit::FakeRegistry registry;
  std::uint64_t nowMS = 0;
  testkit::TrustFactory::EmbeddedTrustTexts embedded;
  std::optional<cspcompanionruntime::testing::ScopedEmbeddedProductValues> embeddedScope;
  cspidentity::Binding companion;
  cspconnectioninfo::VerifiedRegistryBootstrapTrust bootstrap;
  testkit::FakeRegistry::SecurityNode node;
  platform::ScratchDir packageDir;
  cspfeature::Gate gate{cspfeature::kMutationModeLocal};
  std::unique_ptr<LocalPackage> pkg;
};

}  // namespace csplocalpackage::testing_util
