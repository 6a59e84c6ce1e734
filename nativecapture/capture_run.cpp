#include "nativecapture/capture_run.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "nativecapture/async_writer.h"
#include "nativecapture/capture_loop.h"
#include "nativecapture/compute_color_converter.h"
#include "nativecapture/counter.h"
#include "nativecapture/cursor_switch.h"
#include "nativecapture/frame_comparator.h"
#include "nativecapture/gpu_device.h"
#include "nativecapture/gpu_objects.h"
#include "nativecapture/hresult.h"
#include "nativecapture/x11_desktop.h"
#include "nativecapture/y4m.h"
#include "nativecapture/y4m_output.h"

namespace nativecapture {
namespace {

constexpr int kStatusArguments = 2;
constexpr int kStatusNoDisplay = 3;
constexpr int kStatusFailure = 5;
constexpr int kMaxOutputIndex = 16;
constexpr int kMinSurface = 2;
constexpr int kMaxSurface = 8192;

// The status of a run that ended with `result` after the display opened.
int Finish(HResult result) {
  if (Failed(result) && result != kWaitTimeout) {
    std::fprintf(stderr, "native capture error 0x%08lx\n", static_cast<unsigned long>(result));
    return kStatusFailure;
  }
  return 0;
}

bool SurfaceSizeOK(int size) { return size >= kMinSurface && size <= kMaxSurface && size % 2 == 0; }

}  // namespace

int RunCapture(int argc, char** argv, const EnvLookup& env) {
  // 3. Read the output index and the frame limit.
  const int index = argc > 1 ? std::atoi(argv[1]) : 0;
  const int frameLimit = argc > 2 ? std::atoi(argv[2]) : 0;
  if (index < 0 || index > kMaxOutputIndex || frameLimit < 0) return kStatusArguments;

  // 5. Open the cursor switch if one is named.
  std::optional<CursorSwitch> cursor;
  if (argc > 3 && argv[3][0] != '\0') {
    auto opened = CursorSwitch::Open(argv[3]);
    if (!opened) {
      std::fprintf(stderr, "%s\n", opened.error().c_str());
      return kStatusArguments;
    }
    cursor.emplace(std::move(*opened));
  }

  // 6. Open the desktop.
  std::unique_ptr<X11Desktop> desktop = X11Desktop::Open();
  if (!desktop) return kStatusNoDisplay;

  // 7. Choose the monitor.
  if (HResult r = desktop->ChooseMonitor(index); Failed(r)) return Finish(r);

  // 9. One duplication path; the switch is read all the same.
  (void)RuleA(env("QS_STREAM_DUPLICATE_OUTPUT1"));
  if (HResult r = desktop->StartDuplication(); Failed(r)) return Finish(r);
  std::fprintf(stderr, "QS_DUPLICATION selected=DuplicateOutput\n");

  // 10.-11. Report the capture geometry and check the surface size.
  const MonitorRect& m = desktop->Monitor();
  std::fprintf(stderr,
               "QS_CAPTURE_GEOMETRY dpi_awareness=%d desktop=%ldx%ld origin=%ld,%ld "
               "surface=%dx%d rotation=%u\n",
               2, static_cast<long>(m.width), static_cast<long>(m.height), static_cast<long>(m.x),
               static_cast<long>(m.y), m.width, m.height, 1u);
  const int W = m.width, H = m.height;
  if (!SurfaceSizeOK(W) || !SurfaceSizeOK(H)) return Finish(kEInvalidArg);

  // 13. Read the capture switches.
  const CaptureSwitches switches = ReadCaptureSwitches(env, frameLimit);

  // 14.-15. A device is opened only for an object that wants one; without
  // it every object stays not ready and the run works on the CPU.
  const bool computeWanted = !switches.cpuColor && switches.computeColor;
  const bool comparatorWanted = !switches.cpuCompare && switches.gpuCompare;
  std::unique_ptr<GPUDevice> device;
  if (computeWanted || comparatorWanted) device = GPUDevice::Open(GPUDeviceKind::kDefault);
  ComputeColorConverter compute;
  GPUColorConverter video;
  bool converterReady = false;
  if (!switches.cpuColor)
    converterReady =
        switches.computeColor ? compute.init(device.get(), W, H) : video.init(device.get(), W, H);
  std::fprintf(
      stderr, "%s\n",
      ConversionAvailabilityLine(converterReady, compute.ready() ? kComputeBackend : kCPUBackend)
          .c_str());
  // On a software device the CPU compares unless the comparator was asked
  // for (switches.h).
  GPUFrameComparator comparator;
  bool comparatorReady = false;
  if (comparatorWanted && device && (!device->Software() || switches.gpuCompareAsked))
    comparatorReady = comparator.init(device.get(), W, H);
  std::fprintf(stderr, "%s\n", CompareAvailabilityLine(comparatorReady).c_str());

  // 16. Report the switches.
  std::fprintf(stderr, "QS_BUFFER_SWAP enabled=%d\n", switches.bufferSwap ? 1 : 0);
  std::fprintf(stderr, "QS_ASYNC_WRITE enabled=%d max_pending=1\n", switches.asyncWrite ? 1 : 0);
  std::fprintf(stderr, "QS_DAMAGE_HINTS enabled=%d (DXGI to VP9)\n", switches.damageHints ? 1 : 0);
  std::fprintf(stderr, "QS_WATCHDOG enabled=%d\n", switches.watchdog ? 1 : 0);
  std::fprintf(stderr, "QS_WATCHDOG threshold_percent=%u\n", switches.watchdogPercent);

  // 18. Read the counter's frequency and the start time.
  const Counter& counter = SystemCounter();
  const std::int64_t frequency = counter.Frequency();
  const std::int64_t startTime = counter.Now();

  // 20.-21. Write the stream header and make the asynchronous writer if asked for.
  StdioY4MOutput out(stdout);
  if (!WriteY4MHeader(out, W, H)) return Finish(kEFail);
  std::unique_ptr<AsyncY4MWriter> writer;
  if (switches.asyncWrite)
    writer = std::make_unique<AsyncY4MWriter>(out, counter, startTime, frequency,
                                              I420FrameSize(W, H), switches.idleProofs);

  // 22. Run the capture loop and report its totals.
  CaptureLoopConfig config;
  config.desktop = desktop.get();
  config.cursor = cursor ? &*cursor : nullptr;
  config.switches = switches;
  config.frameLimit = frameLimit;
  config.out = &out;
  config.counter = &counter;
  config.writer = writer.get();
  config.startTime = startTime;
  config.frequency = frequency;
  config.width = W;
  config.height = H;
  config.compute = compute.ready() ? &compute : nullptr;
  config.comparator = comparator.ready() ? &comparator : nullptr;
  CaptureLoop loop(config);
  const HResult result = loop.Run();
  const CaptureTotals& t = loop.Totals();
  std::fprintf(stderr, "QS_CAPTURE final raw=%u sent=%u watchdog=%u pointer=%u result=0x%08lx\n",
               t.presented, t.sent, t.probes, t.pointerOnly, static_cast<unsigned long>(result));
  // The writer still writes its pending frame; the cursor view, then the
  // desktop, go after it. The GPU objects go before their device, which is
  // declared before them.
  writer.reset();
  cursor.reset();
  desktop.reset();
  return Finish(result);
}

}  // namespace nativecapture
