// The GPU colour converters and the GPU frame comparator, as the capture run
// sees them: objects that are made for W x H, initialised once, and used only
// while ready. An object that cannot be initialised stays not ready and the run
// converts and compares on the CPU (ConvertBGRAToI420, changedRGB), saying so in
// its start-up lines.
//
// This build has no usable device for them: `init` answers false, so every run
// takes the CPU path with the lines
//   QS_GPU_CONVERSION available=0 backend=CPU-I420
//   QS_GPU_COMPARE available=0 exact=RGB adaptive=1
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace nativecapture {

// The backend name of the conversion line when no converter is ready.
inline constexpr std::string_view kCPUBackend = "CPU-I420";

// "QS_GPU_CONVERSION available=%d backend=%s" (no newline).
std::string ConversionAvailabilityLine(bool ready, std::string_view backend);
// "QS_GPU_COMPARE available=%d exact=RGB adaptive=1" (no newline).
std::string CompareAvailabilityLine(bool ready);

// The exact compute-program converter (bytes equal to ConvertBGRAToI420's).
class ComputeColorConverter {
 public:
  // True and ready when the converter can run for W x H; false here.
  bool init(int width, int height) { return false; }
  bool ready() const { return false; }
  // Fills `i420` from the input picture; false when not ready.
  bool convert(std::span<std::uint8_t> i420) { return false; }
};

// The video-processor converter (its own BT.709 values).
class GPUColorConverter {
 public:
  bool init(int width, int height) { return false; }
  bool ready() const { return false; }
  bool convert(std::span<std::uint8_t> i420) { return false; }
};

// The GPU comparison of the current picture with the previous one.
class GPUFrameComparator {
 public:
  bool init(int width, int height) { return false; }
  bool ready() const { return false; }
  // Whether `changed` is a valid answer; false when not ready.
  bool check(bool& changed) { return false; }
};

}  // namespace nativecapture
