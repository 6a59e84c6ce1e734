// The sealed Mobile product process with the fake Registry scene. Tests only.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/testing/scripted_random.h"
#include "companion/cmd/qs-companion/mobilehost/mobile_sealed_process.h"
#include "companion/cspcompanionrecords/settings_record.h"
#include "companion/cspfeature/gate.h"
#include "companion/csplocalpackage/mobile_companion_product.h"
#include "companion/csplocalpackage/product_connection_preparation_testing.h"
#include "companion/internal/platform/scratch_dir.h"
#include "testkit/error_assert.h"
#include "testkit/fake_mobile_owner_control.h"
#include "testkit/fake_mobile_product_lane.h"
#include "testkit/fake_packaged_release.h"

namespace mobilehost::testing_util {

// The sealed process with the fake Registry scene: the process opens on a vault
// that already holds the scene's companion, so its Registry answers the offers.
class SealedMobileProcessRegistryTest
    : public csplocalpackage::testing_util::ProductConnectionPreparationTest {
 protected:
  void SetUp() override {
    ProductConnectionPreparationTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_NO_FATAL_FAILURE(MakeVault());
    sealedMobileProcessSettings s;
    s.root = root.path();
    s.vaultPassphrase = kPassphrase;
    s.realm = companion.Realm.text();
    s.displayName = companion.DisplayName;
    s.sessionID = "phone-session.1";
    s.controlEpoch.fill(0x5A);
    s.nativeManifest = std::string(QS_TEST_RUNTIME_DIR) + "/QS_NATIVE_RUNTIME.json";
    s.lane = lane;
    s.release = release;
    process = ASSERT_VALUE(openSealedMobileProductProcess(std::move(s)));
  }
  void TearDown() override {
    if (process) {
      EXPECT_FALSE(process->close());
    }
    ProductConnectionPreparationTest::TearDown();
  }
  // The vault of an earlier run holding the scene's companion.
  void MakeVault() {
    cspfeature::Gate vaultGate(cspfeature::kMutationModeLocal);
    csplocalpackage::MobileCompanionPackageSettings p;
    p.Gate = &vaultGate;
    p.Root = root.path();
    p.Passphrase = kPassphrase;
    p.CreateVault = true;
    cspcompanionrecords::Settings settings = cspcompanionrecords::DefaultSettings();
    settings.KeepWaiting = true;
    settings.CooperativePilot = true;
    settings.MaximumAttachments = 3;
    p.InitialSettings = settings;
    cspcompanionrecords::MobileControlEpoch epoch;
    epoch.fill(0x11);
    auto control = std::make_shared<testkit::FakeMobileOwnerControl>();
    auto sealed = ASSERT_VALUE(
        csplocalpackage::NewMobileCompanionProductConfig(p, "earlier.run", epoch, control));
    auto product = ASSERT_VALUE(csplocalpackage::OpenMobileCompanionProduct(sealed));
    base::ScriptedRandom seed(trust.Key("companion-a").privateKey.view().first(32));
    ASSERT_VALUE(product->EnsureCompanionIdentity(
        {companion.Realm, companion.PublicID, companion.DisplayName, &seed,
         [&] { return AtMS(companion.RegisteredAtMS); }}));
    EXPECT_FALSE(product->Close());
  }

  static constexpr std::string_view kPassphrase = "AbCdEfGhIjKlMnOpQrStUvWxYz0123456789-_abcde";
  platform::ScratchDir root;
  std::shared_ptr<testkit::FakeMobileProductLane> lane =
      std::make_shared<testkit::FakeMobileProductLane>();
  std::shared_ptr<testkit::FakePackagedProductRelease> release =
      std::make_shared<testkit::FakePackagedProductRelease>(trust, "manufacturer", 3);
  std::shared_ptr<sealedMobileProductProcess> process;
};

}  // namespace mobilehost::testing_util
