// The capture stream's CPU work per frame against the memory traffic that
// bounds it, measured in the same iterations (bench/paired_timing.h):
//   - emitY4M (the BGRA to I420 conversion, written to an output that drops
//     the bytes) beside a memcpy of the same BGRA bytes, at 1280x720,
//     1920x1080 and 3840x2160: held to 4x the copy;
//   - changedRGB of two equal frames (the full pass, its worst case) beside a
//     memcmp of them: held to 2x memcmp.
//   - ConvertBGRAToI420 beside libyuv's ARGBToI420 of the same 1080p frame
//     (libyuv's BT.601 coefficients give other bytes; it is a peer for the
//     cost only), with a memcpy of the frame as a third leg: held to 1.5x.
// "ratio_mean" is the path over its floor, "limit" the ratio it is held to,
// "within_limit" 1 when it holds.
//
// On the development machine (g++ 12, -O2, SSE2 baseline, shared with other
// builds) a 1080p frame converts in 2.4 to 3.4 ms (its memcpy 1.1 to 1.2 ms,
// ratio 2.2 to 2.8) and compares in 0.9 to 1.4 ms (its memcmp 0.55 to 0.85 ms,
// ratio 1.6 to 1.7): together at most about 5 ms of the 16.67 ms budget of a
// 60 Hz frame. 3840x2160 stays below the limits too (about 3.0 and 1.8).
//
// The 1080p conversion beside libyuv (5 repetitions, load about 14): 0.75 ms
// p50 on the AVX2 path against libyuv's 0.69 ms (ratio_p50 1.10, memcpy
// 1.04 ms); the portable loops took 2.36 ms (ratio_p50 2.84).
//
//   build/bench/bench_nativecapture
#include <benchmark/benchmark.h>
#include <libyuv/convert.h>

#include <cstring>
#include <vector>

#include "bench/dropping_y4m_output.h"
#include "bench/paired_timing.h"
#include "nativecapture/compare.h"
#include "nativecapture/emit.h"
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

void Hold(benchmark::State& state, double limit) {
  state.counters["limit"] = limit;
  const auto ratio = state.counters.find("ratio_mean");
  if (ratio != state.counters.end())
    state.counters["within_limit"] = ratio->second.value <= limit ? 1 : 0;
}

void BM_EmitY4MBesideMemcpy(benchmark::State& state) {
  const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
  const std::vector<std::uint8_t> bgra = Picture(w, h);
  std::vector<std::uint8_t> copy(bgra.size()), i420(I420FrameSize(w, h));
  bench::DroppingY4MOutput out;
  std::int64_t cpu = 0, write = 0, frameTime = 0;
  bench::RunLegs(state, {
                            {"emitY4M",
                             [&] {
                               return emitY4M(out, SystemCounter(), bgra, w, h, ++frameTime, 0,
                                              kCounterFrequency, i420, cpu, write, nullptr, {});
                             }},
                            {"memcpy",
                             [&] {
                               std::memcpy(copy.data(), bgra.data(), bgra.size());
                               benchmark::DoNotOptimize(copy.data());
                               return true;
                             }},
                        });
  Hold(state, 4);
}
BENCHMARK(BM_EmitY4MBesideMemcpy)
    ->Args({1280, 720})
    ->Args({1920, 1080})
    ->Args({3840, 2160})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_ChangedRGBBesideMemcmp(benchmark::State& state) {
  const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
  const std::vector<std::uint8_t> previous = Picture(w, h), current = previous;
  bench::RunLegs(state, {
                            {"changedRGB", [&] { return !changedRGB(previous, current); }},
                            {"memcmp",
                             [&] {
                               const int r =
                                   std::memcmp(previous.data(), current.data(), current.size());
                               benchmark::DoNotOptimize(r);
                               return r == 0;
                             }},
                        });
  Hold(state, 2);
}
BENCHMARK(BM_ChangedRGBBesideMemcmp)
    ->Args({1280, 720})
    ->Args({1920, 1080})
    ->Args({3840, 2160})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_I420BesideLibyuv(benchmark::State& state) {
  const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
  const std::vector<std::uint8_t> bgra = Picture(w, h);
  std::vector<std::uint8_t> copy(bgra.size()), ours(I420FrameSize(w, h)), peer(ours.size());
  const std::size_t luma = static_cast<std::size_t>(w) * h;
  bench::RunLegs(state,
                 {
                     {"ConvertBGRAToI420", [&] { return ConvertBGRAToI420(bgra, w, h, ours); }},
                     {"libyuv",
                      [&] {
                        // libyuv's "ARGB" is the bytes B, G, R, A in memory, as ours.
                        return libyuv::ARGBToI420(bgra.data(), w * 4, peer.data(), w,
                                                  peer.data() + luma, w / 2,
                                                  peer.data() + luma + luma / 4, w / 2, w, h) == 0;
                      }},
                     {"memcpy",
                      [&] {
                        std::memcpy(copy.data(), bgra.data(), bgra.size());
                        benchmark::DoNotOptimize(copy.data());
                        return true;
                      }},
                 });
  Hold(state, 1.5);
}
BENCHMARK(BM_I420BesideLibyuv)->Args({1920, 1080})->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
