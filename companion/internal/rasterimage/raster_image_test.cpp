#include "companion/internal/rasterimage/raster_image.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "base/bytes.h"
#include "base/hash.h"
#include "testkit/named_values.h"

namespace rasterimage {
namespace {

std::string Dir() {
  return std::string(QS_SOURCE_ROOT) + "/companion/internal/rasterimage/testdata/";
}

base::Bytes Fixture(const std::string& name) {
  std::ifstream in(Dir() + name + ".png", std::ios::binary);
  return base::Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(DecodePNG, GivesTheRGBAThatTheFixtureScriptComputed) {
  auto want = testkit::ReadNamedValues(Dir() + "png_fixtures.txt");
  ASSERT_FALSE(want.empty());
  for (const char* name : {"rgba_64x64", "rgb_64x63", "palette_32x32", "grey16_16x16"}) {
    SCOPED_TRACE(name);
    base::Bytes png = Fixture(name);
    ASSERT_FALSE(png.empty());
    auto header = ReadPNGHeader(png);
    ASSERT_TRUE(header);
    auto image = DecodePNG(png);
    ASSERT_TRUE(image) << image.error();
    EXPECT_EQ(std::to_string(header->Width), want[std::string(name) + ".width"]);
    EXPECT_EQ(std::to_string(image->Width), want[std::string(name) + ".width"]);
    EXPECT_EQ(std::to_string(image->Height), want[std::string(name) + ".height"]);
    EXPECT_EQ(base::ToHex(base::crypto::Sha256(image->Pixels)),
              want[std::string(name) + ".rgba_sha256"]);
    Image copy = image->Clone();
    EXPECT_EQ(copy, *image);
    EXPECT_NE(copy.Pixels.data(), image->Pixels.data());
  }
}

TEST(DecodePNG, RefusesDamagedOversizedAndForeignInput) {
  for (const char* name : {"bad_crc", "bad_text_crc", "truncated", "wide_129x1"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(DecodePNG(Fixture(name)));
  }
  // The header of the over-wide picture still reads: callers compare it first.
  auto wide = ReadPNGHeader(Fixture("wide_129x1"));
  ASSERT_TRUE(wide);
  EXPECT_EQ(wide->Width, 129u);

  base::Bytes good = Fixture("rgba_64x64");
  base::Bytes badSignature = good;
  badSignature[1] = 'Q';
  base::Bytes zeroWidth = good;
  for (int i = 16; i < 20; ++i) zeroWidth[i] = 0;
  base::Bytes big(kMaxPNGBytes + 1, 0);
  std::copy(good.begin(), good.end(), big.begin());
  for (const base::Bytes& bad :
       {base::Bytes{}, base::Bytes(good.begin(), good.begin() + 20), badSignature, zeroWidth}) {
    EXPECT_FALSE(ReadPNGHeader(bad));
    EXPECT_FALSE(DecodePNG(bad));
  }
  EXPECT_FALSE(DecodePNG(big));  // over the byte bound, though it starts well
}

TEST(DecodePNG, TakesACallersByteBound) {
  const base::Bytes good = Fixture("rgba_64x64");
  EXPECT_EQ(*DecodePNG(good, good.size()), *DecodePNG(good));
  EXPECT_FALSE(DecodePNG(good, good.size() - 1));
  // A bound above the decoder's own: the picture is still limited in pixels.
  EXPECT_TRUE(DecodePNG(good, kMaxPNGBytes * 2));
  EXPECT_FALSE(DecodePNG(Fixture("wide_129x1"), kMaxPNGBytes * 2));
}

}  // namespace
}  // namespace rasterimage
