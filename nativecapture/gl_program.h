// What the GPU objects share on OpenGL ES 3.1: owned GL names and the
// compiling of compute programs.
//
// A GL name is deleted with its device's context current: the GPU object that
// owns names binds its device before they go (gpu_device.h).
#pragma once

#include <GLES3/gl31.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace nativecapture {

enum class GLKind { kTexture, kBuffer, kFramebuffer, kProgram };

// One GL name of one kind; 0 is none. Move-only; deletes its name.
class GLObject {
 public:
  GLObject() = default;
  GLObject(GLKind kind, GLuint name) : kind_(kind), name_(name) {}
  // Generates a new texture, buffer or framebuffer name.
  static GLObject Make(GLKind kind);
  ~GLObject() { Reset(); }
  GLObject(GLObject&& other) noexcept : kind_(other.kind_), name_(std::exchange(other.name_, 0)) {}
  GLObject& operator=(GLObject&& other) noexcept {
    if (this != &other) {
      Reset();
      kind_ = other.kind_;
      name_ = std::exchange(other.name_, 0);
    }
    return *this;
  }

  GLuint get() const { return name_; }
  explicit operator bool() const { return name_ != 0; }
  void Reset();

 private:
  GLKind kind_ = GLKind::kTexture;
  GLuint name_ = 0;
};

// Compiles and links a compute program from `body`, the program's text after
// its version line, with the macros WIDTH and HEIGHT defined as `width` and
// `height` in decimal. The error is the compiler's or linker's log (possibly
// empty) when either fails.
std::expected<GLObject, std::string> CompileComputeProgram(std::string_view body, int width,
                                                           int height);

// A W x H texture of four 8-bit channels, one level, nearest sampling. The
// capture's BGRA bytes are stored unchanged, so its red channel holds blue
// and its blue channel red; the programs read them that way round. None when
// the driver refuses the size.
GLObject MakePictureTexture(int width, int height);

// Whether `size` bytes hold W x H BGRA pixels of `rowPitch` bytes a row: the
// pitch covers a row and the last row may stop at its last pixel. Every
// upload checks this before it hands the bytes to the driver.
bool PictureFits(std::size_t size, int width, int height, int rowPitch);

// Fills a picture texture with W x H BGRA pixels of `rowPitch` bytes a row.
void UploadPicture(GLuint texture, const std::uint8_t* bgra, int width, int height, int rowPitch);

// A framebuffer with `texture` as its colour attachment, for copies between
// picture textures; none when it is incomplete.
GLObject MakeTextureFramebuffer(GLuint texture);

// Copies one W x H picture texture into another through their framebuffers.
void CopyPicture(GLuint fromFramebuffer, GLuint toFramebuffer, int width, int height);

// Clears the GL error flags; whether any was set.
bool TakeGLErrors();

}  // namespace nativecapture
