#include "nativecapture/gl_program.h"

#include <gtest/gtest.h>

#include "nativecapture/gpu_testing.h"

namespace nativecapture {
namespace {

class GLPrograms : public testing::SoftwareGPU {};

TEST_F(GLPrograms, CompileWithTheSizeMacrosOrAnswerWithTheCompilersLog) {
  // WIDTH and HEIGHT are defined: the array sizes below need them.
  auto program = CompileComputeProgram(R"(
layout(local_size_x = 1) in;
layout(std430, binding = 0) buffer Out { uint words[WIDTH * HEIGHT]; };
void main() { words[0] = uint(WIDTH + HEIGHT); }
)",
                                       4, 2);
  ASSERT_TRUE(program) << program.error();
  EXPECT_TRUE(*program);

  auto broken =
      CompileComputeProgram("layout(local_size_x = 1) in;\nvoid main() { nope(); }\n", 4, 2);
  ASSERT_FALSE(broken);
  EXPECT_NE(broken.error().find("nope"), std::string::npos) << broken.error();
}

// The bound both uploads share: an 8 x 4 picture of 32-byte rows (or wider
// ones) needs three full rows and the last row's pixels.
TEST(PictureFits, PitchAndSizeBounds) {
  struct Case {
    std::size_t size;
    int pitch;
    bool fits;
  } cases[] = {
      {8 * 4 * 4, 32, true},       // tight rows
      {8 * 4 * 4 - 1, 32, false},  // one byte short
      {8 * 4 * 4, 28, false},      // pitch shorter than a row
      {40 * 3 + 32, 40, true},     // padded rows, the last one stops at its last pixel
      {40 * 3 + 31, 40, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(PictureFits(c.size, 8, 4, c.pitch), c.fits) << c.size << " " << c.pitch;
}

}  // namespace
}  // namespace nativecapture
