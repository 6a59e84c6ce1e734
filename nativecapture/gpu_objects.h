// The capture run's GPU objects as the run sees them: objects made for W x H,
// initialised once and used only while ready. An object that cannot be
// initialised stays not ready and the run converts and compares on the CPU
// (ConvertBGRAToI420, changedRGB), saying so in its start-up lines:
//   QS_GPU_CONVERSION available=%d backend=%s
//   QS_GPU_COMPARE available=%d exact=RGB adaptive=1
//
// The objects run on one GPUDevice (gpu_device.h): ComputeColorConverter
// (compute_color_converter.h) and GPUFrameComparator (frame_comparator.h) as
// OpenGL ES 3.1 compute programs. GPUColorConverter, the video processor's
// BGRA to NV12 conversion, has no device on this build: video processing
// needs a hardware driver's video engine (VA-API), which Mesa's software
// renderer lacks. Its `init` therefore always answers false, and a run that
// asks for it (the default) converts on the CPU with the backend "CPU-I420".
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "nativecapture/gpu_device.h"

namespace nativecapture {

// The backend name of the conversion line when no converter is ready.
inline constexpr std::string_view kCPUBackend = "CPU-I420";

// "QS_GPU_CONVERSION available=%d backend=%s" (no newline).
std::string ConversionAvailabilityLine(bool ready, std::string_view backend);
// "QS_GPU_COMPARE available=%d exact=RGB adaptive=1" (no newline).
std::string CompareAvailabilityLine(bool ready);

// The video-processor converter: never ready on this build (above).
class GPUColorConverter {
 public:
  bool init(GPUDevice* /*device*/, int /*width*/, int /*height*/) { return false; }
  bool ready() const { return false; }
  bool convert(std::span<std::uint8_t> /*i420*/) { return false; }
};

}  // namespace nativecapture
