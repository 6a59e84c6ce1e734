// The platform host's X11 operations on a 1920×1080 Xvfb this benchmark
// starts itself, each beside its floor in the same iterations:
//   "screen.capture" (PNG, JPEG) through the handler, beside a raw XGetImage
//   on an open connection and the same pixel conversion and encoder call
//   into a file: limit 1.3×;
//   "input.type_text" of 4096 characters of the current layout through the
//   handler, beside a raw XTestFakeKeyEvent loop of the same keycodes and one
//   XSync: limit 2×.
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "bench/paired_timing.h"
#include "platformhost/capture.h"
#include "platformhost/image_encoder.h"
#include "platformhost/keyboard.h"
#include "platformhost/x11_keyboard.h"
#include "testkit/xvfb_server.h"

// Last: Xlib's macros clash with ordinary names.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

namespace {

struct Desktop {
  std::unique_ptr<testkit::XvfbServer> xvfb;
  Display* display = nullptr;
  std::string workspace;
  bool ok = false;
};

// A screen with some structure: bands of gradients and blocks of colour, as
// an ordinary desktop has, neither blank nor noise.
void Paint(Display* display) {
  Window root = DefaultRootWindow(display);
  const int width = 1920, height = 1080;
  std::vector<std::uint32_t> pixels(static_cast<std::size_t>(width) * height);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      std::uint32_t band = static_cast<std::uint32_t>((y / 60) % 4);
      std::uint32_t v = band == 0 ? static_cast<std::uint32_t>(x * 255 / width)
                                  : ((x / 40 + y / 30) % 5) * 50 + band * 10;
      pixels[static_cast<std::size_t>(y) * width + x] =
          (v << 16) | ((255 - v) << 8) | ((v * 3) & 0xff);
    }
  XImage* image = XCreateImage(display, DefaultVisual(display, 0), 24, ZPixmap, 0,
                               reinterpret_cast<char*>(pixels.data()), width, height, 32, 0);
  GC gc = XCreateGC(display, root, 0, nullptr);
  XPutImage(display, root, gc, image, 0, 0, 0, 0, width, height);
  XSync(display, False);
  image->data = nullptr;  // owned by the vector
  XDestroyImage(image);
  XFreeGC(display, gc);
}

Desktop& SharedDesktop() {
  static Desktop desktop = [] {
    Desktop d;
    auto started = testkit::XvfbServer::Start("1920x1080x24", {"-noreset"});
    if (!started) return d;
    d.xvfb = std::move(*started);
    ::setenv("DISPLAY", d.xvfb->Display().c_str(), 1);
    d.display = XOpenDisplay(nullptr);
    if (d.display == nullptr) return d;
    Paint(d.display);
    char pattern[] = "/tmp/qs-capture-bench-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) return d;
    d.workspace = pattern;
    if (::mkdir((d.workspace + "/captures").c_str(), 0700) != 0) return d;
    d.ok = true;
    return d;
  }();
  return desktop;
}

std::string Capture(int n) { return SharedDesktop().workspace + "/captures/c" + std::to_string(n); }

void BM_Capture(benchmark::State& state, bool jpeg) {
  Desktop& desktop = SharedDesktop();
  if (!desktop.ok) {
    state.SkipWithError("no Xvfb");
    return;
  }
  Display* display = desktop.display;
  int n = 0;
  bench::RunLegs(
      state,
      {
          {"handler",
           [&] {
             std::string path = Capture(++n);
             auto arguments =
                 base::ReadClassicObject(std::string(R"({"scope":"display","output_path":")") +
                                         path + (jpeg ? R"(","format":"jpeg"})" : R"("})"));
             bool ok = arguments &&
                       platformhost::captureScreen(*arguments, desktop.workspace).has_value();
             ::unlink(path.c_str());
             return ok;
           }},
          {"floor",
           [&] {
             std::string path = Capture(++n);
             Window root = DefaultRootWindow(display);
             XImage* image = XGetImage(display, root, 0, 0, 1920, 1080, AllPlanes, ZPixmap);
             if (image == nullptr) return false;
             std::vector<std::uint8_t> rgba(1920u * 1080u * 4u);
             std::uint8_t* dst = rgba.data();
             for (int y = 0; y < 1080; ++y) {
               const auto* src =
                   reinterpret_cast<const std::uint8_t*>(image->data) + y * image->bytes_per_line;
               for (int x = 0; x < 1920; ++x, src += 4, dst += 4) {
                 dst[0] = src[2];
                 dst[1] = src[1];
                 dst[2] = src[0];
                 dst[3] = 255;
               }
             }
             XDestroyImage(image);
             std::FILE* out = std::fopen(path.c_str(), "wb");
             if (out == nullptr) return false;
             base::Error err = jpeg ? platformhost::EncodeJPEG(out, rgba.data(), 1920, 1080, 92)
                                    : platformhost::EncodePNG(out, rgba.data(), 1920, 1080);
             bool ok = !err && std::fclose(out) == 0;
             ::unlink(path.c_str());
             return ok;
           }},
      });
  state.counters["limit_ratio"] = 1.3;
}

void BM_CapturePNG(benchmark::State& state) { BM_Capture(state, false); }
void BM_CaptureJPEG(benchmark::State& state) { BM_Capture(state, true); }

void BM_TypeText(benchmark::State& state) {
  Desktop& desktop = SharedDesktop();
  if (!desktop.ok) {
    state.SkipWithError("no Xvfb");
    return;
  }
  Display* display = desktop.display;
  std::string text;
  const std::string layout = "abcdefghijklmnopqrstuvwxyz0123456789";
  for (std::size_t i = 0; i < platformhost::kMaxTextCharacters; ++i)
    text.push_back(layout[i % layout.size()]);
  std::vector<KeyCode> keycodes;
  for (char c : text) keycodes.push_back(XKeysymToKeycode(display, static_cast<KeySym>(c)));
  auto arguments = base::ReadClassicObject(R"({"text":")" + text + R"("})");
  platformhost::XTestKeyboard keyboard;
  const base::WallTime far = base::WallTime::FromUnixMillis(4'000'000'000'000);
  bench::RunLegs(state, {
                            {"handler",
                             [&] {
                               auto typed = platformhost::performPlatformInput(
                                   "input.type_text", *arguments, far, keyboard);
                               return typed.has_value();
                             }},
                            {"floor",
                             [&] {
                               for (KeyCode kc : keycodes) {
                                 XTestFakeKeyEvent(display, kc, True, CurrentTime);
                                 XTestFakeKeyEvent(display, kc, False, CurrentTime);
                               }
                               XSync(display, False);
                               return true;
                             }},
                        });
  state.counters["limit_ratio"] = 2.0;
}

BENCHMARK(BM_CapturePNG)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_CaptureJPEG)->Unit(benchmark::kMillisecond)->Iterations(40);
BENCHMARK(BM_TypeText)->Unit(benchmark::kMillisecond)->Iterations(40);

}  // namespace
