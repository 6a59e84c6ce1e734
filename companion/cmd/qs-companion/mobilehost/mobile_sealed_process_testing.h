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
#include "testkit/trust_factory.h"

namespace continuous {
class Clock;
}
namespace testkit {
class FakeMobileProductLane;
class FakePackagedProductRelease;
}  // namespace testkit

namespace mobilehost::testing_util {

class SealedMobileProcessTest : public ::testing::Test {
 protected:
  SealedMobileProcessTest();
  ~SealedMobileProcessTest() override;

  void TearDown() override;

  sealedMobileProcessSettings Settings();

  // Opens `process` with Settings().
  void Open();

  testkit::TrustFactory trust;
  std::shared_ptr<testkit::FakePackagedProductRelease> release;
  platform::ScratchDir root;
  std::shared_ptr<testkit::FakeMobileProductLane> lane;
  base::ManualContinuousClock manual{base::ContinuousTime::FromNanos(1'000'000'000)};
  std::shared_ptr<continuous::Clock> continuous;
  std::shared_ptr<sealedMobileProductProcess> process;
};

}  // namespace mobilehost::testing_util
