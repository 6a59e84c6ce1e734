// Whether a BGRA picture differs from the previous one in red, green or blue.
#pragma once

#include <cstdint>
#include <span>

namespace nativecapture {

// Compares two BGRA pictures pixel by pixel (4 bytes each; the fourth byte is
// never compared). Different sizes: changed; both empty: unchanged. A sparse
// pass over one pixel in 64 (byte offsets 0, 256, 512, ...) finds most changes
// early; only when it finds none does the full pass read every pixel. A
// trailing partial pixel compares its bytes that are blue, green or red.
bool changedRGB(std::span<const std::uint8_t> previous, std::span<const std::uint8_t> current);

}  // namespace nativecapture
