// For tests only: the software GPU device (llvmpipe) that the GPU objects'
// tests run on, opened for each test.
//
//   class MyTest : public nativecapture::testing::SoftwareGPU {};
//   TEST_F(MyTest, X) { comparator.init(device(), 64, 64); }
//
// Without the device (Mesa's EGL and llvmpipe missing) the test fails in CI
// and is skipped elsewhere, naming the packages scripts/setup.sh installs.
// A test that needs the device only in the programs it starts (capture runs,
// self tests) begins with NATIVECAPTURE_REQUIRE_GPU() to the same effect.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "nativecapture/gpu_device.h"
#include "testkit/npm_peer.h"

namespace nativecapture::testing {

inline constexpr const char* kNoSoftwareGPU =
    "no software EGL device with OpenGL ES 3.1; run scripts/setup.sh (it installs "
    "libegl-mesa0 and libgl1-mesa-dri)";

#define NATIVECAPTURE_REQUIRE_GPU()                                                           \
  do {                                                                                        \
    if (!::nativecapture::GPUDevice::Open(::nativecapture::GPUDeviceKind::kSoftware)) {       \
      if (::testkit::RunningInCI()) GTEST_FAIL() << ::nativecapture::testing::kNoSoftwareGPU; \
      GTEST_SKIP() << ::nativecapture::testing::kNoSoftwareGPU;                               \
    }                                                                                         \
  } while (false)

class SoftwareGPU : public ::testing::Test {
 protected:
  void SetUp() override {
    device_ = GPUDevice::Open(GPUDeviceKind::kSoftware);
    if (!device_) {
      if (testkit::RunningInCI()) GTEST_FAIL() << kNoSoftwareGPU;
      GTEST_SKIP() << kNoSoftwareGPU;
    }
  }
  GPUDevice* device() { return device_.get(); }

 private:
  std::unique_ptr<GPUDevice> device_;
};

}  // namespace nativecapture::testing
