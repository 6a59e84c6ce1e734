#include "nativecapture/compare.h"

#include <gtest/gtest.h>

#include <vector>

namespace nativecapture {
namespace {

TEST(ChangedRGB, ComparesBlueGreenRedOnly) {
  struct Case {
    const char* name;
    std::size_t size;  // of both pictures
    std::size_t at;    // byte changed in the current one (size: none)
    bool want;
  };
  const std::size_t frame = 64 * 64 * 4;
  const Case cases[] = {
      {"equal", frame, frame, false},
      {"blue of pixel 0 (sparse pass)", frame, 0, true},
      {"red of pixel 64 (sparse pass)", frame, 256 + 2, true},
      {"green of pixel (13, 11) (full pass)", frame, (11 * 64 + 13) * 4 + 1, true},
      {"red of the last pixel", frame, frame - 2, true},
      {"fourth byte of pixel 0", frame, 3, false},
      {"fourth byte of the last pixel", frame, frame - 1, false},
      {"odd pixel count, last pixel's blue", 5 * 4, 16, true},
      {"odd pixel count, last pixel's fourth byte", 5 * 4, 19, false},
      {"trailing partial pixel's green", 4 * 4 + 2, 17, true},
      {"one pixel", 4, 1, true},
  };
  for (const Case& c : cases) {
    std::vector<std::uint8_t> previous(c.size), current(c.size);
    for (std::size_t i = 0; i < c.size; ++i)
      previous[i] = current[i] = static_cast<std::uint8_t>(i * 7);
    if (c.at < c.size) current[c.at] ^= 0x40;
    EXPECT_EQ(changedRGB(previous, current), c.want) << c.name;
  }
}

TEST(ChangedRGB, SizesDecideFirst) {
  std::vector<std::uint8_t> empty, four(4), eight(8);
  EXPECT_FALSE(changedRGB(empty, empty));
  EXPECT_TRUE(changedRGB(four, eight));
  EXPECT_TRUE(changedRGB(empty, four));
}

}  // namespace
}  // namespace nativecapture
