// The package's ports over a real open package.
#include "companion/cspcompanionruntime/package_ports.h"

#include <gtest/gtest.h>

#include <string>

#include "companion/cspcompanionruntime/companion_identity.h"
#include "companion/cspcompanionruntime/local_package.h"
#include "companion/cspcompanionruntime/runtime.h"
#include "companion/cspfeature/gate.h"
#include "companion/internal/platform/scratch_dir.h"
#include "testkit/error_assert.h"

// Last: its function PackagedProductRelease hides the runtime's type of that name.
#include "companion/cspcompanionruntime/embedded_product_trust.h"

namespace cspcompanionruntime {
namespace {

class PackagePortsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    LocalPackageConfig config;
    config.Gate = &gate_;
    config.Root = scratch_.path();
    config.Passphrase = "correct horse battery staple";
    config.CreateVault = true;
    pkg_ = ASSERT_VALUE(OpenLocalPackage(std::move(config)));
  }
  void TearDown() override {
    if (pkg_) {
      EXPECT_FALSE(pkg_->Close());
    }
  }
  base::Result<cspidentity::Binding> CreateIdentity() {
    return EnsureCompanionIdentity(pkg_->vault(), pkg_->authority().get(),
                                   cspidentity::Realm{"test.realm"}, cspidentity::PublicID(),
                                   "Front desk");
  }

  cspfeature::Gate gate_{cspfeature::kMutationModeLocal};
  platform::ScratchDir scratch_;
  std::unique_ptr<LocalPackage> pkg_;
};

TEST_F(PackagePortsTest, CurlPackageIsThePackagesRuntimeAndIdentity) {
  packageCurlPorts curl(*pkg_);
  EXPECT_EQ(curl.runtime().get(), static_cast<ProductCurlHostRuntime*>(pkg_->runtime().get()));
  EXPECT_RESULT_ERROR(curl.companionIdentityMaterial(), ErrCompanionIdentityNotInitialized);
  const auto binding = ASSERT_VALUE(CreateIdentity());
  auto material = ASSERT_VALUE(curl.companionIdentityMaterial());
  EXPECT_TRUE(material.Binding.Equal(binding));
  EXPECT_EQ(material.PrivateKey.view().size(), 64u);
}

TEST_F(PackagePortsTest, InstallationServicesOfThePackage) {
  packageInstallationServices services(*pkg_);
  EXPECT_RESULT_ERROR(services.CompanionIdentity(), ErrCompanionIdentityNotInitialized);
  const auto binding = ASSERT_VALUE(CreateIdentity());
  EXPECT_TRUE(ASSERT_VALUE(services.CompanionIdentity()).Binding.Equal(binding));
  EXPECT_TRUE(services.RegistryTime().IsZero());  // no Registry time bound yet

  const auto issued = base::WallTime::FromUnixMillis(1767225600000);
  EXPECT_EQ(ASSERT_VALUE(services.PackagedRelease(issued)),
            ASSERT_VALUE(packagedReleaseEncoding(issued)));
  // Both read the wall clock, at which the test build's trust may be out
  // of range: the same answer either way.
  const auto expiry = services.ReleaseAuthorityExpiryMS();
  const auto embedded = packagedReleaseAuthorityExpiryMS();
  ASSERT_EQ(expiry.has_value(), embedded.has_value());
  if (expiry) {
    EXPECT_EQ(*expiry, *embedded);
  } else {
    EXPECT_EQ(expiry.error().Message(), embedded.error().Message());
  }
  EXPECT_EQ(services.NewTargetTransport().has_value(), packagedInstallationAuthority().has_value());
  EXPECT_EQ(services.InstallationProvider(), nullptr);

  // The producer use is the package's: close cancels it and waits for it.
  auto use = ASSERT_VALUE(services.BeginProducerUse(base::Context::Background()));
  EXPECT_EQ(pkg_->producer().producerUseCount(), 1);
  use.end();
  use.end();
  EXPECT_EQ(pkg_->producer().producerUseCount(), 0);
  ASSERT_FALSE(pkg_->Close());
  EXPECT_RESULT_ERROR(services.BeginProducerUse(base::Context::Background()),
                      ErrProducerRegistrationUnavailable);
  pkg_.reset();
}

}  // namespace
}  // namespace cspcompanionruntime
