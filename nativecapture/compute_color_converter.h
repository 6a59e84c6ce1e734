// ComputeColorConverter: the BGRA to I420 conversion as an OpenGL ES 3.1
// compute program, with bytes equal to ConvertBGRAToI420's (i420.h).
//
// The owner fills the converter's input texture (Upload from the CPU, or
// CopyIntoInput from the comparator's current texture), then
// `convert` runs the program and writes the run's I420 buffer.
//
// The program runs in thread groups of 16 x 8 x 1; the thread with dispatch
// index (tx, ty) owns the four pixels x = 4 tx .. 4 tx + 3 of rows 2 ty and
// 2 ty + 1. It reads red, green and blue as floats and takes round(v x 255),
// computes Y = min(255, ((47 R + 157 G + 16 B + 128) >> 8) + 16) per pixel and,
// for the left pair (x, x + 1) and the right pair (x + 2, x + 3) of both rows,
// the channel means (sum + 2) / 4 and
//   U = clamp(((-26 R - 87 G + 112 B + 128) >> 8) + 128, 0, 255)
//   V = clamp(((112 R - 102 G - 10 B + 128) >> 8) + 128, 0, 255)
// with arithmetic shifts. Its output buffer holds W x H x 3 / 2 bytes as 32-bit
// words: word y x (W / 4) + tx packs a row's four Y values, leftmost lowest;
// word (W x H) / 4 + ty x (W / 4) + tx packs U(left) | U(right) << 8 |
// V(left) << 16 | V(right) << 24. `convert` maps the buffer (GL maps it where
// it lies: no staging copy) and splits the chroma words into the U and V
// planes.
//
// A compile or link failure with a log writes "QS_COMPUTE_COLOR shader: %.*s"
// with the log on the diagnostics stream. A failed map at run time clears the
// ready flag for the rest of the run.
//
// Used on the device's thread alone; `convert` allocates nothing. The device
// must outlive the converter.
#pragma once

#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <string_view>

#include "nativecapture/gl_program.h"
#include "nativecapture/gpu_device.h"

namespace nativecapture {

// The backend name of the conversion line for this converter (the stream
// sender reads the line's words as they are).
inline constexpr std::string_view kComputeBackend = "D3D11-compute-I420";

// "QS_COMPUTE_COLOR shader: <log>" (no newline).
std::string ShaderErrorLine(std::string_view log);

class ComputeColorConverter {
 public:
  ComputeColorConverter() = default;
  ~ComputeColorConverter();
  ComputeColorConverter(const ComputeColorConverter&) = delete;
  ComputeColorConverter& operator=(const ComputeColorConverter&) = delete;

  // Ready for W x H on `device`. False when the device is null, W or H is not
  // positive, W is not a multiple of 4, H is odd, or the program, texture or
  // buffer cannot be made.
  bool init(GPUDevice* device, int width, int height, std::FILE* diagnostics = stderr);
  bool ready() const { return ready_; }

  // Fills the input texture with a W x H BGRA picture of `rowPitch` bytes a
  // row; false when not ready or `bgra` is too short.
  bool Upload(std::span<const std::uint8_t> bgra, int rowPitch);
  // Fills the input texture with a copy of the W x H picture texture attached
  // to `framebuffer`, a framebuffer of the same device; false when not ready.
  bool CopyIntoInput(GLuint framebuffer);

  // Converts the input texture into `i420` (Y, U, V planes). False when not
  // ready, when `i420` holds fewer than W x H x 3 / 2 bytes, or when the map
  // fails (which also clears the ready flag).
  bool convert(std::span<std::uint8_t> i420);

 private:
  GPUDevice* device_ = nullptr;
  GLObject input_, inputFramebuffer_, output_, program_;
  int width_ = 0, height_ = 0;
  bool ready_ = false;
};

}  // namespace nativecapture
