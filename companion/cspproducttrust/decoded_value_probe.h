// Test-only view of decoded embedded values: counts the values decoded and
// released while a probe runs, and whether each was all zeros when its buffer
// was released. Included by tests only; production code never reads it.
#pragma once

#include <cstddef>

namespace cspproducttrust::testing {

struct DecodedValueCounts {
  std::size_t decoded = 0;
  std::size_t released = 0;
  std::size_t releasedNotWiped = 0;
};

// Starts counting from zero.
void StartDecodedValueProbe();
// Stops counting and returns the counts.
DecodedValueCounts StopDecodedValueProbe();

}  // namespace cspproducttrust::testing
