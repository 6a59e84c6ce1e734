#include "nativecapture/i420.h"

#include <immintrin.h>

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

// The AVX2 path. Sixteen pixels' channels in 16-bit lanes, in the order
// 0-3, 8-11 | 4-7, 12-15 (two 256-bit lanes) that the 64-bit unpacks of two
// 8-pixel registers give; the packs and permutes below undo that order.
struct Channels {
  __m256i b, g, r;
};

__attribute__((target("avx2"), always_inline)) inline Channels Split(const std::uint8_t* p) {
  const __m256i first = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  const __m256i second = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
  // Per 128-bit lane: blue of its four pixels, then green, as 16-bit values.
  const __m256i blueGreen =
      _mm256_setr_epi8(0, -1, 4, -1, 8, -1, 12, -1, 1, -1, 5, -1, 9, -1, 13, -1, 0, -1, 4, -1, 8,
                       -1, 12, -1, 1, -1, 5, -1, 9, -1, 13, -1);
  const __m256i red =
      _mm256_setr_epi8(2, -1, 6, -1, 10, -1, 14, -1, -1, -1, -1, -1, -1, -1, -1, -1, 2, -1, 6, -1,
                       10, -1, 14, -1, -1, -1, -1, -1, -1, -1, -1, -1);
  const __m256i bg0 = _mm256_shuffle_epi8(first, blueGreen);
  const __m256i bg1 = _mm256_shuffle_epi8(second, blueGreen);
  return {_mm256_unpacklo_epi64(bg0, bg1), _mm256_unpackhi_epi64(bg0, bg1),
          _mm256_unpacklo_epi64(_mm256_shuffle_epi8(first, red), _mm256_shuffle_epi8(second, red))};
}

// ((47 R + 157 G + 16 B + 128) >> 8) + 16; the sum stays below 65 536.
__attribute__((target("avx2"), always_inline)) inline __m256i Luma16(const Channels& c) {
  __m256i sum = _mm256_add_epi16(_mm256_mullo_epi16(c.r, _mm256_set1_epi16(47)),
                                 _mm256_mullo_epi16(c.g, _mm256_set1_epi16(157)));
  sum = _mm256_add_epi16(sum, _mm256_slli_epi16(c.b, 4));
  sum = _mm256_add_epi16(sum, _mm256_set1_epi16(128));
  return _mm256_add_epi16(_mm256_srli_epi16(sum, 8), _mm256_set1_epi16(16));
}

// 32 luma bytes of pixels 0-31 in order.
__attribute__((target("avx2"), always_inline)) inline void StoreLuma(std::uint8_t* y,
                                                                     const Channels& low,
                                                                     const Channels& high) {
  const __m256i packed = _mm256_packus_epi16(Luma16(low), Luma16(high));
  _mm256_storeu_si256(
      reinterpret_cast<__m256i*>(y),
      _mm256_permutevar8x32_epi32(packed, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7)));
}

// The 2 x 2 averages of one channel over samples 0-15, in the order
// 0, 1, 4, 5, 8, 9, 12, 13 | 2, 3, 6, 7, 10, 11, 14, 15.
__attribute__((target("avx2"), always_inline)) inline __m256i Average(__m256i topLow,
                                                                      __m256i bottomLow,
                                                                      __m256i topHigh,
                                                                      __m256i bottomHigh) {
  const __m256i pairs =
      _mm256_hadd_epi16(_mm256_add_epi16(topLow, bottomLow), _mm256_add_epi16(topHigh, bottomHigh));
  return _mm256_srli_epi16(_mm256_add_epi16(pairs, _mm256_set1_epi16(2)), 2);
}

// ((cr R' + cg G' + cb B' + 128) >> 8) + 128 with an arithmetic shift; the sum
// lies within +-28 688.
__attribute__((target("avx2"), always_inline)) inline __m256i Chroma16(__m256i r, __m256i g,
                                                                       __m256i b, short cr,
                                                                       short cg, short cb) {
  __m256i sum = _mm256_add_epi16(_mm256_mullo_epi16(r, _mm256_set1_epi16(cr)),
                                 _mm256_mullo_epi16(g, _mm256_set1_epi16(cg)));
  sum = _mm256_add_epi16(sum, _mm256_mullo_epi16(b, _mm256_set1_epi16(cb)));
  sum = _mm256_add_epi16(sum, _mm256_set1_epi16(128));
  return _mm256_add_epi16(_mm256_srai_epi16(sum, 8), _mm256_set1_epi16(128));
}

