#include "nativecapture/gl_program.h"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

namespace nativecapture {
namespace {

std::string InfoLog(GLuint object, bool program) {
  GLint length = 0;
  if (program)
    glGetProgramiv(object, GL_INFO_LOG_LENGTH, &length);
  else
    glGetShaderiv(object, GL_INFO_LOG_LENGTH, &length);
  if (length <= 0) return {};
  std::vector<char> log(static_cast<std::size_t>(length));
  GLsizei written = 0;
  if (program)
    glGetProgramInfoLog(object, length, &written, log.data());
  else
    glGetShaderInfoLog(object, length, &written, log.data());
  return std::string(log.data(), static_cast<std::size_t>(std::max<GLsizei>(written, 0)));
}

}  // namespace

GLObject GLObject::Make(GLKind kind) {
  GLuint name = 0;
  switch (kind) {
    case GLKind::kTexture:
      glGenTextures(1, &name);
      break;
    case GLKind::kBuffer:
      glGenBuffers(1, &name);
      break;
    case GLKind::kFramebuffer:
      glGenFramebuffers(1, &name);
      break;
    case GLKind::kProgram:
      name = glCreateProgram();
      break;
  }
  return GLObject(kind, name);
}

void GLObject::Reset() {
  if (name_ == 0) return;
  switch (kind_) {
    case GLKind::kTexture:
      glDeleteTextures(1, &name_);
      break;
    case GLKind::kBuffer:
      glDeleteBuffers(1, &name_);
      break;
    case GLKind::kFramebuffer:
      glDeleteFramebuffers(1, &name_);
      break;
    case GLKind::kProgram:
      glDeleteProgram(name_);
      break;
  }
  name_ = 0;
}

std::expected<GLObject, std::string> CompileComputeProgram(std::string_view body, int width,
                                                           int height) {
  const std::string text =
      fmt::format("#version 310 es\n#define WIDTH {}\n#define HEIGHT {}\n{}", width, height, body);
  const GLuint shader = glCreateShader(GL_COMPUTE_SHADER);
  if (shader == 0) return std::unexpected(std::string());
  const char* source = text.c_str();
  const GLint length = static_cast<GLint>(text.size());
  glShaderSource(shader, 1, &source, &length);
  glCompileShader(shader);
  GLint compiled = GL_FALSE;
  glGetShaderiv(shader, GL_COMPILE_STATUS, &compiled);
  if (compiled != GL_TRUE) {
    std::string log = InfoLog(shader, false);
    glDeleteShader(shader);
    return std::unexpected(std::move(log));
  }
  GLObject program = GLObject::Make(GLKind::kProgram);
  if (!program) {
    glDeleteShader(shader);
    return std::unexpected(std::string());
  }
  glAttachShader(program.get(), shader);
  glLinkProgram(program.get());
  glDeleteShader(shader);  // stays attached until the program goes
  GLint linked = GL_FALSE;
  glGetProgramiv(program.get(), GL_LINK_STATUS, &linked);
  if (linked != GL_TRUE) return std::unexpected(InfoLog(program.get(), true));
  return program;
}

GLObject MakePictureTexture(int width, int height) {
  TakeGLErrors();
  GLObject texture = GLObject::Make(GLKind::kTexture);
  glBindTexture(GL_TEXTURE_2D, texture.get());
  glTexStorage2D(GL_TEXTURE_2D, 1, GL_RGBA8, width, height);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
  glBindTexture(GL_TEXTURE_2D, 0);
  if (TakeGLErrors()) return {};
  return texture;
}

bool PictureFits(std::size_t size, int width, int height, int rowPitch) {
  return rowPitch >= width * 4 && size >= static_cast<std::size_t>(rowPitch) * (height - 1) +
                                              static_cast<std::size_t>(width) * 4;
}

void UploadPicture(GLuint texture, const std::uint8_t* bgra, int width, int height, int rowPitch) {
  glBindTexture(GL_TEXTURE_2D, texture);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
  glPixelStorei(GL_UNPACK_ROW_LENGTH, rowPitch / 4);
  glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, bgra);
  glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
  glBindTexture(GL_TEXTURE_2D, 0);
}

GLObject MakeTextureFramebuffer(GLuint texture) {
  GLObject framebuffer = GLObject::Make(GLKind::kFramebuffer);
  glBindFramebuffer(GL_FRAMEBUFFER, framebuffer.get());
  glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture, 0);
  const bool complete = glCheckFramebufferStatus(GL_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE;
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  if (!complete) return {};
  return framebuffer;
}

void CopyPicture(GLuint fromFramebuffer, GLuint toFramebuffer, int width, int height) {
  glBindFramebuffer(GL_READ_FRAMEBUFFER, fromFramebuffer);
  glBindFramebuffer(GL_DRAW_FRAMEBUFFER, toFramebuffer);
  glBlitFramebuffer(0, 0, width, height, 0, 0, width, height, GL_COLOR_BUFFER_BIT, GL_NEAREST);
  glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
  glBindFramebuffer(GL_DRAW_FRAMEBUFFER, 0);
}

bool TakeGLErrors() {
  bool any = false;
  // GL keeps one flag per kind of error; a lost context keeps answering.
  for (int i = 0; i < 8 && glGetError() != GL_NO_ERROR; ++i) any = true;
  return any;
}

}  // namespace nativecapture
