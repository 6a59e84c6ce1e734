// Test access to the product curl host (tests only).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "base/clock.h"
#include "companion/attachsupervisor/companion_supervisor_testing.h"
#include "companion/attachsupervisor/supervisor_operations_testing.h"
#include "companion/cspcompanionruntime/product_curl_host.h"
#include "companion/cspcompanionruntime/product_curl_testing.h"
#include "companion/cspcurl/persistence.h"
#include "companion/cspsupervisor/vault_persistence_testing.h"
#include "testkit/error_assert.h"
#include "testkit/fake_local_gui.h"
#include "testkit/fake_product_host.h"
#include "testkit/fake_product_runtime.h"

namespace cspcompanionruntime {

class ProductCurlHostTestPeer {
 public:
  // How long descriptors issued from now on may be redeemed.
  static void SetDescriptorLifetime(ProductCurlHost& host, std::chrono::milliseconds lifetime) {
    host.descriptorLifetime_ = lifetime;
  }
};

namespace testing_util {

// A vault, a started supervisor and a curl broker and manager on it, handed
// to a fake host runtime: what a product curl host is started over.
class ProductCurlHostFixture : public cspsupervisor::testing_util::VaultTest {
 protected:
  void StartRuntime() {
    ASSERT_NO_FATAL_FAILURE(VaultTest::SetUp());
    supervisor = ASSERT_VALUE(attachsupervisor::CompanionSupervisor::New(
        &gate, attachsupervisor::StartupOrigin("local_cli"), true, persistence.get(),
        persistence.get(), 2, &cooperative, &loader, {}));
    ASSERT_FALSE(supervisor->Start());
    broker = ASSERT_VALUE(cspcurl::Broker::NewAt(std::make_shared<cspcurl::VaultPersistence>(store),
                                                 Now(), supervisor->BootGeneration().bytes()));
    runtime->Supervisor = supervisor;
    runtime->Manager = ASSERT_VALUE(cspcurlruntime::Manager::New(broker, supervisor));
  }
  // After the host and the runtime are closed.
  void ReleaseRuntime() {
    runtime.reset();
    broker.reset();
    if (supervisor) (void)supervisor->EmergencyStop("test_end");
    supervisor.reset();
    VaultTest::TearDown();
  }

  static cspcurl::Instant Now() {
    return cspcurl::Instant(std::chrono::milliseconds(*base::SystemWallClock().Now().UnixMillis()));
  }

  cspfeature::Gate gate{cspfeature::kMutationModeLocal};
  attachsupervisor::FakeCooperativeAuthority cooperative;
  attachsupervisor::FakeStartupLoader loader;
  std::shared_ptr<attachsupervisor::CompanionSupervisor> supervisor;
  std::shared_ptr<cspcurl::Broker> broker;
  std::shared_ptr<testkit::FakeProductCurlHostRuntime> runtime =
      std::make_shared<testkit::FakeProductCurlHostRuntime>();
  testkit::FakeConsentBuilders builders;
  testkit::FakeLocalGUI gui;
  RecordingCallers callers;
};

}  // namespace testing_util

}  // namespace cspcompanionruntime
