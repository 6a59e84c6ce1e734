#include "companion/cmd/qs-companion/mobilehost/mobile_sealed_process_testing.h"

#include "testkit/error_assert.h"
#include "testkit/fake_mobile_product_lane.h"
#include "testkit/fake_packaged_release.h"
#include "testkit/issued_route_services.h"

namespace mobilehost::testing_util {

SealedMobileProcessTest::SealedMobileProcessTest()
    : release(std::make_shared<testkit::FakePackagedProductRelease>(trust, "manufacturer", 3)),
      lane(std::make_shared<testkit::FakeMobileProductLane>()),
      continuous(std::make_shared<testkit::SharedContinuousClock>(manual)) {}

SealedMobileProcessTest::~SealedMobileProcessTest() = default;

void SealedMobileProcessTest::TearDown() {
  if (process) {
    EXPECT_FALSE(process->close());
  }
}

sealedMobileProcessSettings SealedMobileProcessTest::Settings() {
  sealedMobileProcessSettings s;
  s.root = root.path();
  s.vaultPassphrase = "AbCdEfGhIjKlMnOpQrStUvWxYz0123456789-_abcde";
  s.realm = "test.realm";
  s.displayName = "Front desk";
  s.sessionID = "phone-session.1";
  s.controlEpoch.fill(0x5A);
  s.nativeManifest = std::string(QS_TEST_RUNTIME_DIR) + "/QS_NATIVE_RUNTIME.json";
  s.lane = lane;
  s.continuousClock = continuous;
  s.release = release;
  return s;
}

void SealedMobileProcessTest::Open() {
  auto opened = openSealedMobileProductProcess(Settings());
  ASSERT_TRUE(opened) << testkit::ErrorOf(opened);
  process = *opened;
}

}  // namespace mobilehost::testing_util
