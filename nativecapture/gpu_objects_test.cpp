#include "nativecapture/gpu_objects.h"

#include <gtest/gtest.h>

#include <vector>

#include "nativecapture/compute_color_converter.h"
#include "nativecapture/gpu_testing.h"

namespace nativecapture {
namespace {

class VideoConverter : public testing::SoftwareGPU {};

TEST_F(VideoConverter, IsNeverReadyEvenWithADevice) {
  GPUColorConverter video;
  EXPECT_FALSE(video.init(device(), 1366, 768));
  EXPECT_FALSE(video.init(nullptr, 64, 64));
  EXPECT_FALSE(video.ready());
  std::vector<std::uint8_t> i420(64 * 64 * 3 / 2);
  EXPECT_FALSE(video.convert(i420));
}

TEST(GPUObjects, AvailabilityLines) {
  EXPECT_EQ(ConversionAvailabilityLine(false, kCPUBackend),
            "QS_GPU_CONVERSION available=0 backend=CPU-I420");
  EXPECT_EQ(ConversionAvailabilityLine(true, kComputeBackend),
            "QS_GPU_CONVERSION available=1 backend=D3D11-compute-I420");
  EXPECT_EQ(CompareAvailabilityLine(false), "QS_GPU_COMPARE available=0 exact=RGB adaptive=1");
  EXPECT_EQ(CompareAvailabilityLine(true), "QS_GPU_COMPARE available=1 exact=RGB adaptive=1");
}

}  // namespace
}  // namespace nativecapture
