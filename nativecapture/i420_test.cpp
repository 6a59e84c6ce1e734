// The CPU conversion against the rule's fixed colours and, byte for byte,
// against an independent Python implementation of the formulas
// (testdata/i420_reference.py); the AVX2 path byte for byte against the
// portable one.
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
    for (const Picture& p : pictures)
      file << p.name << ' ' << p.w << ' ' << p.h << ' ' << Hex(p.bgra) << '\n';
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

// Every colour channel at the ends of its range and next to them, so that
// the widest sums of both formulas are met, in frames whose widths fall on
// and off the AVX2 path's 32-pixel runs.
TEST(ConvertBGRAToI420, TheAVX2PathGivesThePortableBytes) {
  if (!I420PathAvailable(I420Path::kAVX2)) GTEST_SKIP() << "this processor has no AVX2";
  EXPECT_EQ(ChosenI420Path(), I420Path::kAVX2);
  std::mt19937 random(20261230);
  std::uniform_int_distribution<int> byte(0, 255), edge(0, 5);
  const std::uint8_t edges[] = {0, 1, 2, 253, 254, 255};
  struct Case {
    const char* kind;
    int w, h;
  };
  const Case cases[] = {
      {"random", 2, 2},    {"random", 30, 2},    {"random", 32, 2},   {"random", 34, 4},
      {"random", 62, 6},   {"random", 64, 64},   {"random", 66, 10},  {"random", 96, 2},
      {"random", 1366, 8}, {"random", 1920, 16}, {"edges", 64, 4},    {"edges", 98, 6},
      {"edges", 1280, 8},  {"extremes", 64, 4},  {"extremes", 34, 2}, {"solid", 1920, 4},
  };
  for (const Case& c : cases) {
    for (int variant = 0; variant < 4; ++variant) {
      SCOPED_TRACE(std::string(c.kind) + " " + std::to_string(c.w) + "x" + std::to_string(c.h) +
                   " variant " + std::to_string(variant));
      Bytes bgra(static_cast<std::size_t>(c.w) * c.h * 4);
      const std::string kind = c.kind;
      for (std::size_t i = 0; i < bgra.size(); ++i) {
        if (kind == "random") {
          bgra[i] = static_cast<std::uint8_t>(byte(random));
        } else if (kind == "edges") {
          bgra[i] = edges[edge(random)];
        } else if (kind == "extremes") {
          // Blocks that drive U and V to their ends: pure blue, yellow, red,
          // cyan, black and white pixels in turn, by pixel and by variant.
          static const std::uint8_t colours[6][3] = {{255, 0, 0},   {0, 255, 255}, {0, 0, 255},
                                                     {255, 255, 0}, {0, 0, 0},     {255, 255, 255}};
          const std::size_t pixel = i / 4;
          bgra[i] = i % 4 == 3
                        ? 0xA5
                        : colours[(pixel / 2 + static_cast<std::size_t>(variant)) % 6][i % 4];
        } else {
          bgra[i] = i % 4 == 3 ? 0 : edges[(static_cast<std::size_t>(variant) + i % 4) % 6];
        }
      }
      Bytes portable(static_cast<std::size_t>(c.w) * c.h * 3 / 2, 0xEE), avx2 = portable;
      ASSERT_TRUE(ConvertBGRAToI420On(I420Path::kPortable, bgra, c.w, c.h, portable));
      ASSERT_TRUE(ConvertBGRAToI420On(I420Path::kAVX2, bgra, c.w, c.h, avx2));
      ASSERT_EQ(avx2, portable);
    }
  }
}

}  // namespace
}  // namespace nativecapture
