// Closing the portable package: the close order, a second close, the own
// and the shared runtime, and a run directory left by a killed process.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "companion/cspcompanionrecords/package_registry_time.h"
#include "companion/cspcompanionrecords/portable_root.h"
#include "companion/cspcompanionrecords/settings_record.h"
#include "companion/cspcompanionruntime/runtime.h"
#include "companion/cspfeature/gate.h"
#include "companion/csplocalpackage/local_package.h"
#include "companion/csplocalpackage/local_package_open.h"
#include "companion/csplocalpackage/local_package_testing.h"
#include "companion/cspsessionhosts/product_curl_host.h"
#include "companion/cspsessionhosts/session_host_runtime.h"
#include "companion/internal/platform/scratch_dir.h"
#include "testkit/error_assert.h"
#include "testkit/killed_child.h"

namespace csplocalpackage {
namespace {

namespace fs = std::filesystem;

using testing_util::kPassphrase;
using testing_util::LocalPackageTest;
using testing_util::Make;
using testing_util::RunDirectories;

constexpr const char* kKillEnv = "QS_LOCAL_PACKAGE_KILL";

// Records, when the runtime closes it, what was still there.
class RecordingOwner final : public cspsessionhosts::RuntimeOwned {
 public:
  RecordingOwner(const LocalPackage* pkg, std::string runRoot)
      : pkg_(pkg), runRoot_(std::move(runRoot)) {}
  void closeRuntime() override {
    ++closes;
    if (pkg_ != nullptr) {
      vaultOpen = pkg_->vault().GetChecked(cspcompanionrecords::settingsRecordID()).has_value();
      runRootPresent = fs::exists(runRoot_);
    }
  }
  std::atomic<int> closes{0};
  bool vaultOpen = false;
  bool runRootPresent = false;

 private:
  const LocalPackage* pkg_;
  std::string runRoot_;
};

TEST_F(LocalPackageTest, CloseStopsTheRuntimeBeforeTheVaultAndTheRunDirectory) {
  ASSERT_NO_FATAL_FAILURE(CreatePackage());
  auto pkg = ASSERT_VALUE(openLocalPackage(nullptr, Config(), Watched()));
  auto owner = std::make_shared<RecordingOwner>(pkg.get(), pkg->RunRoot());
  ASSERT_FALSE(pkg->runtime()->registerOwned(owner));
  EXPECT_RESULT_ERROR(pkg->RegistryTime(), cspcompanionrecords::ErrRegistryTimeNotAcquired);
  // An own runtime runs on Registry time, here still the coarse time.
  EXPECT_EQ(ASSERT_VALUE(pkg->MaintenanceTime()).IsZero(), false);
  const std::string runRoot = pkg->RunRoot();
  ASSERT_FALSE(pkg->Close());
  EXPECT_EQ(owner->closes.load(), 1);
  EXPECT_TRUE(owner->vaultOpen);
  EXPECT_TRUE(owner->runRootPresent);
  EXPECT_TRUE(tickerGone->Notified());
  EXPECT_FALSE(pkg->vault().GetChecked(cspcompanionrecords::settingsRecordID()).has_value());
  EXPECT_FALSE(fs::exists(runRoot));
  EXPECT_RESULT_ERROR(pkg->MaintenanceTime(), cspsessionhosts::ErrMaintenanceTime);
  EXPECT_RESULT_ERROR(pkg->RegistryTime(), cspcompanionrecords::ErrRegistryTimeNotAcquired);
}

TEST_F(LocalPackageTest, ASecondCloseReturnsTheFirstsError) {
  ASSERT_NO_FATAL_FAILURE(CreatePackage());
  auto pkg = ASSERT_VALUE(OpenLocalPackage(Config()));
  // Something put a file where the run directory was.
  fs::remove_all(pkg->RunRoot());
  std::ofstream(pkg->RunRoot()) << "x";
  base::Error first = pkg->Close();
  EXPECT_ERROR(first, cspcompanionrecords::ErrRunCleanupTarget);
  EXPECT_ERROR(pkg->Close(), cspcompanionrecords::ErrRunCleanupTarget);
  ASSERT_NO_FATAL_FAILURE(ExpectVaultClosed());  // every step still ran
}

TEST_F(LocalPackageTest, AnOwnRuntimeReadsTheEmbeddedRelease) {
  ASSERT_NO_FATAL_FAILURE(CreatePackage());
  auto pkg = ASSERT_VALUE(OpenLocalPackage(Config()));
  // The test build's embedded release, at the trust factory's issue time.
  const auto issued = base::WallTime::FromUnixMillis(1767225600000);
  auto release = ASSERT_VALUE(pkg->runtime()->packagedProductRelease(issued));
  EXPECT_EQ(release.Release.Product(), "qs-companion");
  ASSERT_EQ(release.Roots.size(), 1u);
  EXPECT_EQ(release.Roots[0].size(), 32u);
  EXPECT_FALSE(pkg->runtime()->packagedProductRelease(base::WallTime()));
  ASSERT_FALSE(pkg->Close());
}

TEST_F(LocalPackageTest, APackageOnASharedRuntimeLeavesItOpen) {
  ASSERT_NO_FATAL_FAILURE(CreatePackage());
  auto parent = ASSERT_VALUE(OpenLocalPackage(Config()));
  platform::ScratchDir other;
  auto childConfig = Config(true);
  childConfig.Root = other.path();
  auto child = ASSERT_VALUE(openLocalPackage(parent->runtime(), std::move(childConfig)));
  EXPECT_TRUE(child->sharedRuntime());
  EXPECT_EQ(child->runtime(), parent->runtime());
  ASSERT_FALSE(child->Close());
  // The child neither closed nor re-clocked it: it still runs on the
  // parent's Registry time, not on the child's stopped one.
  EXPECT_FALSE(ASSERT_VALUE(parent->MaintenanceTime()).IsZero());
  auto owner = std::make_shared<RecordingOwner>(nullptr, "");
  EXPECT_FALSE(parent->runtime()->registerOwned(owner));
  EXPECT_EQ(owner->closes.load(), 0);
  ASSERT_FALSE(parent->Close());
  EXPECT_EQ(owner->closes.load(), 1);
}

[[noreturn]] void Die() {
  std::fflush(nullptr);
  ::kill(::getpid(), SIGKILL);
  std::abort();
}

// The child's half: opens the package given by the environment and dies
// with it open.
TEST(LocalPackageKill, Child) {
  const char* root = std::getenv(kKillEnv);
  if (root == nullptr)
    GTEST_SKIP() << "run by LocalPackageTest.ARunDirectoryLeftByAKilledProcessGoesAtTheNextOpen";
  cspfeature::Gate gate(cspfeature::kMutationModeLocal);
  auto pkg = OpenLocalPackage(Make(&gate, root, std::string(kPassphrase)));
  if (!pkg) std::_Exit(3);
  Die();
}

TEST_F(LocalPackageTest, ARunDirectoryLeftByAKilledProcessGoesAtTheNextOpen) {
  ASSERT_NO_FATAL_FAILURE(CreatePackage());
  ASSERT_TRUE(testkit::RunTestKilledInChild("LocalPackageKill.Child", kKillEnv, root));
  const auto left = RunDirectories(root);
  ASSERT_EQ(left.size(), 1u);
  auto pkg = ASSERT_VALUE(OpenLocalPackage(Config()));
  EXPECT_EQ(RunDirectories(root), std::vector<std::string>{pkg->RunRoot()});
  EXPECT_NE(pkg->RunRoot(), left.front());
  ASSERT_FALSE(pkg->Close());
}

}  // namespace
}  // namespace csplocalpackage
