#include "nativecapture/compare.h"

#include <bit>
#include <cstddef>
#include <cstring>

namespace nativecapture {
namespace {

static_assert(std::endian::native == std::endian::little,
              "the pixel masks below take blue, green and red as a word's low bytes");

// Two pixels per 8-byte word; their blue, green and red bytes.
constexpr std::uint64_t kTwoPixelMask = 0x00FFFFFF00FFFFFFull;
constexpr std::uint32_t kPixelMask = 0x00FFFFFFu;
constexpr std::size_t kSparseStep = 256;
// Words ORed together before one test: a trip count known at compile time and
// no branch inside, so the loop vectorises and runs near memcmp's speed.
constexpr std::size_t kChunkWords = 128;

inline std::uint64_t Word(const std::uint8_t* p) {
  std::uint64_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

bool PixelDiffers(const std::uint8_t* a, const std::uint8_t* b, std::size_t bytes) {
  for (std::size_t i = 0; i < bytes && i < 3; ++i)
    if (a[i] != b[i]) return true;
  return false;
}

bool ChunkDiffers(const std::uint8_t* __restrict a, const std::uint8_t* __restrict b) {
  std::uint64_t diff = 0;
  for (std::size_t i = 0; i < kChunkWords; ++i) diff |= Word(a + 8 * i) ^ Word(b + 8 * i);
  return (diff & kTwoPixelMask) != 0;
}

}  // namespace

bool changedRGB(std::span<const std::uint8_t> previous, std::span<const std::uint8_t> current) {
  if (previous.size() != current.size()) return true;
  const std::size_t size = current.size();
  if (size == 0) return false;
  const std::uint8_t* a = previous.data();
  const std::uint8_t* b = current.data();

  for (std::size_t at = 0; at < size; at += kSparseStep)
    if (PixelDiffers(a + at, b + at, size - at)) return true;

  constexpr std::size_t chunkBytes = 8 * kChunkWords;
  std::size_t at = 0;
  for (; at + chunkBytes <= size; at += chunkBytes)
    if (ChunkDiffers(a + at, b + at)) return true;
  for (; at + 8 <= size; at += 8)
    if (((Word(a + at) ^ Word(b + at)) & kTwoPixelMask) != 0) return true;
  if (at + 4 <= size) {
    std::uint32_t x, y;
    std::memcpy(&x, a + at, 4);
    std::memcpy(&y, b + at, 4);
    if (((x ^ y) & kPixelMask) != 0) return true;
    at += 4;
  }
  return at < size && PixelDiffers(a + at, b + at, size - at);
}

}  // namespace nativecapture
