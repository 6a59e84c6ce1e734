// The sealed Mobile product process on a temporary product root with the
// test runtime package, a recording lane and, for the initial lifetime, a
// manual continuous clock. Tests only.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/testing/manual_clock.h"
#include "companion/cmd/qs-companion/mobilehost/mobile_sealed_process.h"
#include "companion/internal/platform/scratch_dir.h"
#include "testkit/error_assert.h"
#include "testkit/fake_mobile_product_lane.h"
#include "testkit/fake_packaged_release.h"
#include "testkit/issued_route_services.h"

namespace mobilehost::testing_util {

class SealedMobileProcessTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (process) {
      EXPECT_FALSE(process->close());
    }
  }

  sealedMobileProcessSettings Settings() {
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

  // Opens `process` with Settings().
  void Open() {
    auto opened = openSealedMobileProductProcess(Settings());
    ASSERT_TRUE(opened) << testkit::ErrorOf(opened);
    process = *opened;
  }

  testkit::TrustFactory trust;
  std::shared_ptr<testkit::FakePackagedProductRelease> release =
      std::make_shared<testkit::FakePackagedProductRelease>(trust, "manufacturer", 3);
  platform::ScratchDir root;
  std::shared_ptr<testkit::FakeMobileProductLane> lane =
      std::make_shared<testkit::FakeMobileProductLane>();
  base::ManualContinuousClock manual{base::ContinuousTime::FromNanos(1'000'000'000)};
  std::shared_ptr<continuous::Clock> continuous =
      std::make_shared<testkit::SharedContinuousClock>(manual);
  std::shared_ptr<sealedMobileProductProcess> process;
};

}  // namespace mobilehost::testing_util
