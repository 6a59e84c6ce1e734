// Test access to the product curl host and the runtimes it is started over
// (tests only).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "companion/attachsupervisor/companion_supervisor_testing.h"
#include "companion/attachsupervisor/supervisor_operations_testing.h"
#include "companion/cspcompanionrecords/product_curl_admissions_testing.h"
#include "companion/cspcompanionruntime/host_runtime_testing.h"
#include "companion/cspcompanionruntime/runtime.h"
#include "companion/cspcurl/persistence.h"
#include "companion/cspsessionhosts/maintenance_grant.h"
#include "companion/cspsessionhosts/product_curl_host.h"
#include "companion/cspsessionhosts/product_curl_testing.h"
#include "companion/cspsupervisor/vault_persistence_testing.h"
#include "testkit/error_assert.h"
#include "testkit/fake_local_gui.h"
#include "testkit/fake_product_host.h"
#include "testkit/fake_product_runtime.h"

namespace cspsessionhosts {

class ProductCurlHostTestPeer {
 public:
  // How long descriptors issued from now on may be redeemed.
  static void SetDescriptorLifetime(ProductCurlHost& host, std::chrono::milliseconds lifetime) {
    host.descriptorLifetime_ = lifetime;
  }
};

namespace testing_util {

// A vault and a started supervisor with a curl manager on it, behind the
// runtime port a product curl host is started over: the testkit fake (its
// own supervisor, broker and manager) or the real Runtime (its own, over the
// same vault). The kind is the test's parameter.
class ProductCurlHostFixture
    : public cspsupervisor::testing_util::VaultTest,
      public ::testing::WithParamInterface<cspcompanionruntime::testing::HostRuntimeKind> {
 protected:
  bool Real() const { return GetParam() == cspcompanionruntime::testing::HostRuntimeKind::kReal; }

  void StartRuntime() {
    ASSERT_NO_FATAL_FAILURE(VaultTest::SetUp());
    if (Real()) {
      auto started = ASSERT_VALUE(cspcompanionruntime::testing::StartHostRuntime(
          cspcompanionruntime::testing::HostRuntimeKind::kReal,
          {.MaximumAttachments = 2, .CooperativePilot = true, .Revision = 1}, store, nullptr,
          base::SystemContinuousClock(), base::SystemWallClock()));
      real = std::dynamic_pointer_cast<cspcompanionruntime::Runtime>(started.runtime);
      ASSERT_NE(real, nullptr);
      runtime = real;
      supervisor = real->supervisor();
      manager = ASSERT_VALUE(real->NewCurlManager());
      return;
    }
    supervisor = ASSERT_VALUE(attachsupervisor::CompanionSupervisor::New(
        &gate, attachsupervisor::StartupOrigin("local_cli"), true, persistence.get(),
        persistence.get(), 2, &cooperative, &loader, {}));
    ASSERT_FALSE(supervisor->Start());
    broker = ASSERT_VALUE(cspcurl::Broker::NewAt(std::make_shared<cspcurl::VaultPersistence>(store),
                                                 Now(), supervisor->BootGeneration().bytes()));
    fake = std::make_shared<testkit::FakeProductCurlHostRuntime>();
    fake->Supervisor = supervisor;
    fake->Manager = ASSERT_VALUE(cspcurlruntime::Manager::New(broker, supervisor));
    manager = fake->Manager;
    runtime = fake;
  }
  // Closes what was registered with the runtime, newest first.
  void CloseRuntime() {
    if (fake) fake->CloseRuntime();
    if (real) (void)real->Close("");
  }
  // After the host is closed.
  void ReleaseRuntime() {
    CloseRuntime();
    runtime.reset();
    fake.reset();
    real.reset();
    manager.reset();
    broker.reset();
    if (supervisor) (void)supervisor->EmergencyStop("test_end");
    supervisor.reset();
    VaultTest::TearDown();
  }

  // What the runtime answers for the packaged release: `release` and
  // `roots`, or `err`.
  void SetRelease(cspproductrelease::Verified release, std::vector<base::Bytes> roots,
                  base::Error err = base::Error()) {
    if (fake) {
      fake->Release = std::move(release);
      fake->Roots = std::move(roots);
      fake->ReleaseError = err;
      return;
    }
    real->setPackagedProductRelease(
        [release, roots, err](base::WallTime) -> base::Result<PackagedProductRelease> {
          if (err) return base::Fail(err);
          return PackagedProductRelease{release, roots};
        });
  }
  void GiveRelease(const cspcompanionrecords::testing_util::ProductAdmissions& admissions) {
    SetRelease(admissions.CompanionRelease, admissions.Roots);
  }
  // The runtime's clock runs `ahead` of the system's.
  void RunAhead(std::chrono::milliseconds ahead) {
    if (fake) {
      fake->Offset = ahead;
      return;
    }
    real->setOwnerClock(
        [ahead] { return base::SystemWallClock().Now().Add(ahead).value_or(base::WallTime()); });
  }
  // Nothing is left registered with the runtime. The fake lists what it
  // holds; the real runtime shows it only at its close, which the owners'
  // own tests cover.
  bool NothingRegistered() {
    if (!fake) return true;
    std::lock_guard lock(fake->Mu);
    return fake->Owned.empty();
  }
  // The curl record of `id` as the vault holds it.
  cspcurl::LoadedCurlRecord StoredRecord(const cspcurl::AttachmentID& id) {
    auto loaded = cspcurl::VaultPersistence(store).Load(id);
    EXPECT_TRUE(loaded) << testkit::ErrorOf(loaded);
    return loaded ? *loaded : cspcurl::LoadedCurlRecord{};
  }

  static cspcurl::Instant Now() {
    return cspcurl::Instant(std::chrono::milliseconds(*base::SystemWallClock().Now().UnixMillis()));
  }

  cspfeature::Gate gate{cspfeature::kMutationModeLocal};
  attachsupervisor::FakeCooperativeAuthority cooperative;
  attachsupervisor::FakeStartupLoader loader;
  std::shared_ptr<attachsupervisor::CompanionSupervisor> supervisor;
  std::shared_ptr<cspcurl::Broker> broker;  // the fake's
  std::shared_ptr<cspcurlruntime::Manager> manager;
  std::shared_ptr<ProductCurlHostRuntime> runtime;
  std::shared_ptr<testkit::FakeProductCurlHostRuntime> fake;  // one of these two
  std::shared_ptr<cspcompanionruntime::Runtime> real;
  MaintenanceConsentBuilders builders;
  testkit::FakeLocalGUI gui;
  RecordingCallers callers;
};

inline const auto kBothRuntimes =
    ::testing::Values(cspcompanionruntime::testing::HostRuntimeKind::kFake,
                      cspcompanionruntime::testing::HostRuntimeKind::kReal);
inline std::string RuntimeParamName(
    const ::testing::TestParamInfo<cspcompanionruntime::testing::HostRuntimeKind>& info) {
  return cspcompanionruntime::testing::HostRuntimeName(info.param);
}

}  // namespace testing_util

}  // namespace cspsessionhosts
