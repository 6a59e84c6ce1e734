// The capture stream's GPU objects on the software device (llvmpipe) beside
// the CPU code they stand in for, on 1920x1080 frames in the same iterations
// (bench/paired_timing.h); "ratio_mean" is the GPU path over the CPU one:
//   - the frame comparator: the picture uploaded into its current texture and
//     checked against an equal previous one (both programs run: the worst
//     case, and what every compared frame of a default run costs) beside
//     changedRGB of two equal frames (its full pass); "gpu_check" is the check
//     alone, without the upload;
//   - the compute converter: the picture uploaded and converted into I420
//     (the read-back included) beside ConvertBGRAToI420; "compute_convert"
//     is the conversion alone.
// No limit is held: a software device may well be slower than the CPU code,
// and the ratio says what the default (the GPU comparator) costs on a machine
// without a GPU.
//
// On the development machine (Mesa 22.3 llvmpipe on 15 cores, shared with
// other builds), at 1920x1080: upload and check 6 to 7 ms, 1.6 to 1.8 times
// changedRGB measured beside it (the check alone 1.1 to 1.3 times); upload
// and conversion about 4 ms, 1.3 to 1.6 times ConvertBGRAToI420 (the
// conversion alone 0.8 to 1.0 times). llvmpipe spreads the programs over its
// own threads, so "ratio_cpu" (this thread's time) understates their cost.
//
//   build/bench/bench_nativecapture_gpu
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "bench/paired_timing.h"
#include "nativecapture/compare.h"
#include "nativecapture/compute_color_converter.h"
#include "nativecapture/frame_comparator.h"
#include "nativecapture/gpu_device.h"
#include "nativecapture/i420.h"
#include "nativecapture/y4m.h"

namespace {

using namespace nativecapture;

std::vector<std::uint8_t> Picture(int w, int h) {
  std::vector<std::uint8_t> p(static_cast<std::size_t>(w) * h * 4);
  for (std::size_t i = 0; i < p.size(); ++i)
    p[i] = static_cast<std::uint8_t>(i * 2654435761u >> 13);
  return p;
}

std::unique_ptr<GPUDevice> OpenDevice(benchmark::State& state) {
  auto device = GPUDevice::Open(GPUDeviceKind::kSoftware);
  if (!device) state.SkipWithError("no software EGL device (scripts/setup.sh installs it)");
  return device;
}

void BM_GPUComparatorBesideChangedRGB(benchmark::State& state) {
  const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
  auto device = OpenDevice(state);
  if (!device) return;
  const std::vector<std::uint8_t> previous = Picture(w, h), current = previous;
  GPUFrameComparator comparator;
  if (!comparator.init(device.get(), w, h) || !comparator.UploadCurrent(previous, w * 4)) {
    state.SkipWithError("the comparator cannot be initialised");
    return;
  }
  comparator.KeepCurrentAsPrevious();
  bench::RunLegs(state, {
                            {"gpu_upload_check",
                             [&] {
                               bool changed = true;
                               return comparator.UploadCurrent(current, w * 4) &&
                                      comparator.check(changed) && !changed;
                             }},
                            {"changedRGB", [&] { return !changedRGB(previous, current); }},
                            {"gpu_check",
                             [&] {
                               bool changed = true;
                               return comparator.check(changed) && !changed;
                             }},
                        });
}
BENCHMARK(BM_GPUComparatorBesideChangedRGB)
    ->Args({1920, 1080})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_ComputeConverterBesideCPUConversion(benchmark::State& state) {
  const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
  auto device = OpenDevice(state);
  if (!device) return;
  const std::vector<std::uint8_t> bgra = Picture(w, h);
  std::vector<std::uint8_t> gpu(I420FrameSize(w, h)), cpu(I420FrameSize(w, h));
  ComputeColorConverter converter;
  if (!converter.init(device.get(), w, h)) {
    state.SkipWithError("the converter cannot be initialised");
    return;
  }
  bench::RunLegs(state,
                 {
                     {"compute_upload_convert",
                      [&] { return converter.Upload(bgra, w * 4) && converter.convert(gpu); }},
                     {"ConvertBGRAToI420", [&] { return ConvertBGRAToI420(bgra, w, h, cpu); }},
                     {"compute_convert", [&] { return converter.convert(gpu); }},
                 });
  if (gpu != cpu) state.SkipWithError("the two conversions differ");
}
BENCHMARK(BM_ComputeConverterBesideCPUConversion)
    ->Args({1920, 1080})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
