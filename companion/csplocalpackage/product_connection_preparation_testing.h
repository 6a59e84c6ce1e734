// The product connection preparation scene: the fake registry on loopback
// named by the embedded product values swapped in for the test, and a
// package (a fresh process boot identity on each Open) holding the
// companion "companion-a" as its identity. Prepare() runs the real
// preparation, which leaves a current connection with its real post-join
// owner. Tests only.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>

#include "base/error.h"
#include "base/wall_time.h"
#include "companion/cspcompanionrecords/active_product_connection.h"
#include "companion/cspcompanionrecords/connection_info_publication.h"
#include "companion/cspcompanionruntime/testing/embedded_product_values.h"
#include "companion/cspconnectioninfo/bootstrap_trust.h"
#include "companion/cspfeature/gate.h"
#include "companion/cspidentity/binding.h"
#include "companion/csplocalpackage/local_package.h"
#include "companion/internal/platform/scratch_dir.h"
#include "testkit/fake_registry.h"
#include "testkit/trust_factory.h"

namespace csplocalpackage::testing_util {

class ProductConnectionPreparationTest : public ::testing::Test {
 protected:
  static constexpr std::uint64_t kRelayPort = 4433;

  ProductConnectionPreparationTest();
  ~ProductConnectionPreparationTest() override;

  static base::WallTime AtMS(std::uint64_t ms) {
    return base::WallTime::FromUnixMillis(std::int64_t(ms));
  }

  void SetUp() override;
  void TearDown() override;

  static cspconnectioninfo::FixedServiceEndpoint Relay(std::uint64_t port);

  // Opens the package (a new process boot identity each time) holding the
  // companion as its identity.
  void Open();
  void Reopen();

  base::Result<cspcompanionrecords::ConnectionInfoPublication> Prepare();
  // A prepared connection claimed for its run and made ready.
  std::shared_ptr<cspcompanionrecords::activeProductConnection> RunReady();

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
