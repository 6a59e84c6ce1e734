#include "nativecapture/frame_comparator.h"

#include <cstring>

namespace nativecapture {
namespace {

constexpr std::string_view kCommon = R"(
precision highp float;
precision highp int;
layout(local_size_x = 16, local_size_y = 16, local_size_z = 1) in;
layout(binding = 0) uniform highp sampler2D current;
layout(binding = 1) uniform highp sampler2D previous;
layout(std430, binding = 0) buffer Flag { highp uint flag; };

bool Differs(ivec2 at) {
  return texelFetch(current, at, 0).rgb != texelFetch(previous, at, 0).rgb;
}
)";

constexpr std::string_view kFull = R"(
shared uint groupFlag;

void main() {
  if (gl_LocalInvocationIndex == 0u) groupFlag = 0u;
  barrier();
  ivec2 at = ivec2(gl_GlobalInvocationID.xy);
  if (at.x < WIDTH && at.y < HEIGHT && Differs(at)) atomicOr(groupFlag, 1u);
  barrier();
  if (gl_LocalInvocationIndex == 0u && groupFlag != 0u) atomicOr(flag, 1u);
}
)";

constexpr std::string_view kSparse = R"(
void main() {
  ivec2 at = ivec2(gl_GlobalInvocationID.xy) * 64;
  if (at.x < WIDTH && at.y < HEIGHT && Differs(at)) atomicOr(flag, 1u);
}
)";

GLObject Compile(std::string_view main, int width, int height) {
  std::string text(kCommon);
  text += main;
  auto program = CompileComputeProgram(text, width, height);
  return program ? std::move(*program) : GLObject();
}

}  // namespace

GPUFrameComparator::~GPUFrameComparator() {
  if (device_) device_->Bind();
}

bool GPUFrameComparator::init(GPUDevice* device, int width, int height) {
  if (!device || width <= 0 || height <= 0 || !device->Bind()) return false;
  device_ = device;
  full_ = Compile(kFull, width, height);
  if (!full_) return false;
  sparse_ = Compile(kSparse, width, height);
  if (!sparse_) return false;
  current_ = MakePictureTexture(width, height);
  previous_ = MakePictureTexture(width, height);
  if (!current_ || !previous_) return false;
  currentFramebuffer_ = MakeTextureFramebuffer(current_.get());
  previousFramebuffer_ = MakeTextureFramebuffer(previous_.get());
  if (!currentFramebuffer_ || !previousFramebuffer_) return false;
  flag_ = GLObject::Make(GLKind::kBuffer);
  glBindBuffer(GL_SHADER_STORAGE_BUFFER, flag_.get());
  glBufferData(GL_SHADER_STORAGE_BUFFER, sizeof(GLuint), nullptr, GL_DYNAMIC_READ);
  glBindBuffer(GL_SHADER_STORAGE_BUFFER, 0);
  if (TakeGLErrors()) return false;
  width_ = width;
  height_ = height;
  ready_ = true;
  return true;
}

bool GPUFrameComparator::UploadCurrent(std::span<const std::uint8_t> bgra, int rowPitch) {
  if (!ready_ || !PictureFits(bgra.size(), width_, height_, rowPitch)) return false;
  if (!device_->Bind()) return false;
  UploadPicture(current_.get(), bgra.data(), width_, height_, rowPitch);
  return true;
}

void GPUFrameComparator::KeepCurrentAsPrevious() {
  if (!ready_ || !device_->Bind()) return;
  CopyPicture(currentFramebuffer_.get(), previousFramebuffer_.get(), width_, height_);
  holdsPrevious_ = true;
}

bool GPUFrameComparator::check(bool& changed) {
  // 1.-2. Refuse when not ready; without a previous picture, the picture has changed.
  if (!ready_) return false;
  if (!holdsPrevious_) {
    changed = true;
    return true;
  }
  // 3.-4. Compare sparsely first, then in full only if nothing changed.
  const GLuint w = static_cast<GLuint>(width_), h = static_cast<GLuint>(height_);
  if (!run(sparse_.get(), (w + 1023) / 1024, (h + 1023) / 1024, changed)) return false;
  if (changed) return true;
  return run(full_.get(), (w + 15) / 16, (h + 15) / 16, changed);
}

bool GPUFrameComparator::run(GLuint program, GLuint groupsX, GLuint groupsY, bool& changed) {
  if (!ready_) return false;
  if (!device_->Bind()) {
    ready_ = false;
    return false;
  }
  // 1. Clear the change flag.
  const GLuint zero = 0;
  glBindBuffer(GL_SHADER_STORAGE_BUFFER, flag_.get());
  glBufferSubData(GL_SHADER_STORAGE_BUFFER, 0, sizeof zero, &zero);
  // 2. Run the program over the current and the previous picture.
  glUseProgram(program);
  glActiveTexture(GL_TEXTURE0);
  glBindTexture(GL_TEXTURE_2D, current_.get());
  glActiveTexture(GL_TEXTURE1);
  glBindTexture(GL_TEXTURE_2D, previous_.get());
  glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 0, flag_.get());
  glDispatchCompute(groupsX, groupsY, 1);
  glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 0, 0);
  glBindTexture(GL_TEXTURE_2D, 0);
  glActiveTexture(GL_TEXTURE0);
  glBindTexture(GL_TEXTURE_2D, 0);
  glUseProgram(0);
  // 3. Map the flag and read it.
  glMemoryBarrier(GL_BUFFER_UPDATE_BARRIER_BIT);
  glBindBuffer(GL_SHADER_STORAGE_BUFFER, flag_.get());
  const void* mapped =
      glMapBufferRange(GL_SHADER_STORAGE_BUFFER, 0, sizeof(GLuint), GL_MAP_READ_BIT);
  if (!mapped) {
    glBindBuffer(GL_SHADER_STORAGE_BUFFER, 0);
    ready_ = false;
    return false;
  }
  GLuint word = 0;
  std::memcpy(&word, mapped, sizeof word);
  const bool unmapped = glUnmapBuffer(GL_SHADER_STORAGE_BUFFER) == GL_TRUE;
  glBindBuffer(GL_SHADER_STORAGE_BUFFER, 0);
  if (!unmapped) {
    ready_ = false;
    return false;
  }
  changed = word != 0;
  return true;
}

}  // namespace nativecapture
