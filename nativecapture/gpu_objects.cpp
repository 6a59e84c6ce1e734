#include "nativecapture/gpu_objects.h"

#include <fmt/format.h>

namespace nativecapture {

std::string ConversionAvailabilityLine(bool ready, std::string_view backend) {
  return fmt::format("QS_GPU_CONVERSION available={} backend={}", ready ? 1 : 0, backend);
}

std::string CompareAvailabilityLine(bool ready) {
  return fmt::format("QS_GPU_COMPARE available={} exact=RGB adaptive=1", ready ? 1 : 0);
}

}  // namespace nativecapture
