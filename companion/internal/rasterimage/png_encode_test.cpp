// The encoder against two readers we did not write for it: libpng's decoder
// (through DecodePNG) and Debian's pngcheck, run as a program on the file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "base/bytes.h"
#include "companion/internal/rasterimage/raster_image.h"

namespace rasterimage {
namespace {

base::Bytes Fixture(const std::string& name) {
  std::ifstream in(
      std::string(QS_SOURCE_ROOT) + "/companion/internal/rasterimage/testdata/" + name + ".png",
      std::ios::binary);
  return base::Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// pngcheck's verdict and report on the bytes, written to a file first.
std::pair<int, std::string> PNGCheck(const base::Bytes& png, const std::string& dir) {
  const std::string path = dir + "/checked.png";
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(png.data()), std::streamsize(png.size()));
  }
  std::string report;
  FILE* p = ::popen(("/usr/bin/pngcheck -v '" + path + "' 2>&1").c_str(), "r");
  if (p == nullptr) return {-1, "popen"};
  char buf[512];
  while (std::fgets(buf, sizeof buf, p) != nullptr) report += buf;
  return {::pclose(p), report};
}

// Pixels no compressor can shrink: a fixed xorshift stream.
Image Noise(std::uint32_t side) {
  Image image{side, side, std::vector<std::uint8_t>(std::size_t(side) * side * 4)};
  std::uint32_t x = 0x9E3779B9u;
  for (auto& b : image.Pixels) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = std::uint8_t(x);
  }
  return image;
}

TEST(EncodePNG, ReEncodedImagesDecodeToTheSamePixelsAndPassPNGCheck) {
  ASSERT_EQ(::access("/usr/bin/pngcheck", X_OK), 0) << "pngcheck missing: run scripts/setup.sh";
  std::string dir = ::testing::TempDir() + "png_encode_XXXXXX";
  ASSERT_NE(::mkdtemp(dir.data()), nullptr);
  struct Case {
    std::string name;
    Image image;
  };
  std::vector<Case> cases;
  for (const char* name : {"rgba_64x64", "rgb_64x63", "palette_32x32", "grey16_16x16"}) {
    auto decoded = DecodePNG(Fixture(name));
    ASSERT_TRUE(decoded) << name;
    cases.push_back({name, *decoded});
  }
  cases.push_back({"noise_128x128", Noise(128)});
  cases.push_back({"noise_1x1", Noise(1)});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto png = EncodePNG(c.image);
    ASSERT_TRUE(png) << png.error();
    auto back = DecodePNG(*png, png->size());
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, c.image);
    auto [status, report] = PNGCheck(*png, dir);
    EXPECT_EQ(status, 0) << report;
    EXPECT_NE(report.find("RGB+alpha"), std::string::npos) << report;
    EXPECT_NE(report.find("No errors detected"), std::string::npos) << report;
  }
  std::remove((dir + "/checked.png").c_str());
  ::rmdir(dir.c_str());
}

TEST(EncodePNG, ANoisyFullSizePictureStaysNear66KB) {
  auto png = EncodePNG(Noise(128));
  ASSERT_TRUE(png);
  // 65536 pixel bytes, 128 filter bytes, deflate's stored framing, chunks.
  EXPECT_GT(png->size(), 65536u);
  EXPECT_LT(png->size(), 67584u);
}

TEST(EncodePNG, RefusesImagesItCannotWrite) {
  Image wide = Noise(1);
  wide.Width = 129;
  wide.Pixels.resize(129 * 4);
  Image shortPixels = Noise(4);
  shortPixels.Pixels.pop_back();
  for (const Image& image : {Image{}, wide, shortPixels}) {
    auto png = EncodePNG(image);
    ASSERT_FALSE(png);
    EXPECT_TRUE(base::Is(png.error(), ErrPNG));
  }
}

}  // namespace
}  // namespace rasterimage
