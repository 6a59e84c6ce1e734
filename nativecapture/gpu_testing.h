// For tests only: the software GPU device (llvmpipe) that the GPU objects'
// tests run on, opened for each test.
//
//   class MyTest : public nativecapture::testing::SoftwareGPU {};
//   TEST_F(MyTest, X) { comparator.init(device(), 64, 64); }
//
// Without the device (Mesa's EGL and llvmpipe missing) the test fails in CI
// and is skipped elsewhere, naming the packages scripts/setup.sh installs.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "nativecapture/gpu_device.h"
#include "testkit/npm_peer.h"

namespace nativecapture::testing {

class SoftwareGPU : public ::testing::Test {
 protected:
  void SetUp() override {
    device_ = GPUDevice::Open(GPUDeviceKind::kSoftware);
    if (!device_) {
      const char* why =
          "no software EGL device with OpenGL ES 3.1; run scripts/setup.sh (it installs "
          "libegl-mesa0 and libgl1-mesa-dri)";
      if (testkit::RunningInCI()) GTEST_FAIL() << why;
      GTEST_SKIP() << why;
    }
  }
  GPUDevice* device() { return device_.get(); }

 private:
  std::unique_ptr<GPUDevice> device_;
};

}  // namespace nativecapture::testing
