#include "nativecapture/gpu_device.h"

#include <EGL/eglext.h>
#include <GLES3/gl31.h>

#if defined(__SANITIZE_ADDRESS__)
#include <dlfcn.h>
#include <link.h>

#include <cstring>
#include <string>
#include <vector>
#endif

#include <map>
#include <mutex>
#include <string_view>

namespace nativecapture {
namespace {

// Whether the space-separated extension list holds `name` as a whole word.
bool HasExtension(const char* list, std::string_view name) {
  if (!list) return false;
  std::string_view rest(list);
  while (!rest.empty()) {
    const std::size_t end = rest.find(' ');
    if (rest.substr(0, end) == name) return true;
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return false;
}

// The first EGL device, or the first that calls itself software.
EGLDeviceEXT FindDevice(bool software) {
  auto queryDevices =
      reinterpret_cast<PFNEGLQUERYDEVICESEXTPROC>(eglGetProcAddress("eglQueryDevicesEXT"));
  auto queryString = reinterpret_cast<PFNEGLQUERYDEVICESTRINGEXTPROC>(
      eglGetProcAddress("eglQueryDeviceStringEXT"));
  if (!queryDevices || !queryString) return EGL_NO_DEVICE_EXT;
  constexpr EGLint kMaxDevices = 16;
  EGLDeviceEXT devices[kMaxDevices];
  EGLint count = 0;
  if (!queryDevices(kMaxDevices, devices, &count)) return EGL_NO_DEVICE_EXT;
  for (EGLint i = 0; i < count; ++i)
    if (!software ||
        HasExtension(queryString(devices[i], EGL_EXTENSIONS), "EGL_MESA_device_software"))
      return devices[i];
  return EGL_NO_DEVICE_EXT;
}

EGLDisplay PlatformDisplay(GPUDeviceKind kind) {
  const char* client = eglQueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS);
  auto getPlatformDisplay = reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(
      eglGetProcAddress("eglGetPlatformDisplayEXT"));
  if (!getPlatformDisplay) return EGL_NO_DISPLAY;
  if (kind == GPUDeviceKind::kDefault && HasExtension(client, "EGL_MESA_platform_surfaceless"))
    return getPlatformDisplay(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
  if (!HasExtension(client, "EGL_EXT_platform_device")) return EGL_NO_DISPLAY;
  EGLDeviceEXT device = FindDevice(kind == GPUDeviceKind::kSoftware);
  if (device == EGL_NO_DEVICE_EXT) return EGL_NO_DISPLAY;
  return getPlatformDisplay(EGL_PLATFORM_DEVICE_EXT, device, nullptr);
}

#if defined(__SANITIZE_ADDRESS__)
// The EGL vendor library unloads its driver when the last display ends. The
// driver keeps what its one-time set-up allocated in its own globals, so once
// it is unmapped the leak checker finds those blocks unreferenced, in a module
// it can no longer name, and reports them as ours. Leak-checked builds keep
// every loaded driver in memory for the life of the process instead.
int CollectDriver(dl_phdr_info* info, std::size_t, void* out) {
  if (info->dlpi_name && std::strstr(info->dlpi_name, "/dri/"))
    static_cast<std::vector<std::string>*>(out)->emplace_back(info->dlpi_name);
  return 0;
}

void KeepDriversLoaded() {
  std::vector<std::string> drivers;
  dl_iterate_phdr(CollectDriver, &drivers);
  for (const std::string& path : drivers)
    dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
}
#else
void KeepDriversLoaded() {}
#endif

// Initialisations of each EGL display by our devices. EGL does not count
// them, so the first terminate would end every device of the display; two
// kinds may also come to the same display (the first device is the software
// one).
std::mutex displaysMu;
std::map<EGLDisplay, int>& DisplayUsers() {
  static std::map<EGLDisplay, int> users;
  return users;
}

EGLDisplay AcquireDisplay(GPUDeviceKind kind) {
  std::lock_guard lock(displaysMu);
  EGLDisplay display = PlatformDisplay(kind);
  if (display == EGL_NO_DISPLAY) return EGL_NO_DISPLAY;
  int& users = DisplayUsers()[display];
  EGLint major = 0, minor = 0;
  if (users == 0 && !eglInitialize(display, &major, &minor)) {
    DisplayUsers().erase(display);
    return EGL_NO_DISPLAY;
  }
  if (users == 0) KeepDriversLoaded();
  ++users;
  return display;
}

void ReleaseDisplay(EGLDisplay display) {
  std::lock_guard lock(displaysMu);
  auto it = DisplayUsers().find(display);
  if (it == DisplayUsers().end() || --it->second > 0) return;
  DisplayUsers().erase(it);
  eglTerminate(display);
}

EGLContext CreateContext(EGLDisplay display) {
  if (!eglBindAPI(EGL_OPENGL_ES_API)) return EGL_NO_CONTEXT;
  const char* extensions = eglQueryString(display, EGL_EXTENSIONS);
  if (!HasExtension(extensions, "EGL_KHR_surfaceless_context")) return EGL_NO_CONTEXT;
  EGLConfig config = EGL_NO_CONFIG_KHR;
  if (!HasExtension(extensions, "EGL_KHR_no_config_context") &&
      !HasExtension(extensions, "EGL_MESA_configless_context")) {
    const EGLint wanted[] = {EGL_RENDERABLE_TYPE, EGL_OPENGL_ES3_BIT, EGL_NONE};
    EGLint found = 0;
    if (!eglChooseConfig(display, wanted, &config, 1, &found) || found < 1) return EGL_NO_CONTEXT;
  }
  const EGLint attributes[] = {EGL_CONTEXT_MAJOR_VERSION, 3, EGL_CONTEXT_MINOR_VERSION, 1,
                               EGL_NONE};
  return eglCreateContext(display, config, EGL_NO_CONTEXT, attributes);
}

// Compute programs need ES 3.1; a driver may hand out a higher version.
bool HasComputeVersion() {
  GLint major = 0, minor = 0;
  glGetIntegerv(GL_MAJOR_VERSION, &major);
  glGetIntegerv(GL_MINOR_VERSION, &minor);
  return major > 3 || (major == 3 && minor >= 1);
}

// The context's renderer names one of Mesa's software rasterisers.
bool SoftwareRenderer() {
  const auto* renderer = reinterpret_cast<const char*>(glGetString(GL_RENDERER));
  if (!renderer) return false;
  const std::string_view name(renderer);
  for (std::string_view software : {"llvmpipe", "softpipe", "swrast"})
    if (name.find(software) != std::string_view::npos) return true;
  return false;
}

}  // namespace

std::unique_ptr<GPUDevice> GPUDevice::Open(GPUDeviceKind kind) {
  EGLDisplay display = AcquireDisplay(kind);
  if (display == EGL_NO_DISPLAY) return nullptr;
  EGLContext context = CreateContext(display);
  if (context == EGL_NO_CONTEXT) {
    ReleaseDisplay(display);
    return nullptr;
  }
  std::unique_ptr<GPUDevice> device(new GPUDevice(display, context));
  if (!device->Bind() || !HasComputeVersion()) return nullptr;
  device->software_ = kind == GPUDeviceKind::kSoftware || SoftwareRenderer();
  return device;
}

GPUDevice::~GPUDevice() {
  if (eglGetCurrentContext() == context_)
    eglMakeCurrent(display_, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
  eglDestroyContext(display_, context_);
  ReleaseDisplay(display_);
}

bool GPUDevice::Bind() {
  if (eglGetCurrentContext() == context_) return true;
  return eglMakeCurrent(display_, EGL_NO_SURFACE, EGL_NO_SURFACE, context_) == EGL_TRUE;
}

}  // namespace nativecapture
