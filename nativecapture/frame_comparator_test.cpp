// The GPU comparator on the software device against changedRGB over the same
// pairs of pictures.
#include "nativecapture/frame_comparator.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "nativecapture/compare.h"
#include "nativecapture/gpu_testing.h"

namespace nativecapture {
namespace {

std::vector<std::uint8_t> Noise(int w, int h, unsigned seed) {
  std::mt19937 engine(seed);
  std::vector<std::uint8_t> p(static_cast<std::size_t>(w) * h * 4);
  for (auto& b : p) b = static_cast<std::uint8_t>(engine());
  return p;
}

class Comparator : public testing::SoftwareGPU {
 protected:
  // The comparator's answer for `previous` then `current`, after a first
  // check of `previous` (answered changed without a previous picture).
  bool GPUChanged(int w, int h, const std::vector<std::uint8_t>& previous,
                  const std::vector<std::uint8_t>& current) {
    GPUFrameComparator comparator;
    EXPECT_TRUE(comparator.init(device(), w, h));
    EXPECT_TRUE(comparator.UploadCurrent(previous, w * 4));
    bool changed = false;
    EXPECT_TRUE(comparator.check(changed));
    EXPECT_TRUE(changed);
    comparator.KeepCurrentAsPrevious();
    EXPECT_TRUE(comparator.UploadCurrent(current, w * 4));
    changed = false;
    EXPECT_TRUE(comparator.check(changed));
    return changed;
  }
};

TEST_F(Comparator, AnswersAsChangedRGBDoes) {
  struct Case {
    std::string name;
    int w, h;
    int x, y;  // the pixel changed, or x < 0 for none
    int byte;  // 0 blue, 1 green, 2 red, 3 the fourth byte
    std::uint8_t bit;
  };
  const Case cases[] = {
      {"equal", 64, 64, -1, 0, 0, 0},
      {"blue of (13, 11), full pass", 64, 64, 13, 11, 0, 0x01},
      {"blue of (0, 0), sparse pass", 64, 64, 0, 0, 0, 0x01},
      {"green low bit", 64, 64, 40, 63, 1, 0x01},
      {"red high bit", 64, 64, 63, 0, 2, 0x80},
      {"fourth byte only", 64, 64, 0, 0, 3, 0xFF},
      {"fourth byte of another pixel", 64, 64, 13, 11, 3, 0x01},
      {"last pixel of a partial group", 33, 17, 32, 16, 2, 0x10},
      {"sparse grid point", 200, 130, 128, 64, 1, 0x04},
      {"1080p equal", 1920, 1080, -1, 0, 0, 0},
      {"1080p last pixel", 1920, 1080, 1919, 1079, 0, 0x01},
      {"1080p red of one pixel", 1920, 1080, 1001, 517, 2, 0x02},
      {"1080p fourth byte", 1920, 1080, 1024, 1024, 3, 0x40},
  };
  for (const Case& c : cases) {
    const std::vector<std::uint8_t> previous = Noise(c.w, c.h, static_cast<unsigned>(c.w + c.x));
    std::vector<std::uint8_t> current = previous;
    if (c.x >= 0) current[4 * (static_cast<std::size_t>(c.y) * c.w + c.x) + c.byte] ^= c.bit;
    const bool expected = changedRGB(previous, current);
    EXPECT_EQ(GPUChanged(c.w, c.h, previous, current), expected) << c.name;
    EXPECT_EQ(expected, c.x >= 0 && c.byte < 3) << c.name;
  }
}

TEST_F(Comparator, WithoutAPreviousPictureTheAnswerIsChanged) {
  GPUFrameComparator comparator;
  ASSERT_TRUE(comparator.init(device(), 64, 64));
  EXPECT_FALSE(comparator.holdsPrevious());
  const std::vector<std::uint8_t> picture(64 * 64 * 4, 0);
  ASSERT_TRUE(comparator.UploadCurrent(picture, 64 * 4));
  bool changed = false;
  ASSERT_TRUE(comparator.check(changed));
  EXPECT_TRUE(changed);

  comparator.KeepCurrentAsPrevious();
  EXPECT_TRUE(comparator.holdsPrevious());
  ASSERT_TRUE(comparator.check(changed));
  EXPECT_FALSE(changed);

  // The same picture once the previous one was forgotten (the pointer switch
  // changed): changed, until a new previous picture is kept.
  comparator.ForgetPrevious();
  ASSERT_TRUE(comparator.check(changed));
  EXPECT_TRUE(changed);
  comparator.KeepCurrentAsPrevious();
  ASSERT_TRUE(comparator.check(changed));
  EXPECT_FALSE(changed);
}

TEST_F(Comparator, RefusalsWithoutAnAnswer) {
  GPUFrameComparator noDevice;
  EXPECT_FALSE(noDevice.init(nullptr, 64, 64));
  bool changed = false;
  EXPECT_FALSE(noDevice.check(changed));
  EXPECT_FALSE(noDevice.UploadCurrent(std::vector<std::uint8_t>(64 * 64 * 4), 64 * 4));
  for (auto [w, h] : {std::pair{0, 64}, {64, 0}, {-2, 2}}) {
    GPUFrameComparator comparator;
    EXPECT_FALSE(comparator.init(device(), w, h)) << w << "x" << h;
  }
  GPUFrameComparator comparator;
  ASSERT_TRUE(comparator.init(device(), 64, 64));
  EXPECT_FALSE(comparator.UploadCurrent(std::vector<std::uint8_t>(64 * 64 * 4 - 1), 64 * 4));
  EXPECT_FALSE(comparator.UploadCurrent(std::vector<std::uint8_t>(64 * 64 * 4), 60 * 4));
  EXPECT_TRUE(comparator.ready());
}

}  // namespace
}  // namespace nativecapture
