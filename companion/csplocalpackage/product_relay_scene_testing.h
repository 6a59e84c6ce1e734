// The scene of the product relay tests: the fake registry and the fake
// relay (product mode, bound acknowledgement) on loopback, the companion's
// connection information naming both (CompanionTrustWithRelay), a package
// holding that companion as its identity with its Registry time bound, the
// connection's trust installed and its issuance recorded under a lease.
// Tests only.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/wall_time.h"
#include "companion/cspcompanionrecords/active_product_connection.h"
#include "companion/cspcompanionruntime/testing/embedded_product_values.h"
#include "companion/cspfeature/gate.h"
#include "companion/csplocalpackage/local_package.h"
#include "companion/internal/platform/scratch_dir.h"
#include "mediaworker/continuous/clock.h"
#include "testkit/fake_post_join_owner.h"
#include "testkit/fake_registry.h"
#include "testkit/fake_relay.h"
#include "testkit/trust_factory.h"

namespace csplocalpackage::testing_util {

// The system's continuous clock with a hook a test arms: it runs once, at
// the next reading.
class HookedClock final : public continuous::Clock {
 public:
  base::Result<std::int64_t> Now() override;
  void Arm(std::function<void()> hook);

 private:
  std::mutex mu_;
  std::function<void()> hook_;
};

class ProductRelaySceneTest : public ::testing::Test {
 protected:
  ProductRelaySceneTest();
  // A scene whose registry runs with `options` (HTTPS and the media mode).
  explicit ProductRelaySceneTest(testkit::FakeRegistryOptions options);
  ~ProductRelaySceneTest() override;

  // A fixture's own relay options, before the carrier's.
  virtual void ConfigureRelay(testkit::FakeRelayOptions&) {}

  void SetUp() override;
  void TearDown() override;

  static base::WallTime AtMS(std::uint64_t ms) {
    return base::WallTime::FromUnixMillis(std::int64_t(ms));
  }

  // The scene's connection as preparation leaves it: its lease, document,
  // trust, post-join owner and product release; not yet installed.
  std::shared_ptr<cspcompanionrecords::activeProductConnection> SceneConnection() const;

  // A running, ready connection of the scene's trust holding its media owner.
  std::shared_ptr<cspcompanionrecords::activeProductConnection> Ready();

  void StoreCompanion();

  // The account authorities of the embedded profile; set before SetUp.
  std::vector<cspidentity::AccountAuthorityEntry> embeddedAuthorities;
  // How far Registry time runs ahead of the system clock.
  std::atomic<std::int64_t> registryAheadMS{0};
  std::string displayName;  // the package identity's, when not the companion's
  bool webSocket = false;   // the relay's carrier: plain TCP, or TLS and a WebSocket
  testkit::TrustFactory trust;
  testkit::TrustFactory::EmbeddedTrustTexts embedded;
  std::optional<cspcompanionruntime::testing::ScopedEmbeddedProductValues> embeddedScope;
  testkit::FakeRegistry registry;
  std::uint64_t nowMS = 0;
  std::unique_ptr<testkit::FakeRelay> relay;
  testkit::TrustFactory::CompanionRelayTrust scene;
  std::shared_ptr<HookedClock> clock = std::make_shared<HookedClock>();
  platform::ScratchDir packageDir;
  cspfeature::Gate gate{cspfeature::kMutationModeLocal};
  std::unique_ptr<LocalPackage> pkg;
  std::shared_ptr<cspregistryv2::Client> client;
  std::shared_ptr<testkit::FakePostJoinOwner> owner =
      std::make_shared<testkit::FakePostJoinOwner>();
  cspconnectioninfo::IssuanceSnapshot projection;
  cspcompanionrecords::activeIssuanceLease lease;
  cspproductrelease::Verified release;
  std::shared_ptr<cspcompanionrecords::activeProductConnection>
      current;  // the last Ready() connection
};

}  // namespace csplocalpackage::testing_util
