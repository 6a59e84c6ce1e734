// Byte helpers the catalog's digests and record ids share (internal to the
// package): the zero byte after a label, a big-endian 64-bit count, and the
// all-zero test for fixed ids.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "base/ct.h"

namespace cspendpointcatalog::internal {

inline constexpr std::uint8_t kZero[1] = {0};

inline std::array<std::uint8_t, 8> bigEndian(std::uint64_t v) {
  std::array<std::uint8_t, 8> out{};
  for (int i = 7; i >= 0; --i, v >>= 8) out[i] = static_cast<std::uint8_t>(v);
  return out;
}

template <std::size_t N>
bool allZero(const std::array<std::uint8_t, N>& a) {
  return base::crypto::IsAllZero(a);
}

}  // namespace cspendpointcatalog::internal