// `blocks` runs of 16 chroma samples (32 pixels of each row) of a row pair.
__attribute__((target("avx2"))) void RowPairAVX2(const std::uint8_t* top,
                                                 const std::uint8_t* bottom, std::uint8_t* yTop,
                                                 std::uint8_t* yBottom, std::uint8_t* u,
                                                 std::uint8_t* v, std::size_t blocks) {
  const __m256i order = _mm256_setr_epi8(0, 1, 8, 9, 2, 3, 10, 11, 4, 5, 12, 13, 6, 7, 14, 15, 0, 1,
                                         8, 9, 2, 3, 10, 11, 4, 5, 12, 13, 6, 7, 14, 15);
  for (std::size_t k = 0; k < blocks; ++k) {
    const Channels t0 = Split(top), t1 = Split(top + 64);
    const Channels b0 = Split(bottom), b1 = Split(bottom + 64);
    StoreLuma(yTop, t0, t1);
    StoreLuma(yBottom, b0, b1);
    const __m256i red = Average(t0.r, b0.r, t1.r, b1.r);
    const __m256i green = Average(t0.g, b0.g, t1.g, b1.g);
    const __m256i blue = Average(t0.b, b0.b, t1.b, b1.b);
    const __m256i uv = _mm256_packus_epi16(Chroma16(red, green, blue, -26, -87, 112),
                                           Chroma16(red, green, blue, 112, -102, -10));
    // Qwords U(lane 0), U(lane 1), V(lane 0), V(lane 1), then samples in order.
    const __m256i planes = _mm256_shuffle_epi8(_mm256_permute4x64_epi64(uv, 0xD8), order);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(u), _mm256_castsi256_si128(planes));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(v), _mm256_extracti128_si256(planes, 1));
    top += 128, bottom += 128, yTop += 32, yBottom += 32, u += 16, v += 16;
  }
}

bool HasAVX2() {
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
}

bool Convert(I420Path path, std::span<const std::uint8_t> bgra, int width, int height,
             std::span<std::uint8_t> i420) {
  if (width <= 0 || height <= 0 || width % 2 != 0 || height % 2 != 0) return false;
  const std::size_t w = static_cast<std::size_t>(width), h = static_cast<std::size_t>(height);
  if (bgra.size() / 4 / w < h || i420.size() < w * h + w * h / 2) return false;

  const std::size_t samples = w / 2, stride = w * 4;
  const std::size_t wide = path == I420Path::kAVX2 ? samples / 16 : 0;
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
    if (wide > 0) {
      RowPairAVX2(top, bottom, yTop, yBottom, u, v, wide);
      j = 16 * wide;
    }
    for (; j + kBlockSamples <= samples; j += kBlockSamples)
      Blocks<kBlockSamples>(top + 8 * j, bottom + 8 * j, yTop + 2 * j, yBottom + 2 * j, u + j,
                            v + j);
    for (; j < samples; ++j)
      Blocks<1>(top + 8 * j, bottom + 8 * j, yTop + 2 * j, yBottom + 2 * j, u + j, v + j);
  }
  return true;
}

}  // namespace

bool I420PathAvailable(I420Path path) { return path == I420Path::kPortable || HasAVX2(); }

I420Path ChosenI420Path() { return HasAVX2() ? I420Path::kAVX2 : I420Path::kPortable; }

bool ConvertBGRAToI420On(I420Path path, std::span<const std::uint8_t> bgra, int width, int height,
                         std::span<std::uint8_t> i420) {
  return I420PathAvailable(path) && Convert(path, bgra, width, height, i420);
}

bool ConvertBGRAToI420(std::span<const std::uint8_t> bgra, int width, int height,
                       std::span<std::uint8_t> i420) {
  return Convert(ChosenI420Path(), bgra, width, height, i420);
}

}  // namespace nativecapture
