// Test access to the product curl host and the runtimes it is started over
// (tests only).
#include "companion/cspsessionhosts/product_curl_host_testing.h"

#include <mutex>

#include "base/clock.h"
#include "companion/attachsupervisor/companion_supervisor_testing.h"
#include "companion/attachsupervisor/supervisor_operations_testing.h"
#include "companion/cspcompanionrecords/product_curl_admissions_testing.h"
#include "companion/cspcompanionruntime/runtime.h"
#include "companion/cspcurl/persistence.h"
#include "companion/cspsessionhosts/product_curl_host.h"
#include "testkit/error_assert.h"
#include "testkit/fake_product_host.h"

namespace cspsessionhosts {

void ProductCurlHostTestPeer::SetDescriptorLifetime(ProductCurlHost& host,
                                                    std::chrono::milliseconds lifetime) {
  host.descriptorLifetime_ = lifetime;
}

namespace testing_util {

struct ProductCurlHostFixture::supervisorParts {
  cspfeature::Gate gate{cspfeature::kMutationModeLocal};
  attachsupervisor::FakeCooperativeAuthority cooperative;
  attachsupervisor::FakeStartupLoader loader;
};

ProductCurlHostFixture::ProductCurlHostFixture() : parts_(std::make_unique<supervisorParts>()) {}

ProductCurlHostFixture::~ProductCurlHostFixture() = default;

bool ProductCurlHostFixture::Real() const {
  return GetParam() == cspcompanionruntime::testing::HostRuntimeKind::kReal;
}

void ProductCurlHostFixture::StartRuntime() {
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
      &parts_->gate, attachsupervisor::StartupOrigin("local_cli"), true, persistence.get(),
      persistence.get(), 2, &parts_->cooperative, &parts_->loader, {}));
  ASSERT_FALSE(supervisor->Start());
  broker = ASSERT_VALUE(cspcurl::Broker::NewAt(std::make_shared<cspcurl::VaultPersistence>(store),
                                               Now(), supervisor->BootGeneration().bytes()));
  fake = std::make_shared<testkit::FakeProductCurlHostRuntime>();
  fake->Supervisor = supervisor;
  fake->Manager = ASSERT_VALUE(cspcurlruntime::Manager::New(broker, supervisor));
  manager = fake->Manager;
  runtime = fake;
}

void ProductCurlHostFixture::CloseRuntime() {
  if (fake) fake->CloseRuntime();
  if (real) (void)real->Close("");
}

void ProductCurlHostFixture::ReleaseRuntime() {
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

void ProductCurlHostFixture::SetRelease(cspproductrelease::Verified release,
                                        std::vector<base::Bytes> roots, base::Error err) {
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

void ProductCurlHostFixture::GiveRelease(
    const cspcompanionrecords::testing_util::ProductAdmissions& admissions) {
  SetRelease(admissions.CompanionRelease, admissions.Roots);
}

void ProductCurlHostFixture::RunAhead(std::chrono::milliseconds ahead) {
  if (fake) {
    fake->Offset = ahead;
    return;
  }
  real->setOwnerClock(
      [ahead] { return base::SystemWallClock().Now().Add(ahead).value_or(base::WallTime()); });
}

bool ProductCurlHostFixture::NothingRegistered() {
  if (!fake) return true;
  std::lock_guard lock(fake->Mu);
  return fake->Owned.empty();
}

cspcurl::LoadedCurlRecord ProductCurlHostFixture::StoredRecord(const cspcurl::AttachmentID& id) {
  auto loaded = cspcurl::VaultPersistence(store).Load(id);
  EXPECT_TRUE(loaded) << testkit::ErrorOf(loaded);
  return loaded ? *loaded : cspcurl::LoadedCurlRecord{};
}

cspcurl::Instant ProductCurlHostFixture::Now() {
  return cspcurl::Instant(std::chrono::milliseconds(*base::SystemWallClock().Now().UnixMillis()));
}

std::string RuntimeParamName(
    const ::testing::TestParamInfo<cspcompanionruntime::testing::HostRuntimeKind>& info) {
  return cspcompanionruntime::testing::HostRuntimeName(info.param);
}

}  // namespace testing_util

}  // namespace cspsessionhosts
