// The open package as the post-join owner's port: what it hands out before
// a companion identity exists and Registry time was acquired, and its
// status-2 deletion over the package's own vault.
#include <gtest/gtest.h>

#include "base/clock.h"
#include "companion/cspcompanionrecords/companion_identity.h"
#include "companion/cspcompanionrecords/status2_recovery_store.h"
#include "companion/cspfeature/gate.h"
#include "companion/csplocalpackage/local_package.h"
#include "companion/internal/platform/scratch_dir.h"
#include "testkit/error_assert.h"

namespace csplocalpackage {
namespace {

TEST(LocalPackagePostJoinPort, ServesTheOwnerFromThePackagesParts) {
  platform::ScratchDir dir;
  cspfeature::Gate gate{cspfeature::kMutationModeLocal};
  LocalPackageConfig config;
  config.Gate = &gate;
  config.Root = dir.path();
  config.Passphrase = "correct horse battery staple";
  config.CreateVault = true;
  auto pkg = ASSERT_VALUE(OpenLocalPackage(std::move(config)));
  postJoinOwnerPackage& port = *pkg;

  EXPECT_TRUE(port.postJoinTrustStore().has_value());
  auto clock = port.postJoinContinuousClock();
  ASSERT_TRUE(clock);
  EXPECT_EQ(clock, pkg->issuance().continuousClock());
  auto sampled = ASSERT_VALUE(port.postJoinSampledWall());
  EXPECT_FALSE(sampled.IsZero());
  // Nothing bound Registry time yet: its lower bound is the zero time, which
  // the route set's preparation refuses as an activation time.
  EXPECT_TRUE(port.postJoinRequestNow().IsZero());
  EXPECT_ERROR(testkit::ErrorOf(port.postJoinIdentity()),
               cspcompanionrecords::ErrCompanionIdentityNotInitialized);

  const attachsupervisor::AttachmentID id(attachsupervisor::AttachmentID::Array{0xA7});
  // No record at "reconciliation_published": refused, the vault unchanged.
  EXPECT_ERROR(port.deletePostJoinStatus2Recovery(sampled, id),
               cspcompanionrecords::ErrStatus2RetirementRejected);
  EXPECT_FALSE(pkg->Close());
}

}  // namespace
}  // namespace csplocalpackage
