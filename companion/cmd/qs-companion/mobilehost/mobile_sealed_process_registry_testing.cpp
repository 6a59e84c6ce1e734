#include "companion/cmd/qs-companion/mobilehost/mobile_sealed_process_registry_testing.h"

#include <string>
#include <utility>

#include "base/testing/scripted_random.h"
#include "companion/cspcompanionrecords/settings_record.h"
#include "companion/cspfeature/gate.h"
#include "companion/csplocalpackage/mobile_companion_product.h"
#include "testkit/error_assert.h"
#include "testkit/fake_mobile_owner_control.h"
#include "testkit/fake_mobile_product_lane.h"
#include "testkit/fake_packaged_release.h"

namespace mobilehost::testing_util {

SealedMobileProcessRegistryTest::SealedMobileProcessRegistryTest()
    : lane(std::make_shared<testkit::FakeMobileProductLane>()),
      release(std::make_shared<testkit::FakePackagedProductRelease>(trust, "manufacturer", 3)) {}

SealedMobileProcessRegistryTest::~SealedMobileProcessRegistryTest() = default;

void SealedMobileProcessRegistryTest::SetUp() {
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

void SealedMobileProcessRegistryTest::TearDown() {
  if (process) {
    EXPECT_FALSE(process->close());
  }
  ProductConnectionPreparationTest::TearDown();
}

void SealedMobileProcessRegistryTest::MakeVault() {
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

}  // namespace mobilehost::testing_util
