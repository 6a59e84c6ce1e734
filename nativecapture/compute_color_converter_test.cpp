// The compute converter on the software device against the CPU conversion
// (itself held to an independent script's answers in i420_test.cpp), byte for
// byte, over a table of pictures.
#include "nativecapture/compute_color_converter.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "nativecapture/gpu_testing.h"
#include "nativecapture/i420.h"
#include "nativecapture/y4m.h"

namespace nativecapture {
namespace {

using Pixel =
    std::function<std::uint32_t(int x, int y)>;  // blue | green << 8 | red << 16 | x << 24

std::vector<std::uint8_t> Picture(int w, int h, const Pixel& pixel) {
  std::vector<std::uint8_t> p(static_cast<std::size_t>(w) * h * 4);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const std::uint32_t v = pixel(x, y);
      for (int c = 0; c < 4; ++c) p[4 * (static_cast<std::size_t>(y) * w + x) + c] = v >> (8 * c);
    }
  return p;
}

Pixel Solid(std::uint32_t bgrx) {
  return [bgrx](int, int) { return bgrx; };
}

Pixel Noise(unsigned seed) {
  auto engine = std::make_shared<std::mt19937>(seed);
  return [engine](int, int) { return static_cast<std::uint32_t>((*engine)()); };
}

std::vector<std::uint8_t> CPU(const std::vector<std::uint8_t>& bgra, int w, int h) {
  std::vector<std::uint8_t> i420(I420FrameSize(w, h));
  EXPECT_TRUE(ConvertBGRAToI420(bgra, w, h, i420));
  return i420;
}

// The first differing byte, or -1.
long FirstMismatch(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
  if (a.size() != b.size()) return 0;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i] != b[i]) return static_cast<long>(i);
  return -1;
}

class ComputeColor : public testing::SoftwareGPU {};

TEST_F(ComputeColor, EqualsTheCPUConversionByteForByte) {
  struct Case {
    std::string name;
    int w, h;
    Pixel pixel;
  };
  const Case cases[] = {
      {"black", 16, 8, Solid(0x00000000)},
      {"white", 16, 8, Solid(0xFFFFFFFF)},
      {"red", 16, 8, Solid(0x00FF0000)},
      {"green", 16, 8, Solid(0x0000FF00)},
      {"blue", 16, 8, Solid(0x000000FF)},
      {"magenta", 16, 8, Solid(0x80FF00FF)},
      {"cyan", 16, 8, Solid(0x4000FFFF)},
      {"yellow", 16, 8, Solid(0xC0FFFF00)},
      {"edge pairs", 16, 8,  // 0 and 255 side by side in every channel and block
       [](int x, int y) {
         return ((x + y) % 2 ? 0x00FFFFFFu : 0u) ^ (x % 4 == 1 ? 0x00FF00FFu : 0u);
       }},
      {"gradients", 256, 64,
       [](int x, int y) {
         return static_cast<std::uint32_t>(x & 0xFF) |
                static_cast<std::uint32_t>((y * 4) & 0xFF) << 8 |
                static_cast<std::uint32_t>((255 - x) & 0xFF) << 16;
       }},
      {"noise", 256, 64, Noise(1)},
      {"smallest", 4, 2, Noise(2)},
      {"partial groups", 1364, 770, Noise(3)},  // 341 x 385 threads: no whole group
      {"1080p", 1920, 1080, Noise(4)},
  };
  for (const Case& c : cases) {
    ComputeColorConverter converter;
    ASSERT_TRUE(converter.init(device(), c.w, c.h)) << c.name;
    const std::vector<std::uint8_t> bgra = Picture(c.w, c.h, c.pixel);
    ASSERT_TRUE(converter.Upload(bgra, c.w * 4)) << c.name;
    std::vector<std::uint8_t> gpu(I420FrameSize(c.w, c.h), 0xAA);
    ASSERT_TRUE(converter.convert(gpu)) << c.name;
    EXPECT_EQ(FirstMismatch(gpu, CPU(bgra, c.w, c.h)), -1) << c.name;
  }
}

TEST_F(ComputeColor, ARowPitchWiderThanThePictureIsHonoured) {
  constexpr int w = 8, h = 4, pitch = w * 4 + 12;
  const std::vector<std::uint8_t> packed = Picture(w, h, Noise(5));
  std::vector<std::uint8_t> padded(static_cast<std::size_t>(pitch) * h, 0x5A);
  for (int y = 0; y < h; ++y)
    std::copy_n(packed.begin() + y * w * 4, w * 4, padded.begin() + y * pitch);
  ComputeColorConverter converter;
  ASSERT_TRUE(converter.init(device(), w, h));
  ASSERT_TRUE(converter.Upload(padded, pitch));
  std::vector<std::uint8_t> gpu(I420FrameSize(w, h));
  ASSERT_TRUE(converter.convert(gpu));
  EXPECT_EQ(gpu, CPU(packed, w, h));
}

TEST_F(ComputeColor, InitRefusesWhatTheLayoutCannotHold) {
  const std::pair<int, int> refused[] = {{1366, 768}, {8, 3}, {0, 4}, {4, 0}, {-4, 2}, {6, 2}};
  for (auto [w, h] : refused) {
    ComputeColorConverter converter;
    EXPECT_FALSE(converter.init(device(), w, h)) << w << "x" << h;
    EXPECT_FALSE(converter.ready());
  }
  ComputeColorConverter noDevice;
  EXPECT_FALSE(noDevice.init(nullptr, 8, 4));
  std::vector<std::uint8_t> i420(I420FrameSize(8, 4));
  EXPECT_FALSE(noDevice.convert(i420));
  EXPECT_FALSE(noDevice.Upload(std::vector<std::uint8_t>(8 * 4 * 4), 32));
}

TEST_F(ComputeColor, ShortBuffersAreRefused) {
  ComputeColorConverter converter;
  ASSERT_TRUE(converter.init(device(), 8, 4));
  EXPECT_FALSE(converter.Upload(std::vector<std::uint8_t>(8 * 4 * 4 - 1), 32));
  EXPECT_FALSE(converter.Upload(std::vector<std::uint8_t>(8 * 4 * 4), 28));
  std::vector<std::uint8_t> shortI420(I420FrameSize(8, 4) - 1);
  EXPECT_FALSE(converter.convert(shortI420));
  EXPECT_TRUE(converter.ready());
}

TEST(ShaderErrorLine, CarriesTheCompilersText) {
  EXPECT_EQ(ShaderErrorLine("0:3(1): error: syntax error"),
            "QS_COMPUTE_COLOR shader: 0:3(1): error: syntax error");
}

}  // namespace
}  // namespace nativecapture
