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
)", 4, 2);
  ASSERT_TRUE(program) << program.error();
  EXPECT_TRUE(*program);

  auto broken = CompileComputeProgram("layout(local_size_x = 1) in;\nvoid main() { nope(); }\n", 4, 2);
  ASSERT_FALSE(broken);
  EXPECT_NE(broken.error().find("nope"), std::string::npos) << broken.error();
}

}  // namespace
}  // namespace nativecapture
