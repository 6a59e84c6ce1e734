#include "nativecapture/i420.h"

#include <cstddef>
#include <cstring>

namespace nativecapture {
namespace {

// Chroma samples per vectorised block: 32 pixels of each of the two rows. A
// trip count known at compile time lets g++ vectorise at -O2, whose cost
// model refuses loops that need a scalar epilogue.
constexpr int kBlockSamples = 16;

// One pixel as the little-endian word blue | green << 8 | red << 16 | x << 24:
// word loads and shifts vectorise cheaply, byte loads four apart do not.
inline std::uint32_t Pixel(const std::uint8_t* p) {
  std::uint32_t word;
  std::memcpy(&word, p, sizeof word);
  return word;
}
inline int Blue(std::uint32_t p) { return static_cast<int>(p & 0xFF); }
inline int Green(std::uint32_t p) { return static_cast<int>((p >> 8) & 0xFF); }
inline int Red(std::uint32_t p) { return static_cast<int>((p >> 16) & 0xFF); }

inline std::uint8_t Luma(std::uint32_t p) {
  return static_cast<std::uint8_t>(((47 * Red(p) + 157 * Green(p) + 16 * Blue(p) + 128) >> 8) + 16);
}

// `samples` 2 x 2 blocks starting at the given pixels of a row pair.
template <int samples>
inline void Blocks(const std::uint8_t* __restrict top, const std::uint8_t* __restrict bottom,
                   std::uint8_t* __restrict yTop, std::uint8_t* __restrict yBottom,
                   std::uint8_t* __restrict u, std::uint8_t* __restrict v) {
  for (int x = 0; x < 2 * samples; ++x) yTop[x] = Luma(Pixel(top + 4 * x));
  for (int x = 0; x < 2 * samples; ++x) yBottom[x] = Luma(Pixel(bottom + 4 * x));
  for (int k = 0; k < samples; ++k) {
    const std::uint32_t a = Pixel(top + 8 * k), b = Pixel(top + 8 * k + 4);
    const std::uint32_t c = Pixel(bottom + 8 * k), d = Pixel(bottom + 8 * k + 4);
    const int blue = (Blue(a) + Blue(b) + Blue(c) + Blue(d) + 2) >> 2;
    const int green = (Green(a) + Green(b) + Green(c) + Green(d) + 2) >> 2;
    const int red = (Red(a) + Red(b) + Red(c) + Red(d) + 2) >> 2;
    u[k] = static_cast<std::uint8_t>(((-26 * red - 87 * green + 112 * blue + 128) >> 8) + 128);
    v[k] = static_cast<std::uint8_t>(((112 * red - 102 * green - 10 * blue + 128) >> 8) + 128);
  }
}

}  // namespace

bool ConvertBGRAToI420(std::span<const std::uint8_t> bgra, int width, int height,
                       std::span<std::uint8_t> i420) {
  if (width <= 0 || height <= 0 || width % 2 != 0 || height % 2 != 0) return false;
  const std::size_t w = static_cast<std::size_t>(width), h = static_cast<std::size_t>(height);
  if (bgra.size() / 4 / w < h || i420.size() < w * h + w * h / 2) return false;

  const std::size_t samples = w / 2, stride = w * 4;
  std::uint8_t* const yPlane = i420.data();
  std::uint8_t* const uPlane = yPlane + w * h;
  std::uint8_t* const vPlane = uPlane + samples * (h / 2);
  for (std::size_t i = 0; i < h / 2; ++i) {
    const std::uint8_t* top = bgra.data() + 2 * i * stride;
    const std::uint8_t* bottom = top + stride;
    std::uint8_t* yTop = yPlane + 2 * i * w;
    std::uint8_t* yBottom = yTop + w;
    std::uint8_t* u = uPlane + i * samples;
    std::uint8_t* v = vPlane + i * samples;
    std::size_t j = 0;
    for (; j + kBlockSamples <= samples; j += kBlockSamples)
      Blocks<kBlockSamples>(top + 8 * j, bottom + 8 * j, yTop + 2 * j, yBottom + 2 * j, u + j, v + j);
    for (; j < samples; ++j)
      Blocks<1>(top + 8 * j, bottom + 8 * j, yTop + 2 * j, yBottom + 2 * j, u + j, v + j);
  }
  return true;
}

}  // namespace nativecapture
