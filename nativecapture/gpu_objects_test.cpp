#include "nativecapture/gpu_objects.h"

#include <gtest/gtest.h>

#include <vector>

namespace nativecapture {
namespace {

TEST(GPUObjects, WithoutADeviceTheRunTakesTheCPUPath) {
  ComputeColorConverter compute;
  GPUColorConverter video;
  GPUFrameComparator comparator;
  EXPECT_FALSE(compute.init(64, 64));
  EXPECT_FALSE(video.init(64, 64));
  EXPECT_FALSE(comparator.init(64, 64));
  const bool converterReady = compute.ready() || video.ready();
  EXPECT_FALSE(converterReady);
  std::vector<std::uint8_t> i420(64 * 64 * 3 / 2);
  EXPECT_FALSE(compute.convert(i420));
  bool changed = false;
  EXPECT_FALSE(comparator.check(changed));

  EXPECT_EQ(ConversionAvailabilityLine(converterReady, kCPUBackend),
            "QS_GPU_CONVERSION available=0 backend=CPU-I420");
  EXPECT_EQ(CompareAvailabilityLine(comparator.ready()),
            "QS_GPU_COMPARE available=0 exact=RGB adaptive=1");
}

}  // namespace
}  // namespace nativecapture
