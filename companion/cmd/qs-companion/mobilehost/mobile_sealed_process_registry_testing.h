// The sealed Mobile product process with the fake Registry scene. Tests only.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string_view>

#include "companion/cmd/qs-companion/mobilehost/mobile_sealed_process.h"
#include "companion/csplocalpackage/product_connection_preparation_testing.h"
#include "companion/internal/platform/scratch_dir.h"

namespace testkit {
class FakeMobileProductLane;
class FakePackagedProductRelease;
}  // namespace testkit

namespace mobilehost::testing_util {

// The sealed process with the fake Registry scene: the process opens on a vault
// that already holds the scene's companion, so its Registry answers the offers.
class SealedMobileProcessRegistryTest
    : public csplocalpackage::testing_util::ProductConnectionPreparationTest {
 protected:
  SealedMobileProcessRegistryTest();
  ~SealedMobileProcessRegistryTest() override;

  void SetUp() override;
  void TearDown() override;
  // The vault of an earlier run holding the scene's companion.
  void MakeVault();

  static constexpr std::string_view kPassphrase = "AbCdEfGhIjKlMnOpQrStUvWxYz0123456789-_abcde";
  platform::ScratchDir root;
  std::shared_ptr<testkit::FakeMobileProductLane> lane;
  std::shared_ptr<testkit::FakePackagedProductRelease> release;
  std::shared_ptr<sealedMobileProductProcess> process;
};

}  // namespace mobilehost::testing_util
