#include "nativecapture/compute_color_converter.h"

#include <fmt/format.h>

#include <cstring>

namespace nativecapture {
namespace {

// The texture's red channel holds the picture's blue byte and its blue
// channel the red one (gl_program.h).
constexpr std::string_view kColorProgram = R"(
precision highp float;
precision highp int;
layout(local_size_x = 16, local_size_y = 8, local_size_z = 1) in;
layout(binding = 0) uniform highp sampler2D picture;
layout(std430, binding = 0) writeonly buffer Output { highp uint words[]; };

ivec3 Pixel(int x, int y) {
  vec4 c = texelFetch(picture, ivec2(x, y), 0);
  return ivec3(round(vec3(c.b, c.g, c.r) * 255.0));
}

uint Luma(ivec3 p) {
  return uint(min(255, ((47 * p.r + 157 * p.g + 16 * p.b + 128) >> 8) + 16));
}

uint Row(ivec3 a, ivec3 b, ivec3 c, ivec3 d) {
  return Luma(a) | (Luma(b) << 8) | (Luma(c) << 16) | (Luma(d) << 24);
}

uint U(ivec3 m) { return uint(clamp(((-26 * m.r - 87 * m.g + 112 * m.b + 128) >> 8) + 128, 0, 255)); }
uint V(ivec3 m) { return uint(clamp(((112 * m.r - 102 * m.g - 10 * m.b + 128) >> 8) + 128, 0, 255)); }

void main() {
  uint tx = gl_GlobalInvocationID.x, ty = gl_GlobalInvocationID.y;
  int x = int(tx) * 4, y = int(ty) * 2;
  if (x >= WIDTH || y >= HEIGHT) return;
  ivec3 t0 = Pixel(x, y), t1 = Pixel(x + 1, y), t2 = Pixel(x + 2, y), t3 = Pixel(x + 3, y);
  ivec3 b0 = Pixel(x, y + 1), b1 = Pixel(x + 1, y + 1), b2 = Pixel(x + 2, y + 1), b3 = Pixel(x + 3, y + 1);
  uint quads = uint(WIDTH / 4);
  words[uint(y) * quads + tx] = Row(t0, t1, t2, t3);
  words[uint(y + 1) * quads + tx] = Row(b0, b1, b2, b3);
  ivec3 left = (t0 + t1 + b0 + b1 + 2) / 4;
  ivec3 right = (t2 + t3 + b2 + b3 + 2) / 4;
  words[uint(WIDTH * HEIGHT / 4) + ty * quads + tx] = U(left) | (U(right) << 8) | (V(left) << 16) | (V(right) << 24);
}
)";

}  // namespace

std::string ShaderErrorLine(std::string_view log) {
  return fmt::format("QS_COMPUTE_COLOR shader: {}", log);
}

ComputeColorConverter::~ComputeColorConverter() {
  if (device_) device_->Bind();
}

bool ComputeColorConverter::init(GPUDevice* device, int width, int height, std::FILE* diagnostics) {
  if (!device || width <= 0 || height <= 0 || width % 4 != 0 || height % 2 != 0) return false;
  if (!device->Bind()) return false;
  device_ = device;
  auto program = CompileComputeProgram(kColorProgram, width, height);
  if (!program) {
    if (!program.error().empty())
      std::fprintf(diagnostics, "%s\n", ShaderErrorLine(program.error()).c_str());
    return false;
  }
  program_ = std::move(*program);
  input_ = MakePictureTexture(width, height);
  if (!input_) return false;
  inputFramebuffer_ = MakeTextureFramebuffer(input_.get());
  if (!inputFramebuffer_) return false;
  output_ = GLObject::Make(GLKind::kBuffer);
  const std::size_t w = static_cast<std::size_t>(width), h = static_cast<std::size_t>(height);
  glBindBuffer(GL_SHADER_STORAGE_BUFFER, output_.get());
  glBufferData(GL_SHADER_STORAGE_BUFFER, static_cast<GLsizeiptr>(w * h * 3 / 2), nullptr,
               GL_STREAM_READ);
  glBindBuffer(GL_SHADER_STORAGE_BUFFER, 0);
  if (TakeGLErrors()) return false;
  width_ = width;
  height_ = height;
  ready_ = true;
  return true;
}

