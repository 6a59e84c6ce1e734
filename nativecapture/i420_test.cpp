// The CPU conversion against the rule's fixed colours and, byte for byte,
// against an independent Python implementation of the formulas
// (testdata/i420_reference.py).
#include "nativecapture/i420.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "testkit/python_peer.h"

namespace nativecapture {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes Solid(int w, int h, std::uint8_t b, std::uint8_t g, std::uint8_t r, std::uint8_t x) {
  Bytes out;
  for (int i = 0; i < w * h; ++i) out.insert(out.end(), {b, g, r, x});
  return out;
}

Bytes Convert(const Bytes& bgra, int w, int h) {
  Bytes out(static_cast<std::size_t>(w) * h * 3 / 2, 0xEE);
  EXPECT_TRUE(ConvertBGRAToI420(bgra, w, h, out));
  return out;
}

TEST(ConvertBGRAToI420, SolidColoursGiveTheirFixedValuesEverywhere) {
  struct Case {
    const char* name;
    std::uint8_t b, g, r, y, u, v;
  } cases[] = {
      {"black", 0, 0, 0, 16, 128, 128},
      {"white", 255, 255, 255, 235, 127, 128},
      {"yellow", 0, 255, 255, 219, 15, 138},
  };
  // Sizes on and off the 32-pixel blocks of the vectorised loop.
  const std::pair<int, int> sizes[] = {{2, 2}, {64, 64}, {66, 4}, {30, 2}, {98, 6}};
  for (const Case& c : cases) {
    for (auto [w, h] : sizes) {
      SCOPED_TRACE(std::string(c.name) + " " + std::to_string(w) + "x" + std::to_string(h));
      const Bytes out = Convert(Solid(w, h, c.b, c.g, c.r, 0x5A), w, h);
      const std::size_t luma = static_cast<std::size_t>(w) * h, chroma = luma / 4;
      EXPECT_EQ(out, [&] {
        Bytes want(luma, c.y);
        want.insert(want.end(), chroma, c.u);
        want.insert(want.end(), chroma, c.v);
        return want;
      }());
    }
  }
}

TEST(ConvertBGRAToI420, RefusesSizesItCannotConvert) {
  Bytes bgra(4 * 4 * 4), i420(4 * 4 * 3 / 2);
  EXPECT_FALSE(ConvertBGRAToI420(bgra, 3, 4, i420));
  EXPECT_FALSE(ConvertBGRAToI420(bgra, 4, 0, i420));
  EXPECT_FALSE(ConvertBGRAToI420(std::span(bgra).first(bgra.size() - 1), 4, 4, i420));
  EXPECT_FALSE(ConvertBGRAToI420(bgra, 4, 4, std::span(i420).first(i420.size() - 1)));
  EXPECT_TRUE(ConvertBGRAToI420(bgra, 4, 4, i420));
}

std::string Hex(const Bytes& b) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (std::uint8_t x : b) {
    out += digits[x >> 4];
    out += digits[x & 15];
  }
  return out;
}

struct Picture {
  std::string name;
  int w, h;
  Bytes bgra;
};

// The compute self test's 8 x 4 picture.
Picture Pattern() {
  Picture p{"pattern", 8, 4, {}};
  for (int i = 0; i < 32; ++i)
    p.bgra.insert(p.bgra.end(), {static_cast<std::uint8_t>((31 * i + 17) % 256),
                                 static_cast<std::uint8_t>((47 * i + 29) % 256),
                                 static_cast<std::uint8_t>((71 * i + 43) % 256),
                                 static_cast<std::uint8_t>((13 * i + 3) % 256)});
  return p;
}

TEST(ConvertBGRAToI420, EqualsTheIndependentScript) {
  TESTKIT_REQUIRE_PYTHON3();
  std::vector<Picture> pictures = {Pattern()};
  std::mt19937 random(20261227);
  std::uniform_int_distribution<int> side(1, 32), byte(0, 255);
  const std::pair<int, int> fixed[] = {{64, 64}, {2, 2}, {64, 2}, {34, 64}};
  for (int n = 0; n < 24; ++n) {
    auto [w, h] = n < 4 ? fixed[n] : std::pair{2 * side(random), 2 * side(random)};
    Picture p{"random" + std::to_string(n), w, h, Bytes(static_cast<std::size_t>(w) * h * 4)};
    for (auto& b : p.bgra) b = static_cast<std::uint8_t>(byte(random));
    pictures.push_back(std::move(p));
  }
  const std::string input =
      ::testing::TempDir() + "/i420_reference_input_" + std::to_string(::getpid()) + ".txt";
  {
    std::ofstream file(input);
    for (const Picture& p : pictures) file << p.name << ' ' << p.w << ' ' << p.h << ' ' << Hex(p.bgra) << '\n';
  }
  auto answers = testkit::RunPythonLines(std::string(QS_SOURCE_ROOT) +
                                         "/nativecapture/testdata/i420_reference.py " + input);
  std::remove(input.c_str());
  ASSERT_EQ(answers["exit"], "0");
  for (const Picture& p : pictures) {
    SCOPED_TRACE(p.name + " " + std::to_string(p.w) + "x" + std::to_string(p.h));
    EXPECT_EQ(Hex(Convert(p.bgra, p.w, p.h)), answers[p.name]);
  }
}

}  // namespace
}  // namespace nativecapture
