// The GPU device of a capture run or a self test: an EGL display without any
// window system (surfaceless) and an OpenGL ES 3.1 context on it, which is
// what the compute programs of the GPU objects need. No display server, no
// window and no surface are involved.
//
// Two kinds:
//   kDefault   the surfaceless platform (EGL_MESA_platform_surfaceless), where
//              the driver picks a GPU when one is present and Mesa's software
//              renderer otherwise; without that platform, the first EGL device
//              (EGL_EXT_platform_device). This is the capture run's device.
//   kSoftware  the EGL device that calls itself software
//              (EGL_MESA_device_software: llvmpipe), the self tests' device,
//              the same on every machine.
//
// Software() tells a software renderer (Mesa's llvmpipe or softpipe, by the
// context's GL_RENDERER, and every kSoftware device) from a hardware one: on a
// software device a compute program runs on the same processor as the CPU
// path it replaces, and measured dearer than it.
//
// Open answers null when no such device or no ES 3.1 context can be had (no
// EGL vendor, no driver, an older context): the caller then works on the CPU.
//
// Threads: the context is made current on the thread that opens the device,
// and every GPU object made for it is used on that thread alone (the capture
// thread). Bind makes it current again on that thread, so that two devices of
// one thread (tests) do not use each other's context.
//
// Devices on one EGL display share it: it is initialised by the first and
// terminated when the last is destroyed.
#pragma once

#include <EGL/egl.h>

#include <memory>

namespace nativecapture {

enum class GPUDeviceKind { kDefault, kSoftware };

class GPUDevice {
 public:
  static std::unique_ptr<GPUDevice> Open(GPUDeviceKind kind);
  ~GPUDevice();
  GPUDevice(const GPUDevice&) = delete;
  GPUDevice& operator=(const GPUDevice&) = delete;

  // Makes the context current on the calling thread; false when EGL refuses.
  bool Bind();

  // Whether the device renders in software (see above).
  bool Software() const { return software_; }

 private:
  GPUDevice(EGLDisplay display, EGLContext context) : display_(display), context_(context) {}

  EGLDisplay display_;
  EGLContext context_;
  bool software_ = false;
};

}  // namespace nativecapture
