#include "nativecapture/gpu_device.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "nativecapture/frame_comparator.h"
#include "nativecapture/gpu_testing.h"

namespace nativecapture {
namespace {

// A comparator's answers on `device` for an equal and a changed picture.
void ExpectComparatorWorks(GPUDevice* device) {
  GPUFrameComparator comparator;
  ASSERT_TRUE(comparator.init(device, 32, 32));
  std::vector<std::uint8_t> picture(32 * 32 * 4, 9);
  bool changed = false;
  ASSERT_TRUE(comparator.UploadCurrent(picture, 32 * 4));
  comparator.KeepCurrentAsPrevious();
  ASSERT_TRUE(comparator.check(changed));
  EXPECT_FALSE(changed);
  picture[4 * 100 + 1] ^= 1;
  ASSERT_TRUE(comparator.UploadCurrent(picture, 32 * 4));
  ASSERT_TRUE(comparator.check(changed));
  EXPECT_TRUE(changed);
}

class Devices : public testing::SoftwareGPU {};

TEST_F(Devices, EachKindOpensAndDevicesOfOneDisplayOutliveEachOther) {
  auto defaultDevice = GPUDevice::Open(GPUDeviceKind::kDefault);
  ASSERT_TRUE(defaultDevice);
  auto second = GPUDevice::Open(GPUDeviceKind::kSoftware);
  ASSERT_TRUE(second);
  ExpectComparatorWorks(defaultDevice.get());
  ExpectComparatorWorks(second.get());
  ExpectComparatorWorks(device());
  // The fixture's device and the second share a display: dropping one keeps
  // the other's context alive.
  second.reset();
  ExpectComparatorWorks(device());
  defaultDevice.reset();
  ExpectComparatorWorks(device());
}

}  // namespace
}  // namespace nativecapture
