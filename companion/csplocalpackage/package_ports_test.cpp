// The package's ports over a real open package.
#include "companion/csplocalpackage/package_curl_ports.h"
#include "companion/csplocalpackage/package_installation_services.h"

#include <gtest/gtest.h>

#include <string>

#include "companion/cspcompanionrecords/companion_identity.h"
#include "companion/cspcompanionrecords/embedded_product_trust.h"
#include "companion/cspcompanionruntime/runtime.h"
#include "companion/cspfeature/gate.h"
#include "companion/csplocalpackage/local_package.h"
#include "companion/internal/platform/scratch_dir.h"
#include "testkit/error_assert.h"

namespace csplocalpackage {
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
    return cspcompanionrecords::EnsureCompanionIdentity(pkg_->vault(), pkg_->authority().get(),
                                                        cspidentity::Realm{"test.realm"},
                                                        cspidentity::PublicID(), "Front desk");
  }

  cspfeature::Gate gate_{cspfeature::kMutationModeLocal};
  platform::ScratchDir scratch_;
  std::unique_ptr<LocalPackage> pkg_;
};

TEST_F(PackagePortsTest, CurlPackageIsThePackagesRuntimeAndIdentity) {
  packageCurlPorts curl(*pkg_);
  EXPECT_EQ(curl.runtime().get(),
            static_cast<cspsessionhosts::ProductCurlHostRuntime*>(pkg_->runtime().get()));
  EXPECT_RESULT_ERROR(curl.companionIdentityMaterial(),
                      cspcompanionrecords::ErrCompanionIdentityNotInitialized);
  const auto binding = ASSERT_VALUE(CreateIdentity());
  auto material = ASSERT_VALUE(curl.companionIdentityMaterial());
  EXPECT_TRUE(material.Binding.Equal(binding));
  EXPECT_EQ(material.PrivateKey.view().size(), 64u);
}

TEST_F(PackagePortsTest, InstallationServicesOfThePackage) {
  packageInstallationServices services(*pkg_);
  EXPECT_RESULT_ERROR(services.CompanionIdentity(),
                      cspcompanionrecords::ErrCompanionIdentityNotInitialized);
  const auto binding = ASSERT_VALUE(CreateIdentity());
  EXPECT_TRUE(ASSERT_VALUE(services.CompanionIdentity()).Binding.Equal(binding));
  EXPECT_TRUE(services.RegistryTime().IsZero());  // no Registry time bound yet

  const auto issued = base::WallTime::FromUnixMillis(1767225600000);
  EXPECT_EQ(ASSERT_VALUE(services.PackagedRelease(issued)),
            ASSERT_VALUE(cspcompanionrecords::packagedReleaseEncoding(issued)));
  // Both read the wall clock, at which the test build's trust may be out
  // of range: the same answer either way.
  const auto expiry = services.ReleaseAuthorityExpiryMS();
  const auto embedded = cspcompanionrecords::packagedReleaseAuthorityExpiryMS();
  ASSERT_EQ(expiry.has_value(), embedded.has_value());
  if (expiry) {
    EXPECT_EQ(*expiry, *embedded);
  } else {
    EXPECT_EQ(expiry.error().Message(), embedded.error().Message());
  }
  EXPECT_EQ(services.NewTargetTransport().has_value(),
            cspcompanionrecords::packagedInstallationAuthority().has_value());
  EXPECT_EQ(services.InstallationProvider(), nullptr);

  // The producer use is the package's: close cancels it and waits for it.
  auto use = ASSERT_VALUE(services.BeginProducerUse(base::Context::Background()));
  EXPECT_EQ(pkg_->producer().producerUseCount(), 1);
  use.end();
  use.end();
  EXPECT_EQ(pkg_->producer().producerUseCount(), 0);
  ASSERT_FALSE(pkg_->Close());
  EXPECT_RESULT_ERROR(services.BeginProducerUse(base::Context::Background()),
                      cspcompanionrecords::ErrProducerRegistrationUnavailable);
  pkg_.reset();
}

}  // namespace
}  // namespace csplocalpackage
