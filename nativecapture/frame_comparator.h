// GPUFrameComparator: whether the current picture differs from the previous
// one in red, green or blue, as two OpenGL ES 3.1 compute programs that OR 1
// into one flag word (alpha is never compared):
//   full    groups of 16 x 16 threads, one per pixel; a group-shared flag
//           cleared by the group's first thread, set by any thread whose pixel
//           differs, and ORed into the flag word by the first thread after the
//           second barrier; (W + 15) / 16 by (H + 15) / 16 groups;
//   sparse  groups of 16 x 16 threads; thread (tx, ty) compares the pixel
//           (64 tx, 64 ty) alone; (W + 1023) / 1024 by (H + 1023) / 1024
//           groups, so every 64th pixel of every 64th row is tested.
// `check` answers changed without GPU work while the comparator holds no
// previous picture, else runs the sparse program and, when that found
// nothing, the full one: the same answer as changedRGB (compare.h) of the two
// pictures.
//
// The owner fills the current texture (UploadCurrent, row pitch W x 4 for the
// capture's BGRA buffer) and, after a frame was sent, copies it into the
// previous texture (KeepCurrentAsPrevious), which also marks the comparator
// as holding a previous picture; ForgetPrevious takes that mark away (the
// pointer switch changed). A new comparator holds no previous picture.
//
// A failed read-back of the flag word clears the ready flag for the rest of
// the run; the owner then compares on the CPU. Nothing is written on any
// stream. Used on the device's thread alone; `check` allocates nothing. The
// device must outlive the comparator.
#pragma once

#include <cstdint>
#include <span>

#include "nativecapture/gl_program.h"
#include "nativecapture/gpu_device.h"

namespace nativecapture {

class GPUFrameComparator {
 public:
  GPUFrameComparator() = default;
  ~GPUFrameComparator();
  GPUFrameComparator(const GPUFrameComparator&) = delete;
  GPUFrameComparator& operator=(const GPUFrameComparator&) = delete;

  // Ready for W x H on `device`. False when the device is null, W or H is not
  // positive, or a program, texture or buffer cannot be made.
  bool init(GPUDevice* device, int width, int height);
  bool ready() const { return ready_; }
  bool holdsPrevious() const { return holdsPrevious_; }

  // Fills the current texture with a W x H BGRA picture of `rowPitch` bytes a
  // row; false when not ready or `bgra` is too short.
  bool UploadCurrent(std::span<const std::uint8_t> bgra, int rowPitch);
  // Copies the current texture into the previous one and marks it held.
  void KeepCurrentAsPrevious();
  void ForgetPrevious() { holdsPrevious_ = false; }
  // The current texture's framebuffer, for copies out of it into another
  // object of the same device (0 when not ready).
  GLuint CurrentFramebuffer() const { return currentFramebuffer_.get(); }

  // Whether `changed` is a valid answer: false when not ready or when a
  // program's flag could not be read back (the comparator is then no longer
  // ready).
  bool check(bool& changed);
  // Runs one program over the given groups and reads the flag word.
  bool run(GLuint program, GLuint groupsX, GLuint groupsY, bool& changed);

 private:
  GPUDevice* device_ = nullptr;
  GLObject current_, previous_, currentFramebuffer_, previousFramebuffer_;
  GLObject flag_, full_, sparse_;
  int width_ = 0, height_ = 0;
  bool ready_ = false;
  bool holdsPrevious_ = false;
};

}  // namespace nativecapture