bool ComputeColorConverter::Upload(std::span<const std::uint8_t> bgra, int rowPitch) {
  if (!ready_ || !PictureFits(bgra.size(), width_, height_, rowPitch)) return false;
  if (!device_->Bind()) return false;
  UploadPicture(input_.get(), bgra.data(), width_, height_, rowPitch);
  return true;
}

bool ComputeColorConverter::CopyIntoInput(GLuint framebuffer) {
  if (!ready_ || !device_->Bind()) return false;
  CopyPicture(framebuffer, inputFramebuffer_.get(), width_, height_);
  return true;
}

bool ComputeColorConverter::convert(std::span<std::uint8_t> i420) {
  const std::size_t w = static_cast<std::size_t>(width_), h = static_cast<std::size_t>(height_);
  if (!ready_ || i420.size() < w * h * 3 / 2) return false;
  if (!device_->Bind()) {
    ready_ = false;
    return false;
  }
  // 2. Run the colour program over the input.
  glUseProgram(program_.get());
  glActiveTexture(GL_TEXTURE0);
  glBindTexture(GL_TEXTURE_2D, input_.get());
  glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 0, output_.get());
  glDispatchCompute(static_cast<GLuint>((w / 4 + 15) / 16), static_cast<GLuint>((h / 2 + 7) / 8),
                    1);
  glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 0, 0);
  glBindTexture(GL_TEXTURE_2D, 0);
  glUseProgram(0);
  // 3. Map the output buffer for reading.
  glMemoryBarrier(GL_BUFFER_UPDATE_BARRIER_BIT);
  glBindBuffer(GL_SHADER_STORAGE_BUFFER, output_.get());
  const auto* mapped = static_cast<const std::uint8_t*>(glMapBufferRange(
      GL_SHADER_STORAGE_BUFFER, 0, static_cast<GLsizeiptr>(w * h * 3 / 2), GL_MAP_READ_BIT));
  if (!mapped) {
    glBindBuffer(GL_SHADER_STORAGE_BUFFER, 0);
    ready_ = false;
    return false;
  }
  // 4. Copy the luma plane and split the chroma words into the U and V planes.
  std::memcpy(i420.data(), mapped, w * h);
  std::uint8_t* const uPlane = i420.data() + w * h;
  std::uint8_t* const vPlane = uPlane + w * h / 4;
  const std::uint8_t* chroma = mapped + w * h;
  const std::size_t quads = w / 4, samples = w / 2;
  for (std::size_t r = 0; r < h / 2; ++r) {
    for (std::size_t j = 0; j < quads; ++j) {
      std::uint32_t word;
      std::memcpy(&word, chroma + 4 * (r * quads + j), sizeof word);
      uPlane[r * samples + 2 * j] = static_cast<std::uint8_t>(word);
      uPlane[r * samples + 2 * j + 1] = static_cast<std::uint8_t>(word >> 8);
      vPlane[r * samples + 2 * j] = static_cast<std::uint8_t>(word >> 16);
      vPlane[r * samples + 2 * j + 1] = static_cast<std::uint8_t>(word >> 24);
    }
  }
  // 5. Unmap the buffer.
  const bool unmapped = glUnmapBuffer(GL_SHADER_STORAGE_BUFFER) == GL_TRUE;
  glBindBuffer(GL_SHADER_STORAGE_BUFFER, 0);
  if (!unmapped) ready_ = false;  // the buffer's contents were lost meanwhile
  return unmapped;
}

}  // namespace nativecapture
